// The held spawn: start the child under a keeper (its kill-on-close tree) with nothing open but the terminal
// and its two spawn descriptors, set it up on the terminal, hold it on a gate until the pre-resume hook and
// the suspend count allow it to run, then exec. An exec failure comes back on a close-on-exec error pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "pty_state.h"
#include "quorin_pty/log.h"
#include "quorin_pty/text.h"

namespace quorin_pty::internal {
namespace {

constexpr char kGateOpen = 'G';
constexpr char kChildReady = 'R';
constexpr int kExecFailedStatus = 127;
constexpr int kAbortedStatus = 1;

using vorlane::platform::KeptProcessTree;

constexpr auto kTreeEndLimit = std::chrono::seconds(5);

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

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(int slave, int gate, int error_pipe, const char* folder, const char* program,
                            char* const* argv, char* const* envp, const sigset_t& empty_mask) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
  // Standard streams are made on 0-2 below: the spawn's own descriptors must not sit there.
  if (gate < 3) gate = ::fcntl(gate, F_DUPFD_CLOEXEC, 3);
  if (error_pipe < 3) error_pipe = ::fcntl(error_pipe, F_DUPFD_CLOEXEC, 3);
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) < 0) {
    int err = errno;
    [[maybe_unused]] ssize_t n = ::write(error_pipe, &err, sizeof(err));
    ::_exit(kExecFailedStatus);
  }
  for (int target = 0; target < 3; ++target) {
    if (slave != target) ::dup2(slave, target);
  }
  if (slave > 2) ::close(slave);
  if (folder != nullptr) [[maybe_unused]]
    int ignored = ::chdir(folder);
  // Set up: tell the parent, then wait on the gate.
  if (::send(gate, &kChildReady, 1, MSG_NOSIGNAL) != 1) ::_exit(kAbortedStatus);
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(gate, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(kAbortedStatus);  // the parent gave up on this child
  ::execve(program, argv, envp);
  int err = errno;
  [[maybe_unused]] ssize_t w = ::write(error_pipe, &err, sizeof(err));
  ::_exit(kExecFailedStatus);
}

struct ChildSetup {
  int slave;
  int gate;
  int error_pipe;
  const char* folder;
  const char* program;
  char* const* argv;
  char* const* envp;
  const sigset_t* empty_mask;
};

[[noreturn]] void run_child_entry(void* context) {
  const auto* c = static_cast<const ChildSetup*>(context);
  run_child(c->slave, c->gate, c->error_pipe, c->folder, c->program, c->argv, c->envp, *c->empty_mask);
}

UniqueFd open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  return UniqueFd();
}

}  // namespace

std::expected<std::unique_ptr<PtyChild>, PtyError> spawn_locked(PtyState& state, CmdBuilder cmd,
                                                                const PreResumeHook* hook) {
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
  sigset_t empty_mask;
  sigemptyset(&empty_mask);

  ChildSetup setup{slave,
                   gate_child.get(),
                   error_write.get(),
                   folder ? folder->c_str() : nullptr,
                   posix->program.c_str(),
                   argv.data(),
                   envp.data(),
                   &empty_mask};
  const int child_fds[] = {slave, gate_child.get(), error_write.get()};
  auto started = KeptProcessTree::start(run_child_entry, &setup, child_fds);
  if (!started) return std::unexpected(start_failure(cmd, folder, started.error().code));
  std::shared_ptr<KeptProcessTree> tree = std::move(*started);
  const int pid = tree->first_pid();
  gate_child.reset();
  error_write.reset();
  UniqueFd pidfd = open_pidfd(pid);

  // The hook sees the child only once it is set up (own session, terminal, folder) and held.
  char ready = 0;
  ssize_t got = 0;
  do {
    got = ::read(gate_parent.get(), &ready, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || ready != kChildReady) {
    int err = EIO;
    if (::read(error_read.get(), &err, sizeof(err)) <= 0) err = EIO;
    terminate_and_wait(*tree);
    return std::unexpected(start_failure(cmd, folder, err));
  }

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
  // before the gate (terminal set-up) has written its errno there too.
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
  return make_child(std::move(tree), std::move(pidfd));
}

}  // namespace quorin_pty::internal
