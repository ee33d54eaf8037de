// Push notifications to subscribed control-pipe clients.
//
// One line per recorded batch, compact JSON with one line feed:
//   {"type":"file-events-added","count":2,"events":[{"ts":1700000000000,"event_type":"create",
//    "abs_path":"/w/a.txt","rel_path":"a.txt","size":12,"is_directory":false}, ...]}
// rel_path and size are written as null when absent. Strings escape only '"', '\\', \b \t \n \f \r and
// other code points below U+0020 (as \u00xx, lower-case hex); everything else is written as it stands.
//
// At most 64 subscribers; a 65th is refused (and closed) before it is told anything. A broadcast holds the
// subscriber list for its whole run, writes to every subscriber concurrently with 1 s per subscriber and
// 1 s for the whole batch; a subscriber whose write fails, times out or is still pending is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/local/stream_protocol.hpp>

#include "oxel_watcher/runtime.h"

namespace vorlane::watcher {

using LocalStream = asio::local::stream_protocol::socket;

// One recorded file change.
struct FileEvent {
  std::int64_t ts = 0;     // Unix milliseconds (UTC)
  std::string event_type;  // "create", "change" or "unlink"
  std::string abs_path;
  std::optional<std::string> rel_path;
  std::optional<std::int64_t> size;
  bool is_directory = false;
};

// The whole notification line, line feed included.
std::string encode_file_events_added(const std::vector<FileEvent>& events);

class NotificationManager;

// A place in the subscriber list, taken before the subscribe reply is written so that a refused client
// is never told success. Dropping an unused slot gives the place back.
class SubscriberSlot {
 public:
  SubscriberSlot(SubscriberSlot&& o) noexcept : manager_(std::exchange(o.manager_, nullptr)) {}
  SubscriberSlot& operator=(SubscriberSlot&& o) noexcept;
  ~SubscriberSlot();

 private:
  friend class NotificationManager;
  explicit SubscriberSlot(NotificationManager* m) : manager_(m) {}
  NotificationManager* manager_;
};

class NotificationManager {
 public:
  static constexpr std::size_t kMaxClients = 64;
  static constexpr std::chrono::seconds kSendTimeout{1};
  static constexpr std::chrono::seconds kBatchTimeout{1};

  NotificationManager() = default;

  // A place for one more subscriber, or nullopt (with the WARN line) when 64 are held or promised.
  std::optional<SubscriberSlot> reserve_client();
  // Registers the connection in the place `slot` kept for it.
  Task<void> add_client(SubscriberSlot slot, LocalStream connection);
  Task<std::size_t> client_count();

 private:
  friend class SubscriberSlot;
  friend Task<void> broadcast_file_events(NotificationManager& manager, std::vector<FileEvent> events);
  void give_back(std::size_t places);
  std::mutex places_mutex_;
  std::size_t places_taken_ = 0;  // subscribers listed or promised
  AsyncLocked<std::vector<LocalStream>> clients_;
};

// Sends one "file-events-added" line to every subscriber (nothing at all for an empty list).
Task<void> broadcast_file_events(NotificationManager& manager, std::vector<FileEvent> events);

}  // namespace vorlane::watcher
