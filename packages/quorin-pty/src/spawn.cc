// The held spawn: start the child under a keeper (its kill-on-close tree) with nothing open but the terminal
// and its two spawn descriptors; the keeper sets it up on the terminal and holds it on a gate until the
// pre-resume hook and the suspend count allow it to run, then it execs. An exec failure comes back on a
// close-on-exec error pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pty_state.h"
#include "quorin_pty/log.h"
#include "quorin_pty/text.h"
#include "vorlane/platform/processes.h"

namespace quorin_pty::internal {
namespace {

constexpr char kGateOpen = 'G';

using vorlane::platform::KeptProcessTree;

constexpr auto kTreeEndLimit = std::chrono::seconds(5);
// A start that fails for want of time lets its tree go and waits this long at most for the keeper (a
// process of it may wait on a file system that never answers): the whole spawn, this included, takes
// no longer than the keeper's start limit.
constexpr auto kReleaseLimit = std::chrono::milliseconds(500);
constexpr auto kStepsLimit = KeptProcessTree::kStartLimit - kReleaseLimit;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// "process keeper: start a process: <what> did not end within <limit> s": what timed out, by name.
std::string late_text(std::string_view what) {
  return "process keeper: start a process: " + std::string(what) + " did not end within " +
         std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(KeptProcessTree::kStartLimit).count()) +
         " s";
}

// A spawn step that did not end in time: the tree is let go (its keeper ends it once it can) and the
// start fails, naming the step.
PtyError out_of_time(KeptProcessTree& tree, std::string_view what) {
  tree.release(kReleaseLimit);
  const std::string text = late_text(what);
  log_record(LogLevel::kError, kLogTargetPsuedocon, text);
  PtyError error{text, os_error_text(ETIMEDOUT), ETIMEDOUT};
  // Not reaped before the tree goes: the pid is still the keeper's.
  if (const auto keeper = vorlane::platform::read_process(tree.keeper_pid()); keeper && keeper->state != 'Z')
    error.waiting_keeper = keeper->pid;
  return error;
}

class HeldChild final : public SuspendedChild {
 public:
  HeldChild(std::shared_ptr<KeptProcessTree> tree, int gate)
      : tree_(std::move(tree)), pid_(tree_->first_pid()), gate_(gate) {}

  int pid() const override { return pid_; }
  std::shared_ptr<KeptProcessTree> process_tree() const override { return tree_; }
  std::uint32_t suspend_count() const override { return count_; }
  std::uint32_t suspend() override { return count_++; }
  std::uint32_t resume() override {
    std::uint32_t before = count_;
    if (count_ > 0 && --count_ == 0) open_gate();
    return before;
  }
  // errno of a failed gate opening, 0 when it opened (or is still shut).
  int gate_error() const { return gate_error_; }

 private:
  void open_gate() {
    while (::send(gate_, &kGateOpen, 1, MSG_NOSIGNAL) < 0) {
      if (errno != EINTR) {
        gate_error_ = errno;
        return;
      }
    }
  }
  std::shared_ptr<KeptProcessTree> tree_;
  int pid_;
  int gate_;
  std::uint32_t count_ = 1;
  int gate_error_ = 0;
};

// Ends the child's whole tree; returns errno on failure, 0 on success.
int terminate_and_wait(KeptProcessTree& tree) {
  auto ended = tree.terminate(kTreeEndLimit);
  return ended ? 0 : ended.error().code;
}

void terminate_after_failure(KeptProcessTree& tree, std::string_view record) {
  if (int err = terminate_and_wait(tree); err != 0) {
    log_record(LogLevel::kError, kLogTargetPsuedocon, std::string(record) + os_error_text(err));
  }
}

// "CreateProcessW `<command line>` in cwd `<folder>` failed: <error>", as the layer has always reported a
// program that could not be started.
PtyError start_failure(const CmdBuilder& cmd, const std::optional<std::string>& cwd, int err) {
  auto line = cmd.windows_command_line([](const std::string&) { return false; });
  std::string command = line ? utf16_to_wtf8(line->command_line) : std::string();
  std::string folder = cwd ? "Some(" + quoted_form(*cwd + std::string(1, '\0')) + ")" : "None";
  std::string text =
      "CreateProcessW `" + quoted_form(command) + "` in cwd `" + folder + "` failed: " + os_error_text(err);
  log_record(LogLevel::kError, kLogTargetPsuedocon, text);
  return PtyError{text, os_error_text(err), err};
}

// Checks before the fork that the program can be started: it exists and is not a folder.
int check_program(const std::string& program) {
  if (program.find('/') == std::string::npos) return ENOENT;  // not found on PATH
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::access(program.c_str(), X_OK) != 0) return errno;
  return 0;
}

// Whether `fd` has something to read (or its end) by `deadline`.
bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd fds{fd, POLLIN, 0};
    const int n = ::poll(&fds, 1, static_cast<int>(left_until(deadline).count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<std::unique_ptr<PtyChild>, PtyError> spawn_locked(PtyState& state, CmdBuilder cmd,
                                                                const PreResumeHook* hook) {
  // Every step from here is bounded: a program or folder on a file system that takes a request and never
  // answers fails the start in time.
  const auto deadline = Clock::now() + kStepsLimit;
  auto posix = cmd.posix_command();
  if (!posix) return std::unexpected(posix.error());
  std::optional<std::string> folder = cmd.current_directory();
  if (int err = check_program(posix->program); err != 0)
    return std::unexpected(start_failure(cmd, folder, err));

  // After the first spawn the parent holds no slave descriptor: later spawns reopen the terminal.
  UniqueFd reopened;
  int slave = state.slave.get();
  if (slave < 0) {
    reopened.reset(::open(state.slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!reopened.valid()) return std::unexpected(start_failure(cmd, folder, errno));
    slave = reopened.get();
  }

  int gate_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate_fds) != 0) {
    return std::unexpected(start_failure(cmd, folder, errno));
  }
  UniqueFd gate_child(gate_fds[0]), gate_parent(gate_fds[1]);
  int error_fds[2];
  if (::pipe2(error_fds, O_CLOEXEC) != 0) return std::unexpected(start_failure(cmd, folder, errno));
  UniqueFd error_read(error_fds[0]), error_write(error_fds[1]);

  std::vector<char*> argv = c_strings(posix->argv);
  std::vector<char*> envp = c_strings(posix->envp);
  vorlane::platform::KeptProgram program;
  program.path = posix->program.c_str();
  program.argv = argv.data();
  program.envp = envp.data();
  program.folder = folder ? folder->c_str() : nullptr;
  program.terminal = slave;
  program.gate = gate_child.get();
  program.error_pipe = error_write.get();
  auto started = KeptProcessTree::start_program(program, KeptProcessTree::default_keeper_program(),
                                                left_until(deadline));
  if (!started) {
    // The keeper failed, not the program: say so (its texts begin "process keeper: ").
    const std::string text = started.error().code == ETIMEDOUT ? late_text("starting the process keeper")
                                                               : started.error().message();
    log_record(LogLevel::kError, kLogTargetPsuedocon, text);
    return std::unexpected(PtyError{text, os_error_text(started.error().code), started.error().code});
  }
  std::shared_ptr<KeptProcessTree> tree = std::move(*started);
  const int pid = tree->first_pid();
  gate_child.reset();
  error_write.reset();

  // The hook sees the child only once it is set up (own session, terminal, folder) and held. A set-up that
  // never ends (a folder on a mount that does not answer) fails the start as a keeper that never started
  // the child would.
  char ready = 0;
  ssize_t got = 0;
  if (!readable_by(gate_parent.get(), deadline))
    return std::unexpected(
        out_of_time(*tree, "setting up the process (its session, its terminal and its working folder " +
                               folder.value_or("(the daemon's folder)") + ")"));
  do {
    got = ::read(gate_parent.get(), &ready, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || ready != vorlane::platform::kProgramReady) {
    int err = EIO;
    if (!readable_by(error_read.get(), deadline) || ::read(error_read.get(), &err, sizeof(err)) <= 0)
      err = EIO;
    terminate_and_wait(*tree);
    return std::unexpected(start_failure(cmd, folder, err));
  }

  // The daemon may have raised its own descriptor limit; the program starts with the one it was given.
  (void)vorlane::platform::give_back_open_file_limit(pid);

  HeldChild held(tree, gate_parent.get());
  if (hook != nullptr) {
    if (auto ok = (*hook)(held); !ok) {
      terminate_after_failure(*tree, "failed to terminate suspended child after pre-resume rejection: ");
      return std::unexpected(
          PtyError{"pre-resume hook rejected suspended child", ok.error().message(), ok.error().os_code});
    }
  }
  if (std::uint32_t count = held.suspend_count(); count != 1) {
    terminate_after_failure(*tree, "failed to terminate child after unexpected suspend count: ");
    return std::unexpected(PtyError{
        "unexpected ConPTY child suspend count before resume: " + std::to_string(count), std::nullopt, 0});
  }
  held.resume();
  int gate_error = held.gate_error();
  gate_parent.reset();

  // End of file on the error pipe: exec succeeded (the pipe was close-on-exec). A child that failed
  // before the gate (terminal set-up) has written its errno there too. An exec that never ends (its
  // program's file system took the request to open it and never answers) fails the start in time.
  if (!readable_by(error_read.get(), deadline))
    return std::unexpected(out_of_time(*tree, "starting the program " + posix->program));
  int exec_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(error_read.get(), &exec_errno, sizeof(exec_errno));
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    terminate_and_wait(*tree);
    return std::unexpected(start_failure(cmd, folder, exec_errno));
  }
  if (gate_error != 0) {
    terminate_after_failure(*tree, "failed to terminate suspended child after ResumeThread failure: ");
    return std::unexpected(os_error_with("failed to resume ConPTY child", gate_error));
  }
  state.slave.reset();
  return make_child(std::move(tree));
}

}  // namespace quorin_pty::internal
