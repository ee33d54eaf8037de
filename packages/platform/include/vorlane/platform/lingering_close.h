// Refusing a local connection so that its peer reads why.
//
// A server that writes its refusal and closes at once loses it whenever the peer sends before it reads:
// the peer's send meets a closed socket (a broken pipe) and it never reads the refusal. Here the refusal
// is written, the connection is shut for writing (the peer reads the refusal, then the end of the
// stream) and kept open for reading, whatever arrives being dropped, until the peer closes its end or
// the linger time has passed. At most `max_held` connections linger at once; past that a refused
// connection is closed right after its refusal is written. The closer's thread runs only while some
// connection lingers.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "vorlane/platform/local_socket.h"

namespace vorlane::platform {

class LingeringCloser {
 public:
  LingeringCloser(std::chrono::milliseconds linger, std::size_t max_held);
  // Closes every connection that still lingers.
  ~LingeringCloser();
  LingeringCloser(const LingeringCloser&) = delete;
  LingeringCloser& operator=(const LingeringCloser&) = delete;

  // Writes `message` (as far as the socket takes it without waiting), shuts the connection for writing
  // and lets it linger. When no thread can be started for lingering, the connection is closed at once.
  void refuse(LocalConnection connection, std::string_view message);

 private:
  struct Held {
    LocalConnection connection;
    std::chrono::steady_clock::time_point until;
  };
  void run();

  const std::chrono::milliseconds linger_;
  const std::size_t max_held_;
  std::mutex mu_;
  std::deque<Held> held_;  // in the order they came; guarded by mu_
  bool running_ = false;   // the thread is in run(); guarded by mu_
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vorlane::platform
