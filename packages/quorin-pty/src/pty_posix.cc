#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "pty_state.h"
#include "quorin_pty/log.h"
#include "read_ahead.h"

namespace quorin_pty {
namespace internal {

CloseSignal::CloseSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CloseSignal::raise() {
  raised_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof(one));
}

PtyState::~PtyState() {
  closed->raise();
}

std::expected<Wait, PtyError> wait_ready(int fd, short events, const CloseSignal& closed,
                                         std::optional<std::chrono::steady_clock::time_point> deadline,
                                         int stop_fd) {
  while (true) {
    timespec timeout{};
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Wait::kTimedOut;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    pollfd fds[3] = {{fd, events, 0}, {closed.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::ppoll(fds, stop_fd >= 0 ? 3 : 2, deadline ? &timeout : nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (stop_fd >= 0 && fds[2].revents != 0) return Wait::kStopped;
    if (closed.raised() || (fds[1].revents & POLLIN) != 0) return Wait::kClosed;
    if (ready == 0) continue;  // the deadline is looked at again above
    return Wait::kReady;
  }
}

namespace {

// Reads the terminal itself, or takes what its ReadAhead gathered while read-ahead is (or was) on. The
// ReadAhead starts at the first read after read-ahead was turned on; when the system refuses its thread,
// reads stay direct. Once read-ahead is off and everything it gathered was taken, the ReadAhead goes
// (its thread, ring and wake-up descriptor with it) and reads are direct again.
//
// Only the reading thread decides who reads the terminal: it starts the ReadAhead and drops it, both
// with `mu_` held, and reads the terminal itself only with none. Another thread that switches read-ahead
// off wakes a read waiting on the ReadAhead, which then drops it; one that switches it on is heard at
// the next read.
class Reader final : public PtyReader {
 public:
  Reader(std::shared_ptr<const UniqueFd> fd, std::shared_ptr<CloseSignal> closed)
      : fd_(std::move(fd)), closed_(std::move(closed)) {}

  std::expected<std::size_t, PtyError> read(std::span<std::byte> buf) override {
    if (auto taken = take_ahead(buf)) return *taken;
    while (!closed_->raised()) {
      ssize_t n = ::read(fd_->get(), buf.data(), buf.size());
      if (n > 0)
        return static_cast<std::size_t>(n) + read_available(buf.subspan(static_cast<std::size_t>(n)));
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // EIO: no program holds the terminal any more.
      if (errno == EIO) return 0;
      if (errno != EAGAIN) return std::unexpected(os_error(errno));
      auto ready = wait_ready(fd_->get(), POLLIN, *closed_);
      if (!ready) return std::unexpected(ready.error());
      if (*ready == Wait::kClosed) break;
    }
    return 0;
  }

  void set_read_ahead(bool on) override {
    std::lock_guard lock(mu_);
    on_ = on;
    if (ahead_) ahead_->set_on(on);
  }

  std::optional<std::expected<std::size_t, PtyError>> take_read_ahead(std::span<std::byte> buf) override {
    {
      std::lock_guard lock(mu_);
      if (on_ || !ahead_) return std::nullopt;
    }
    return take_ahead(buf);
  }

 private:
  // What the ReadAhead gathered, when there is one; nullopt when the caller is to read the terminal
  // itself. Starts the ReadAhead when read-ahead is on, and drops it once it is off and drained.
  std::optional<std::expected<std::size_t, PtyError>> take_ahead(std::span<std::byte> buf) {
    std::shared_ptr<ReadAhead> ahead;
    {
      std::lock_guard lock(mu_);
      if (on_ && !ahead_ && !ahead_refused_) {
        ahead_ = ReadAhead::start(fd_, closed_);
        ahead_refused_ = !ahead_;
        if (ahead_) ahead_->set_on(true);
      }
      ahead = ahead_;
    }
    while (ahead) {
      if (auto taken = ahead->take(buf)) return taken;
      // Off, nothing gathered and its thread out of the terminal: it goes, unless it was turned on
      // again meanwhile (its thread may be reading then, so it is asked again).
      std::lock_guard lock(mu_);
      if (on_) continue;
      ahead_.reset();
      ahead.reset();
    }
    return std::nullopt;
  }

  // The terminal hands its output over in pieces of at most a few kilobytes (often one line discipline
  // buffer's worth, frequently less), while a writer like `cat` keeps it coming: after a first piece,
  // whatever else is already there is taken into the same buffer without waiting, so one read of a
  // busy terminal fills as much of the buffer as is ready. An error or the end of output found here is
  // left for the next call, which meets it again.
  std::size_t read_available(std::span<std::byte> rest) {
    std::size_t got = 0;
    while (got < rest.size()) {
      const ssize_t n = ::read(fd_->get(), rest.data() + got, rest.size() - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    return got;
  }

  std::shared_ptr<const UniqueFd> fd_;
  std::shared_ptr<CloseSignal> closed_;
  std::mutex mu_;  // guards the three below
  std::shared_ptr<ReadAhead> ahead_;
  bool on_ = false;
  bool ahead_refused_ = false;
};

class Writer final : public PtyWriter {
 public:
  Writer(std::shared_ptr<const UniqueFd> fd, std::shared_ptr<CloseSignal> closed)
      : fd_(std::move(fd)), closed_(std::move(closed)) {}

  std::expected<std::size_t, PtyError> write(std::span<const std::byte> data) override {
    return write_before(data, std::nullopt);
  }

  std::expected<std::size_t, PtyError> write_until(std::span<const std::byte> data,
                                                   std::chrono::steady_clock::time_point deadline) override {
    return write_before(data, deadline);
  }

  std::expected<void, PtyError> flush() override { return {}; }

 private:
  // The descriptor is non-blocking: a write takes what fits at once, and only a full terminal is waited
  // for, in poll(2), which the deadline or the pseudo-console's release ends.
  std::expected<std::size_t, PtyError> write_before(
      std::span<const std::byte> data, std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (true) {
      ssize_t n = ::write(fd_->get(), data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(os_error(errno));
      auto ready = wait_ready(fd_->get(), POLLOUT, *closed_, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (*ready == Wait::kClosed) return std::unexpected(os_error(EPIPE));
      if (*ready == Wait::kTimedOut) return 0;
    }
  }

  std::shared_ptr<const UniqueFd> fd_;
  std::shared_ptr<CloseSignal> closed_;
};

class Master final : public PtyMaster {
 public:
  explicit Master(std::shared_ptr<PtyState> state) : state_(std::move(state)) {}

  std::expected<void, PtyError> resize(PtyGeometry g) override {
    std::lock_guard lock(state_->mutex);
    winsize ws{g.rows, g.cols, g.pixel_width, g.pixel_height};
    if (::ioctl(state_->master.get(), TIOCSWINSZ, &ws) != 0) {
      int err = errno;
      return std::unexpected(PtyError{"failed to resize console to " + std::to_string(g.cols) + "x" +
                                          std::to_string(g.rows) + ": " + os_error_text(err),
                                      os_error_text(err), err});
    }
    state_->geometry = g;
    return {};
  }

  std::expected<PtyGeometry, PtyError> size() override {
    std::lock_guard lock(state_->mutex);
    return state_->geometry;
  }

  std::expected<std::unique_ptr<PtyReader>, PtyError> clone_reader() override {
    std::lock_guard lock(state_->mutex);
    return std::make_unique<Reader>(state_->io, state_->closed);
  }

  std::expected<std::unique_ptr<PtyWriter>, PtyError> take_writer() override {
    std::lock_guard lock(state_->mutex);
    if (state_->writer_taken) return std::unexpected(PtyError{"writer already taken", std::nullopt, 0});
    state_->writer_taken = true;
    return std::make_unique<Writer>(state_->io, state_->closed);
  }

 private:
  std::shared_ptr<PtyState> state_;
};

class Slave final : public PtySlave {
 public:
  explicit Slave(std::shared_ptr<PtyState> state) : state_(std::move(state)) {}

  std::expected<std::unique_ptr<PtyChild>, PtyError> spawn(CmdBuilder cmd) override {
    std::lock_guard lock(state_->mutex);
    return spawn_locked(*state_, std::move(cmd), nullptr);
  }

  std::expected<std::unique_ptr<PtyChild>, PtyError> spawn_with_pre_resume_hook(
      CmdBuilder cmd, const PreResumeHook& hook) override {
    std::lock_guard lock(state_->mutex);
    return spawn_locked(*state_, std::move(cmd), &hook);
  }

 private:
  std::shared_ptr<PtyState> state_;
};

class Backend final : public PtyBackend {
 public:
  explicit Backend(ConPtyBackendOptions options) : options_(options) {}

  std::expected<OpenedPty, PtyError> open_pty(PtyGeometry g) override {
    (void)creation_flags(options_);
    auto state = std::make_shared<PtyState>();
    // posix_openpt + TIOCGPTPEER rather than openpty(): both ends are close-on-exec from the start, so a
    // spawn on another thread can never leak this terminal into its child.
    state->master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!state->master.valid()) return fail();
    if (::grantpt(state->master.get()) != 0 || ::unlockpt(state->master.get()) != 0) return fail();
    char name[128];
    if (::ptsname_r(state->master.get(), name, sizeof(name)) != 0) return fail();
    state->slave_name = name;
    state->slave.reset(::ioctl(state->master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!state->slave.valid()) {
      state->slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!state->slave.valid()) return fail();
    }
    winsize ws{g.rows, g.cols, g.pixel_width, g.pixel_height};
    if (::ioctl(state->master.get(), TIOCSWINSZ, &ws) != 0) return fail();
    int flags = ::fcntl(state->master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(state->master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail();
    auto io = std::make_shared<UniqueFd>(::fcntl(state->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!io->valid()) return fail();
    state->io = std::move(io);
    state->geometry = g;
    OpenedPty opened;
    opened.slave = std::make_unique<Slave>(state);
    opened.master = std::make_unique<Master>(state);
    return opened;
  }

 private:
  static std::unexpected<PtyError> fail() {
    int err = errno;
    return std::unexpected(os_error_with("failed to create psuedo console: " + os_error_text(err), err));
  }
  ConPtyBackendOptions options_;
};

}  // namespace
}  // namespace internal

std::uint32_t creation_flags(const ConPtyBackendOptions& options) {
  std::uint32_t flags = options.base_flags;
  bool unavailable = false;
  if (options.request_resize_quirk) {
    if (options.resize_quirk_available) {
      flags |= kResizeQuirkFlag;
    } else {
      unavailable = true;
    }
  }
  if (options.request_win32_input_mode) {
    if (options.win32_input_mode_available) {
      flags |= kWin32InputModeFlag;
    } else {
      unavailable = true;
    }
  }
  if (unavailable) {
    log_record(LogLevel::kWarn, kLogTargetConpty,
               "requested private ConPTY flags were unavailable; using the documented baseline");
  }
  return flags;
}

std::unique_ptr<PtyBackend> new_conpty_backend() {
  return new_conpty_backend(ConPtyBackendOptions{});
}

std::unique_ptr<PtyBackend> new_conpty_backend(const ConPtyBackendOptions& options) {
  return std::make_unique<internal::Backend>(options);
}

}  // namespace quorin_pty
