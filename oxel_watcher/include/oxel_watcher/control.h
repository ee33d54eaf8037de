// The control pipe "vorlane-oxel-watcher-control": a local stream socket in the platform's pipe folder,
// same-user peers only. One JSON command line in, one compact JSON reply line out, per connection:
//   {"type":"status"}        -> {"success":true,"pid":812,"uptime":0.0,"watchers":3}
//   {"type":"shutdown"}      -> {"success":true,"message":"Shutting down"}        then the process ends (0)
//   {"type":"reload-paths"}  -> {"success":true,"message":"Reload paths triggered"}
//   {"type":"subscribe"}     -> {"success":true,"message":"Subscribed to notifications"} and the connection
//                               stays open for "file-events-added" lines; when 64 subscribers are held:
//                               {"success":false,"message":"Notification client limit reached (64)"}, closed
// A command may also be a one-element array: ["status"]. Other members of the object are ignored.
// A command line longer than 64 KiB, or not complete within 10 s, is refused and the connection closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oxel_watcher/error.h"
#include "oxel_watcher/notifications.h"
#include "oxel_watcher/runtime.h"

namespace vorlane::watcher {

inline constexpr std::size_t kMaxCommandLineBytes = 64 * 1024;
inline constexpr std::chrono::seconds kCommandLineTimeout{10};

enum class ControlCommand { kShutdown, kStatus, kReloadPaths, kSubscribe };
// "Shutdown", "Status", "ReloadPaths", "Subscribe".
std::string_view control_command_name(ControlCommand c);
// Decodes a trimmed command text; the error's message is "Failed to parse command".
Result<ControlCommand> decode_control_command(std::string_view text);

struct ControlReply {
  bool success = true;
  std::optional<std::string> message;
  std::optional<std::uint32_t> pid;
  std::optional<double> uptime;
  std::optional<std::uint64_t> watchers;
};
std::string encode_control_reply(const ControlReply& reply);

struct ControlServer {
  std::filesystem::path socket_path;  // sockets_dir/oxel-watcher-control.sock (names the pipe)
  std::filesystem::path listen_path;  // where the socket file is bound (platform pipe folder)
  std::shared_ptr<NotificationManager> notification_manager;
  std::shared_ptr<AsyncLocked<std::size_t>> watcher_count;
  // "shutdown": releases the lock files and ends the process with status 0.
  std::function<void()> shutdown;
  // Limit for receiving the command line (tests shorten it).
  std::chrono::steady_clock::duration command_timeout = kCommandLineTimeout;
  // Set once the socket is bound (the socket file is then this server's to remove).
  std::atomic<bool> listening{false};
};

// Binds and accepts forever; returns only the bind error ("Failed to bind control socket: {}").
Task<Result<void>> run_control_server(std::shared_ptr<ControlServer> server);

// One connection: reads one command, replies, acts.
Task<Result<void>> handle_watcher_control_client(LocalStream connection,
                                                 std::shared_ptr<ControlServer> server);

}  // namespace vorlane::watcher
