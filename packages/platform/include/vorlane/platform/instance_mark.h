// The mark a daemon puts on every process it starts, so that a later start of the same daemon finds them
// again whatever became of their parents (the daemon and the keepers killed at once, say): an environment
// entry naming the daemon's kind, its user, what it serves and the instance that started the process.
//
//   VORLANE_STARTED_BY=<kind>:<uid>:<identity>:<pid>:<start time>
//
// <identity> is the first 16 hex digits of SHA-256 of what the daemon serves (its application id and pipe
// folder, or its runtime folder); <pid> and <start time> (clock ticks after boot, as /proc gives it) name
// the instance, which tells a running one from a recycled process id. The mark is inherited as the
// environment is: a process that empties or rewrites its environment (`env -i`) drops it.
//
// Whether an instance still runs is told by a file it holds locked while it runs, in the folder it serves
// (LiveInstance below), not by its process id: a lock is seen alike from every PID namespace, so an
// instance in a sandbox of its own is alive to a daemon started outside it, whatever that one's /proc
// says. An instance that ends cleanly removes its file; one that ends any other way (killed, say) leaves
// it unlocked, and only then are the processes that carry its mark left over.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/platform/file_lock.h"
#include "vorlane/platform/os_error.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {

struct InstanceMark {
  static constexpr std::string_view kVariable = "VORLANE_STARTED_BY";

  std::string kind;
  unsigned uid = 0;
  std::string identity;
  int pid = 0;
  unsigned long long start_time = 0;

  // The mark of this process, a daemon of `kind` (no ':' in it) serving `identity`.
  static std::optional<InstanceMark> of_this_process(std::string_view kind, std::string_view identity);
  // A mark from its value; nullopt when it is not one.
  static std::optional<InstanceMark> parse(std::string_view value);

  std::string value() const;
  // "VORLANE_STARTED_BY=<value>".
  std::string entry() const;
  // The same daemon (kind, user and identity), whatever the instance.
  bool same_daemon(const InstanceMark& other) const;
  bool same_instance(const InstanceMark& other) const;
  // Whether the instance still runs: its process exists with its start time and has not exited.
  bool instance_running() const;
};

// The mark process `pid` started with (from its environment); nullopt when it has none or it cannot be
// read (gone, or another user's).
std::optional<InstanceMark> mark_of_process(int pid);

// Makes `mark` this process's own: what it starts carries it, and a take-over of a lost keeper's tree
// (kept_process_tree.h) knows the tree's members by it. Call once, at start, before starting anything.
void set_own_instance_mark(const InstanceMark& mark);
// This process's own mark, once set.
std::optional<InstanceMark> own_instance_mark();

// The file instance `mark` holds locked in `folder` while it runs:
// "vorlane-instance-<kind>-<identity>-<pid>-<start time>".
std::filesystem::path live_instance_file(const std::filesystem::path& folder, const InstanceMark& mark);

// Held by a running instance in the folder it serves: its file, made and locked before it starts
// anything, so that every process carrying its mark was started while the lock was held. The file carries
// the sticky bit, which keeps it from the clean-up of a runtime folder (files untouched for hours are
// removed there unless they carry it); one removed or replaced all the same is made again by keep().
class LiveInstance {
 public:
  // Makes the file of `mark` in `folder` (0600 and the sticky bit) and locks it; the file only ever shows
  // locked.
  static std::expected<LiveInstance, OsError> hold(const std::filesystem::path& folder,
                                                   const InstanceMark& mark);
  LiveInstance(LiveInstance&&) noexcept = default;
  LiveInstance& operator=(LiveInstance&&) noexcept = default;
  // Looks at the file: when it is gone or another file took its name, makes it again as hold() does (a
  // draft locked, then moved to the name) and lets the old one go. True when it was made again. Not to be
  // called at the same time as end_cleanly() or another keep() on this object.
  std::expected<bool, OsError> keep();
  // Lets go of the lock and leaves the file: an end that was not clean, as a killed process's.
  ~LiveInstance() = default;
  // A clean end (everything this instance started has been ended): removes the file. The lock is held
  // until this object goes, so that a sweep that tests the file meanwhile sees it held or removed.
  void end_cleanly();
  const std::filesystem::path& path() const { return path_; }

 private:
  LiveInstance(std::filesystem::path path, UniqueFd fd, FileLock lock)
      : path_(std::move(path)), fd_(std::move(fd)), lock_(std::move(lock)) {}
  // The file at `path` made anew: a draft beside it, made and locked, then moved to the name.
  struct Made {
    UniqueFd fd;
    FileLock lock;
  };
  static std::expected<Made, OsError> make(const std::filesystem::path& path);
  std::filesystem::path path_;
  UniqueFd fd_;
  FileLock lock_;  // released before the descriptor closes
};

enum class InstanceState {
  kRunning,       // its file is locked (or its process runs, as seen here)
  kEndedCleanly,  // no file: removed at a clean end, or never made
  kEndedUnclean,  // its file is there and nobody holds it
};
// The state of instance `mark`, which serves `folder`. A file that cannot be looked at counts as running.
InstanceState instance_state(const std::filesystem::path& folder, const InstanceMark& mark);

// Whether process `pid` holds open a file of an instance of the daemon `self` names in `folder`, removed
// or not: a running instance of it, whatever its folder has become and whether or not it can answer (a
// stopped one).
bool holds_instance_file(int pid, const std::filesystem::path& folder, const InstanceMark& self);

// The instances of the daemon `self` names (same kind and identity) other than `self` whose files in
// `folder` are held: those that run, whatever their PID namespace (their `pid` is their own namespace's).
std::vector<InstanceMark> running_instances(const std::filesystem::path& folder, const InstanceMark& self);

struct LeftProcesses {
  std::size_t ended = 0;       // processes sent SIGKILL
  std::size_t unkillable = 0;  // of those, the ones still there at the limit (waiting on a file system)
};

// Ends every process of this user that carries the mark of an earlier instance of the daemon `self`
// names (same kind, user and identity) that ended without cleaning up (kEndedUnclean in `folder`).
// Spared: processes of an instance that runs (this one included) or ended cleanly, of other daemons,
// identities or users, processes without the mark, and this process and its ancestors. The scan is
// repeated until it finds nothing new to end (an ended process may have started another meanwhile) or
// `limit` passes; then it waits, within `limit`, for those ended. Last, the files in `folder` of the
// daemon's instances that ended uncleanly are removed: what they left has been ended.
LeftProcesses end_left_processes(const InstanceMark& self, const std::filesystem::path& folder,
                                 std::chrono::milliseconds limit);

}  // namespace vorlane::platform
