#include "vorlane/platform/lingering_close.h"

#include <poll.h>
#include <sys/socket.h>

#include <system_error>
#include <vector>

namespace vorlane::platform {
namespace {

// How often the lingering thread looks for connections handed to it meanwhile.
constexpr auto kLookAgain = std::chrono::milliseconds(50);
constexpr std::size_t kDropBytes = 4096;

}  // namespace

LingeringCloser::LingeringCloser(std::chrono::milliseconds linger, std::size_t max_held)
    : linger_(linger), max_held_(max_held == 0 ? 1 : max_held) {}

LingeringCloser::~LingeringCloser() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void LingeringCloser::refuse(LocalConnection connection, std::string_view message) {
  (void)connection.try_write(message);
  ::shutdown(connection.fd(), SHUT_WR);
  std::lock_guard lock(mu_);
  // Past the bound the connection is closed here (the lingering thread may be polling the others).
  if (stop_ || held_.size() >= max_held_) return;
  held_.push_back(Held{std::move(connection), std::chrono::steady_clock::now() + linger_});
  if (running_) return;
  // A thread that found nothing left has ended (or is about to, without taking the lock again).
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { run(); });
    running_ = true;
  } catch (const std::system_error&) {
    held_.clear();
  }
}

void LingeringCloser::run() {
  std::vector<pollfd> fds;
  char scratch[kDropBytes];
  for (;;) {
    std::unique_lock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(held_, [&](const Held& h) { return h.until <= now; });
    if (stop_ || held_.empty()) {
      held_.clear();
      running_ = false;
      return;
    }
    fds.clear();
    for (const Held& h : held_) fds.push_back(pollfd{h.connection.fd(), POLLIN, 0});
    lock.unlock();
    // The descriptors stay open while this thread polls them: only this thread removes entries.
    (void)::poll(fds.data(), fds.size(), static_cast<int>(kLookAgain.count()));
    lock.lock();
    std::vector<int> done;
    for (const pollfd& p : fds) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(p.fd, scratch, sizeof(scratch), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) done.push_back(p.fd);
    }
    std::erase_if(held_, [&](const Held& h) {
      for (int fd : done)
        if (h.connection.fd() == fd) return true;
      return false;
    });
  }
}

}  // namespace vorlane::platform
