// The request dispatcher: one control line in, at most one reply out (nothing when the reply was already
// written on the connection, as for "subscribe").
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pty_host/notification_hub.h"
#include "pty_host/session.h"
#include "pty_host/session_create.h"
#include "pty_protocol/request.h"
#include "pty_protocol/response.h"
#include "pty_trace/observers.h"

namespace vorlane::pty {

// A control connection: replies from its own thread and notification lines from others share it; each
// line is one whole write under the connection's write lock, so lines never interleave.
class ControlConnection : public NotificationSink {
 public:
  explicit ControlConnection(std::shared_ptr<platform::LocalConnection> connection)
      : connection_(std::move(connection)) {}
  bool send_line(std::string_view line) override;
  void abort() override;
  // Serialises the reply and writes it with its line feed.
  bool write_response_line(const DaemonResponse& response);
  platform::LocalConnection& connection() { return *connection_; }
  // Whether the connection subscribed to notifications (only a request that registered it counts).
  bool subscribed() const { return subscribed_.load(); }
  void mark_subscribed() { subscribed_.store(true); }
  // Observer streams: `starts` is told when a request of this connection starts streaming on it, with the
  // flag that is raised when the stream is to end because the connection was let go.
  void on_stream_start(std::function<void(std::shared_ptr<std::atomic<bool>>)> starts) {
    stream_starts_ = std::move(starts);
  }
  // Called by the request that streams, before its reply; the flag stays down without a `starts`.
  std::shared_ptr<const std::atomic<bool>> start_stream() {
    auto cut = std::make_shared<std::atomic<bool>>(false);
    if (stream_starts_) stream_starts_(cut);
    return cut;
  }

 private:
  std::shared_ptr<platform::LocalConnection> connection_;
  std::atomic<bool> subscribed_{false};
  std::function<void(std::shared_ptr<std::atomic<bool>>)> stream_starts_;
};

struct DaemonShared {
  SessionRegistry registry;
  NotificationHub hub;
  ObserverStreams observer_streams;
  FolderLookups folder_lookups;
  std::atomic<bool> shutdown{false};
};

std::string serialize_response(const DaemonResponse& response);

// Decodes a trimmed line; errors are the decoder's display text.
std::expected<DaemonRequest, std::string> parse_request_line(std::string_view line);

std::optional<DaemonResponse> handle_request(std::string_view line, DaemonShared& shared,
                                             const std::shared_ptr<ControlConnection>& stream);

}  // namespace vorlane::pty
