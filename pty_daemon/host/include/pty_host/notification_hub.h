// Push notifications: subscribed control connections get one JSON line per session event.
//
// Line format (compact, then a line feed):
//   {"type":"session-event","session_id":"<id>","event_type":"created"|"closed","timestamp":<unix seconds>}
//
// Delivery runs outside the list lock, one event at a time (so every subscriber sees the events in the
// same order), with a time limit per subscriber: a subscriber that does not take its line in time is
// aborted (its connection is shut down, which also ends the blocked write), dropped and logged. A
// subscriber stays until a write to it fails or times out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlane::pty {

// The writable end of one subscriber.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Writes the whole line; false on failure.
  virtual bool send_line(std::string_view line) = 0;
  // Makes a blocked send_line return (called from another thread when the time limit passes).
  virtual void abort() = 0;
};

struct SessionEventNotification {
  std::string session_id;
  std::string_view event_type;  // "created" or "closed"
  std::uint64_t timestamp = 0;  // whole Unix seconds
};

std::string session_event_line(const SessionEventNotification& event);  // with its line feed

class NotificationHub {
 public:
  static constexpr std::chrono::milliseconds kDefaultSendLimit{1000};

  explicit NotificationHub(std::chrono::milliseconds send_limit = kDefaultSendLimit);
  ~NotificationHub();
  NotificationHub(const NotificationHub&) = delete;
  NotificationHub& operator=(const NotificationHub&) = delete;

  void register_client(std::shared_ptr<NotificationSink> sink);
  void notify(const SessionEventNotification& event);
  std::size_t subscriber_count();

 private:
  void watchdog_loop();
  // Arms the watchdog for one write; returns a token for disarm.
  std::uint64_t arm(const std::shared_ptr<NotificationSink>& sink);
  // True when the watchdog fired for this token.
  bool disarm(std::uint64_t token);

  const std::chrono::milliseconds send_limit_;
  std::mutex list_mu_;
  std::vector<std::shared_ptr<NotificationSink>> sinks_;
  std::mutex delivery_mu_;  // one event at a time

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::uint64_t watch_token_ = 0;
  bool watch_armed_ = false;
  bool watch_fired_ = false;
  bool watch_stop_ = false;
  std::chrono::steady_clock::time_point watch_deadline_;
  std::shared_ptr<NotificationSink> watch_target_;
  std::thread watchdog_;
};

}  // namespace vorlane::pty
