// A kill-on-close process tree, held by a keeper process.
//
// start() forks a keeper: a child subreaper in a process group of its own that forks the tree's first
// process and then becomes the keeper program (found beside the running program; without one the forked
// keeper goes on as it is). start_program() spawns the keeper program instead (this process is never
// copied, so the cost does not grow with its size), and the keeper forks and sets up the first process;
// without a keeper program it falls back to the forked keeper. Every descendant of the first process stays
// under the keeper wherever it moves (a session of its own, a double fork, an empty environment): an orphan
// is re-parented to the keeper, never further up. The keeper knows its tree by its own children
// (/proc/self/task/<pid>/children), never by a scan of every process or by an environment marker.
//
// Link: a SOCK_SEQPACKET socket pair, close-on-exec on this side.
//   to the keeper, one byte:  'K' SIGKILL to the first process;
//                             'T' SIGKILL to the whole tree, repeated until it is empty, then 'D'.
//   from the keeper, 12 bytes {int32 kind, a, b}: 'P' the first process's pid (a); 'E' its fork failed
//                             (a = errno); 'X' the first process ended (a = si_code, b = si_status, as
//                             waitid gives them); 'D' the tree is empty.
// End of file on the keeper's end (the last handle released, or this process ended by any signal,
// SIGKILL included) makes the keeper kill the whole tree, reap it and exit. So does a signal sent to the
// keeper that would end it (SIGTERM, SIGUSR1, ...), after which it reports 'D' first; SIGHUP, SIGINT and
// SIGQUIT are ignored.
//
// A keeper can still be killed (SIGKILL) or stopped. A stopped keeper is sent SIGCONT whenever the tree is
// to be ended; one that has not ended the tree within terminate()'s limit is killed. The tree of a keeper
// that ended without ending it (lost) is then this process's: being a child subreaper, it has adopted the
// tree's top processes, and terminate() kills and reaps every child of this process that is not a live
// keeper (repeatedly, as the keeper would), reporting the first process's end as its own record would
// (SIGKILL when the keeper reaped it unreported). Children this process already had when it became a
// child subreaper (become_child_subreaper, process_tree.h), children handed to it later while every
// keeper it holds still ran (by whoever started it; seen at each start and each orphan pass), and
// descendants of those seen under them at such a time are left alone, unless they carry this process's
// own mark (instance_mark.h). So is, whenever it was handed over
// (even just before the keeper ended), a child that cannot be of the tree: one started before its keeper,
// or one in this process's session when the tree's first process has a session of its own (a terminal,
// or `own_session`), or one without this process's mark that came to it ahead of the tree's first process
// (a thread lists its children in the order they came, and a lost keeper's tree comes all at once when
// the keeper ends, its first process ahead of the others). Members a take-over cannot end
// within its limit stay its tree's: other take-overs kill them again but do not wait for them. Call it
// only in a process whose other children are keepers or those, or that is not a child subreaper (then
// nothing is adopted and the tree cannot be reached).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include "vorlane/platform/kept_program.h"
#include "vorlane/platform/os_error.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {

namespace internal {
struct ProcStat;
}

class KeptProcessTree {
 public:
  // The first process's body; runs in the forked child and never returns. It may make async-signal-safe
  // calls only. It starts with every descriptor closed but the ones handed to start() as `keep`.
  using FirstProcess = void (*)(void* context);

  // How the first process ended, as waitid reports it: `code` CLD_EXITED with the exit status, otherwise
  // the signal that ended it.
  struct Exit {
    int code = 0;
    int status = 0;
  };

  // Where the keeper program is looked for: beside the running program (nullopt when that is unknown).
  static std::optional<std::filesystem::path> keeper_program_path();
  // The keeper program beside the running program, when there is one that may be run (looked for once).
  static const std::optional<std::filesystem::path>& default_keeper_program();

  // Starts a keeper and, under it, the first process. `keeper_program` nullopt keeps the forked keeper.
  static std::expected<std::shared_ptr<KeptProcessTree>, OsError> start(
      FirstProcess first, void* context, std::span<const int> keep,
      const std::optional<std::filesystem::path>& keeper_program = default_keeper_program(),
      std::chrono::milliseconds limit = kStartLimit);
  // Starts a keeper and, under it, `program` as its first process. The program's descriptors stay open
  // here; close them once this returns.
  static std::expected<std::shared_ptr<KeptProcessTree>, OsError> start_program(
      const KeptProgram& program,
      const std::optional<std::filesystem::path>& keeper_program = default_keeper_program(),
      std::chrono::milliseconds limit = kStartLimit);

  KeptProcessTree(const KeptProcessTree&) = delete;
  KeptProcessTree& operator=(const KeptProcessTree&) = delete;
  // Closes the link (the keeper ends the tree) and waits a little for the keeper to go. A keeper that has
  // not gone by then (a member it cannot end yet) is left to end the tree on its own, and reaped as an
  // orphan (reap_orphans, process_tree.h) once it has.
  ~KeptProcessTree();

  int first_pid() const { return first_pid_; }
  int keeper_pid() const { return keeper_pid_; }

  enum class KeeperState {
    kRunning,  // the keeper holds the tree
    kEnded,    // the keeper ended after the tree was empty
    kLost,     // the keeper ended without ending the tree (killed, say)
    kKilled,   // the keeper missed terminate()'s limit and was killed here
  };
  // Never blocks.
  KeeperState keeper_state();

  // The first process's end once it has ended; never blocks.
  std::optional<Exit> first_exit();
  // Whether the first process has ended but its keeper has not collected it (a keeper that is stopped or
  // held by a tracer reports nothing until it runs again); never blocks.
  bool first_exit_unreported();
  // Blocks until the first process has ended; fails when the keeper is gone without telling.
  std::expected<Exit, OsError> wait_first_exit();
  // SIGKILL to the first process (nothing once it has ended); does not wait.
  std::expected<void, OsError> kill_first();
  // Kills the whole tree: through the keeper (continued first, should it be stopped) within `limit`, else
  // (a lost keeper, or one killed once `limit` passed) here, within kTakeOverLimit more. Fails with
  // ETIMEDOUT when the tree is not empty by then, and with ESRCH when the keeper is lost and this process
  // is not a child subreaper.
  std::expected<void, OsError> terminate(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Lets go of a tree that failed to start: closes the link (the keeper ends the tree and goes once it is
  // empty) and waits at most `limit` for the keeper, so that a member that cannot be killed yet (one that
  // waits on a file system which took its request and never answers) holds up nothing. Call only before
  // releasing the tree; the destructor then waits no more.
  void release(std::chrono::milliseconds limit);

  static constexpr std::chrono::milliseconds kTakeOverLimit{2000};
  // A keeper that has not started the first process by then is killed and the start fails.
  static constexpr std::chrono::milliseconds kStartLimit{10000};
  // How long releasing a tree waits for its keeper by default.
  static constexpr std::chrono::milliseconds kReleaseLimit{1000};

 private:
  KeptProcessTree(int keeper_pid, UniqueFd link);
  // Takes the started keeper `pid` and waits for its first process's pid.
  static std::expected<std::shared_ptr<KeptProcessTree>, OsError> await_first(
      int pid, UniqueFd link, std::shared_lock<std::shared_mutex> starting, bool first_own_session,
      std::chrono::milliseconds limit = kStartLimit);
  // Whether a child of this process that `stat` describes (living, unlisted) cannot be of this tree,
  // whenever it was handed over: it started before the keeper, or it is in this process's session while
  // the tree's first process started a session of its own.
  bool cannot_be_member(const internal::ProcStat& stat, int own_session) const;
  // Takes every record waiting on the link; call with mu_ held.
  void drain_locked();
  // Waits until the link has something to read, or `limit` passes.
  void wait_readable(std::chrono::milliseconds limit) const;
  // Sends `signal` to the keeper (not yet reaped here, so its pid is its own).
  void signal_keeper(int signal) const;
  // Ends a lost or killed keeper's tree here (see above).
  std::expected<void, OsError> take_over(std::chrono::milliseconds limit);
  // Whether the keeper has exited (a zombie, not reaped yet) within `limit`.
  bool wait_keeper_exited(std::chrono::milliseconds limit) const;
  // Takes the keeper off the live list and reaps it if it has exited.
  void unlist_and_reap_keeper();
  // Takes a keeper that has not exited off the live list; the orphan pass reaps it once it has.
  void retire_keeper();

  const int keeper_pid_;
  UniqueFd link_;
  int first_pid_ = 0;
  unsigned long long keeper_start_time_ = 0;  // 0: unknown
  bool first_own_session_ = false;
  std::mutex mu_;
  std::optional<Exit> first_exit_;
  bool tree_empty_ = false;
  bool tree_emptied_ = false;  // the keeper reported an empty tree at least once
  bool keeper_gone_ = false;
  bool keeper_killed_ = false;
  std::mutex take_over_mu_;  // one take-over at a time; never held with mu_ waiting
  bool taken_over_ = false;  // guarded by take_over_mu_
  bool listed_ = true;       // guarded by the live keeper list's lock
  bool released_ = false;    // release() waited for the keeper already
  int start_error_ = 0;
};

}  // namespace vorlane::platform
