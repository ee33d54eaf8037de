// Child and killer handles over a started process. The exit status is read once (reaping the child) and
// cached; blocking waits run without the lock and never reap, so any number of threads may wait, poll and
// kill at once. Signals go through the pidfd where the kernel has one; without one the lock held across
// kill() keeps the pid from being reaped (and reused) meanwhile.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pty_state.h"
#include "vorlane/platform/processes.h"

namespace quorin_pty::internal {
namespace {

// A child killed by a signal reads as code 1 with the signal's name.
constexpr std::uint32_t kKilledExitCode = 1;

struct ChildState {
  ChildState(int p, UniqueFd fd) : pid(p), pidfd(std::move(fd)) {}
  ~ChildState() {
    // Reap a child that has already exited, so no zombie outlives every handle.
    if (!status) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
  }

  // Reads the status if the child has exited; call with `mutex` held. Never blocks.
  std::expected<std::optional<PtyExitStatus>, PtyError> poll_locked() {
    if (status) return status;
    siginfo_t info{};
    int rc = 0;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(os_error(errno));
    if (info.si_pid == 0) return std::optional<PtyExitStatus>();
    if (info.si_code == CLD_EXITED) {
      status = PtyExitStatus{static_cast<std::uint32_t>(info.si_status), std::nullopt};
    } else {
      status = PtyExitStatus{kKilledExitCode, vorlane::platform::signal_name(info.si_status)};
    }
    return status;
  }

  // Blocks until the child has exited (without reaping it).
  std::expected<void, PtyError> wait_exited() {
    {
      std::lock_guard lock(mutex);
      if (status) return {};
    }
    if (pidfd.valid()) {
      pollfd fds{pidfd.get(), POLLIN, 0};
      while (::poll(&fds, 1, -1) < 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
      }
      return {};
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno == ECHILD) return {};  // reaped meanwhile by another thread: the status is cached
      if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    return {};
  }

  std::expected<void, PtyError> kill() {
    {
      std::lock_guard lock(mutex);
      if (status) return {};
      int rc = -1;
#ifdef SYS_pidfd_send_signal
      if (pidfd.valid())
        rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0));
#endif
      if (rc != 0 && ::kill(pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(os_error(errno));
    }
    return wait_exited();
  }

  std::mutex mutex;
  const int pid;
  const UniqueFd pidfd;
  std::optional<PtyExitStatus> status;
};

class Killer final : public PtyChildKiller {
 public:
  explicit Killer(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  std::expected<void, PtyError> kill() override { return state_->kill(); }
  std::unique_ptr<PtyChildKiller> clone_killer() override { return std::make_unique<Killer>(state_); }

 private:
  std::shared_ptr<ChildState> state_;
};

class Child final : public PtyChild {
 public:
  explicit Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

  std::expected<void, PtyError> kill() override { return state_->kill(); }
  std::unique_ptr<PtyChildKiller> clone_killer() override { return std::make_unique<Killer>(state_); }

  std::expected<std::optional<PtyExitStatus>, PtyError> try_wait() override {
    std::lock_guard lock(state_->mutex);
    return state_->poll_locked();
  }

  std::expected<PtyExitStatus, PtyError> wait() override {
    while (true) {
      auto now = try_wait();
      if (!now) return std::unexpected(now.error());
      if (*now) return **now;
      if (auto waited = state_->wait_exited(); !waited) return std::unexpected(waited.error());
    }
  }

  std::optional<std::uint32_t> process_id() override { return static_cast<std::uint32_t>(state_->pid); }

  std::optional<int> raw_handle() override {
    if (!state_->pidfd.valid()) return std::nullopt;
    return state_->pidfd.get();
  }

 private:
  std::shared_ptr<ChildState> state_;
};

}  // namespace

std::unique_ptr<PtyChild> make_child(int pid, UniqueFd pidfd) {
  return std::make_unique<Child>(std::make_shared<ChildState>(pid, std::move(pidfd)));
}

}  // namespace quorin_pty::internal
