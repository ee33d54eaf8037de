#include "vorlane/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "vorlane/platform/kept_program.h"
#include "vorlane/platform/processes.h"

namespace vorlane::platform {
namespace {

ChildStatus status_from_wait(int status) {
  if (WIFSIGNALED(status)) return ChildStatus{1, signal_name(WTERMSIG(status))};
  return ChildStatus{WEXITSTATUS(status), std::nullopt};
}

// How often a child held at its gate looks whether this process is still its parent.
constexpr int kGateRecheckMs = 50;

bool make_pipe(int fds[2]) {
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

}  // namespace

std::expected<SpawnedChild, OsError> spawn_child(const ChildSpawnOptions& options) {
  std::string path;
  if (options.program.find('/') != std::string::npos) {
    path = options.program;
  } else if (auto found = find_program_on_path(options.program)) {
    path = found->string();
  } else {
    return std::unexpected(OsError{ENOENT, "spawn " + options.program});
  }
  std::vector<std::string> args;
  args.push_back(options.program);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (options.environment) {
    env_copy = *options.environment;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  int out[2], err[2], status_pipe[2];
  if (!make_pipe(out)) return std::unexpected(last_os_error("pipe"));
  if (!make_pipe(err)) {
    auto e = last_os_error("pipe");
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(e);
  }
  if (!make_pipe(status_pipe)) {
    auto e = last_os_error("pipe");
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return std::unexpected(e);
  }
  // The gate: a socket pair rather than a pipe, so that opening it for a child that is already gone
  // raises no SIGPIPE here.
  int gate[2] = {-1, -1};
  if (options.on_forked && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    auto e = last_os_error("socketpair");
    for (int fd : {out[0], out[1], err[0], err[1], status_pipe[0], status_pipe[1]}) ::close(fd);
    return std::unexpected(e);
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    auto e = last_os_error("fork");
    for (int fd : {out[0], out[1], err[0], err[1], status_pipe[0], status_pipe[1], devnull, gate[0], gate[1]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(e);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. The session is there before the gate opens.
    if (options.new_session) ::setsid();
    if (gate[0] >= 0) {
      // End of file says this process is gone, unless a child forked meanwhile on another thread holds
      // the gate's other end too: a parent other than this process says it as well.
      ::close(gate[1]);
      for (;;) {
        pollfd ready{gate[0], POLLIN, 0};
        const int n = ::poll(&ready, 1, kGateRecheckMs);
        if (::getppid() != parent) ::_exit(kProgramAbortedStatus);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;
        char go = 0;
        if (n < 0 || ::read(gate[0], &go, 1) != 1) ::_exit(kProgramAbortedStatus);
        break;
      }
    }
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    if (options.environment) {
      ::execve(path.c_str(), argv.data(), envp.data());
    } else {
      ::execv(path.c_str(), argv.data());
    }
    int code = errno;
    (void)!::write(status_pipe[1], &code, sizeof code);
    ::_exit(127);
  }
  for (int fd : {out[1], err[1], status_pipe[1], devnull}) ::close(fd);
  if (gate[0] >= 0) {
    ::close(gate[0]);
    options.on_forked(pid);
    const char go = kProgramReady;
    (void)!::send(gate[1], &go, 1, MSG_NOSIGNAL);
    ::close(gate[1]);
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int ignored;
    ::waitpid(pid, &ignored, 0);
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(OsError{exec_errno, "spawn " + options.program});
  }
  SpawnedChild child;
  child.pid = pid;
  child.stdout_fd.reset(out[0]);
  child.stderr_fd.reset(err[0]);
  return child;
}

std::expected<std::optional<ChildStatus>, OsError> try_wait_child(int pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_os_error("waitpid"));
  if (r == 0) return std::optional<ChildStatus>();
  return std::optional<ChildStatus>(status_from_wait(status));
}

std::expected<ChildStatus, OsError> wait_child(int pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_os_error("waitpid"));
  return status_from_wait(status);
}

std::expected<void, OsError> signal_child(int pid, ChildSignal signal) {
  if (pid <= 0) return std::unexpected(OsError{ESRCH, "kill"});
  int sig = signal == ChildSignal::kInterrupt   ? SIGINT
            : signal == ChildSignal::kTerminate ? SIGTERM
                                                : SIGKILL;
  if (::kill(pid, sig) != 0) return std::unexpected(last_os_error("kill"));
  return {};
}

}  // namespace vorlane::platform
