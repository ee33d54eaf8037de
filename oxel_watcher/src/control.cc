#include "oxel_watcher/control.h"

#include <cerrno>

#include <vorlane/json/reader.h>
#include <vorlane/json/text.h>
#include <vorlane/json/writer.h>
#include <vorlane/platform/local_socket.h>
#include <vorlane/platform/os_error.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "oxel_watcher/db.h"
#include "oxel_watcher/lock_files.h"
#include "oxel_watcher/log.h"

namespace vorlane::watcher {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kParseFailure = "Failed to parse command";
constexpr std::chrono::milliseconds kAcceptFailurePause{100};

bool is_resource_exhaustion(const std::error_code& ec) {
  const int v = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

struct CommandName {
  ControlCommand command;
  std::string_view wire;
  std::string_view debug;
};
constexpr CommandName kCommands[] = {
    {ControlCommand::kShutdown, "shutdown", "Shutdown"},
    {ControlCommand::kStatus, "status", "Status"},
    {ControlCommand::kReloadPaths, "reload-paths", "ReloadPaths"},
    {ControlCommand::kSubscribe, "subscribe", "Subscribe"},
};

Error parse_failure(std::string cause) {
  return Error(std::move(cause)).context(std::string(kParseFailure));
}

Result<ControlCommand> command_from_wire(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(parse_failure("the command type must be a string"));
  for (const auto& c : kCommands)
    if (v.as_string() == c.wire) return c.command;
  return std::unexpected(parse_failure("unknown command type `" + v.as_string() + "`"));
}

std::string os_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category())
    return platform::os_error_text(ec.value());
  return ec.message();
}

// Reads the first line (through its line feed, or to the end of the stream) under the size and time limits.
Task<Result<std::string>> read_command_line(LocalStream& connection,
                                            std::chrono::steady_clock::duration limit) {
  std::string buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto read = asio::async_read_until(connection, asio::dynamic_buffer(buffer, kMaxCommandLineBytes + 1), '\n',
                                     use_tuple);
  auto outcome = co_await (std::move(read) || timer.async_wait(use_tuple));
  if (outcome.index() == 1)
    co_return fail(fmt::format("command line not received within {}s",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  auto [ec, n] = std::get<0>(outcome);
  if (!ec) {
    buffer.resize(n);
  } else if (ec == asio::error::not_found || buffer.size() > kMaxCommandLineBytes) {
    co_return fail(fmt::format("command line longer than {} bytes", kMaxCommandLineBytes));
  } else if (ec != asio::error::eof) {
    co_return fail(os_text(ec));
  }
  std::string_view line = buffer;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.size() > kMaxCommandLineBytes)
    co_return fail(fmt::format("command line longer than {} bytes", kMaxCommandLineBytes));
  if (!tesscache::is_valid_utf8(buffer)) co_return fail("stream did not contain valid UTF-8");
  co_return buffer;
}

Task<Result<void>> write_line(LocalStream& connection, std::string line) {
  auto [ec, n] = co_await asio::async_write(connection, asio::buffer(line), use_tuple);
  if (ec) co_return fail(os_text(ec));
  if (n != line.size()) co_return fail(platform::os_error_text(EPIPE));
  co_return Result<void>{};
}

Task<void> watcher_control_client_task(LocalStream connection, std::shared_ptr<ControlServer> server) {
  auto r = co_await handle_watcher_control_client(std::move(connection), std::move(server));
  if (!r) log_error(log_target::kControl, "Error handling client: {}", r.error().message());
}

}  // namespace

std::string_view control_command_name(ControlCommand c) {
  for (const auto& n : kCommands)
    if (n.command == c) return n.debug;
  return "";
}

Result<ControlCommand> decode_control_command(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(parse_failure(value.error().display()));
  if (value->is_object()) {
    const json::Value* type = nullptr;
    for (const auto& m : value->as_object()) {
      if (m.key != "type") continue;
      if (type != nullptr) return std::unexpected(parse_failure("duplicate field `type`"));
      type = &m.value;
    }
    if (type == nullptr) return std::unexpected(parse_failure("missing field `type`"));
    return command_from_wire(*type);
  }
  if (value->is_array()) {
    const auto& items = value->as_array();
    if (items.size() != 1) return std::unexpected(parse_failure("a command array holds exactly one element"));
    return command_from_wire(items.front());
  }
  return std::unexpected(parse_failure("a command is an object or a one-element array"));
}

std::string encode_control_reply(const ControlReply& reply) {
  json::Writer w;
  w.begin_object();
  w.key("success");
  w.boolean(reply.success);
  if (reply.message) {
    w.key("message");
    w.string(*reply.message);
  }
  if (reply.pid) {
    w.key("pid");
    w.uint(*reply.pid);
  }
  if (reply.uptime) {
    w.key("uptime");
    w.number(*reply.uptime);
  }
  if (reply.watchers) {
    w.key("watchers");
    w.uint(*reply.watchers);
  }
  w.end_object();
  return w.take();
}

Task<Result<void>> handle_watcher_control_client(LocalStream connection,
                                                 std::shared_ptr<ControlServer> server) {
  auto line = co_await read_command_line(connection, server->command_timeout);
  if (!line) co_return std::unexpected(line.error());
  auto command = decode_control_command(json::trim_white_space(*line));
  if (!command) co_return std::unexpected(command.error());
  log_debug(log_target::kControl, "Received command: {}", control_command_name(*command));

  ControlReply reply;
  std::optional<SubscriberSlot> slot;
  switch (*command) {
    case ControlCommand::kStatus: {
      std::size_t watchers = 0;
      {
        auto g = co_await server->watcher_count->mutex.lock();
        watchers = server->watcher_count->value;
      }
      reply.pid = current_process_id();
      reply.uptime = 0.0;
      reply.watchers = watchers;
      break;
    }
    case ControlCommand::kShutdown:
      reply.message = "Shutting down";
      break;
    case ControlCommand::kReloadPaths:
      reply.message = "Reload paths triggered";
      break;
    case ControlCommand::kSubscribe:
      slot = server->notification_manager->reserve_client();
      if (slot) {
        reply.message = "Subscribed to notifications";
      } else {
        reply.success = false;
        reply.message =
            fmt::format("Notification client limit reached ({})", NotificationManager::kMaxClients);
      }
      break;
  }
  Result<void> written = co_await write_line(connection, encode_control_reply(reply) + "\n");
  if (!written) co_return written;

  switch (*command) {
    case ControlCommand::kStatus:
      log_info(log_target::kControl, "✅ Sent status response");
      break;
    case ControlCommand::kShutdown:
      log_info(log_target::kControl, "✅ Shutdown command received");
      if (server->shutdown) server->shutdown();
      break;
    case ControlCommand::kReloadPaths:
      log_info(log_target::kControl, "✅ Reload paths command acknowledged");
      break;
    case ControlCommand::kSubscribe:
      if (slot) {
        co_await server->notification_manager->add_client(std::move(*slot), std::move(connection));
        log_info(log_target::kControl, "✅ Client subscribed for push notifications");
      }
      break;
  }
  co_return Result<void>{};
}

Task<Result<void>> run_control_server(std::shared_ptr<ControlServer> server) {
  const std::string name = control_pipe_name(server->socket_path);
  auto fd = platform::prepare_listening_socket(server->listen_path);
  if (!fd)
    co_return std::unexpected(
        Error(fd.error().message()).context(fmt::format("Failed to bind control socket: {}", name)));
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd->get(), ec);
  if (ec)
    co_return std::unexpected(
        Error(os_text(ec)).context(fmt::format("Failed to bind control socket: {}", name)));
  fd->release();
  server->listening = true;
  log_info(log_target::kControl, "✅ Control server listening at: {}", name);
  bool in_failure_burst = false;
  for (;;) {
    auto [aec, connection] = co_await acceptor.async_accept(use_tuple);
    if (aec) {
      // Out of descriptors or memory: the pending connection stays queued, so retrying at once would
      // spin. Wait a little, and log once per burst.
      if (!in_failure_burst) log_error(log_target::kControl, "Failed to accept connection: {}", os_text(aec));
      in_failure_burst = is_resource_exhaustion(aec);
      if (in_failure_burst) co_await sleep_for(kAcceptFailurePause);
      continue;
    }
    in_failure_burst = false;
    std::string refusal;
    if (!platform::peer_is_same_user(connection.native_handle(), &refusal)) {
      log_warn(log_target::kControl, "{}", refusal);
      continue;  // closed as it goes out of scope
    }
    spawn(asio::make_strand(ex), watcher_control_client_task(std::move(connection), server));
  }
}

}  // namespace vorlane::watcher
