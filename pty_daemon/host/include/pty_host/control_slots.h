// The control connections being served, at most a bound at once.
//
// Past the bound a new connection takes the place of one that holds its slot idle: no request being
// carried out, no byte received for kIdleBeforeEviction, and not a connection that carries lines the
// daemon pushes (notifications, a trace stream). Connections that never completed a request go first,
// the one idle longest first among them. The connection let go is told why and closed. While the best
// such connection has been idle for less than that, the new one waits for it (or for a slot to free);
// when every connection is at work or carries pushed lines, the new one is refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorlane/platform/local_socket.h"

namespace vorlane::pty {

inline constexpr std::chrono::seconds kIdleBeforeEviction{5};

class ControlSlots {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  // `eviction_line`: written to a connection that is let go (with its line feed).
  ControlSlots(std::size_t bound, std::string eviction_line);

  // A slot for `connection`, or nullopt when it is to be refused (or `stopping` turned true while it
  // waited; it is asked at least every 100 ms).
  std::optional<Id> admit(std::shared_ptr<platform::LocalConnection> connection,
                          const std::function<bool()>& stopping);
  // Bytes arrived on the connection.
  void received(Id id);
  // A whole request is about to be carried out; false when the connection was let go meanwhile (the
  // request is then dropped).
  bool begin_request(Id id);
  // The request is done; `pushes` when the connection carries pushed lines from now on.
  void end_request(Id id, bool pushes);
  // The connection's thread is done with it.
  void leave(Id id);

 private:
  struct Slot {
    std::weak_ptr<platform::LocalConnection> connection;
    Clock::time_point last_activity;
    bool working = false;
    bool served = false;  // completed a request
    bool pushes = false;
  };
  void evict_locked(std::map<Id, Slot>::iterator it);

  const std::size_t bound_;
  const std::string eviction_line_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::map<Id, Slot> slots_;
  Id next_id_ = 1;
  bool evicting_ = false;  // in a burst of connections let go to make room (logged once)
};

}  // namespace vorlane::pty
