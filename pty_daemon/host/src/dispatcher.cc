#include "pty_host/dispatcher.h"

#include <fmt/format.h>

#include "pty_host/exact_operations.h"
#include "pty_host/log.h"
#include "pty_host/session_create.h"
#include "pty_host/session_end.h"
#include "pty_host/session_identity.h"
#include "pty_host/session_list.h"
#include "pty_host/trace_requests.h"
#include "pty_host/writer_requests.h"
#include "vorlane/json/text.h"

namespace vorlane::pty {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

DaemonResponse success_message(std::string message) {
  DaemonResponse reply;
  reply.success = true;
  reply.message = std::move(message);
  return reply;
}

std::optional<DaemonResponse> handle_create(const CreateSessionRequest& request, DaemonShared& shared,
                                            const std::shared_ptr<ControlConnection>& stream) {
  if (request.initial_trace_observer && !request.trace_capture) {
    return error_response("initial trace observer requires explicit trace capture");
  }
  if (request.initial_trace_observer &&
      request.initial_trace_observer->frame_version != kTraceObserverFrameVersion) {
    return error_response(DaemonWireError::UnsupportedFrameVersion(
                              request.initial_trace_observer->frame_version, kTraceObserverFrameVersion)
                              .text());
  }
  const std::string id = request.session_id ? *request.session_id : make_session_id(request.project_hash);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto created =
      create_pty_session(id, shared.registry, std::move(stop_flag), request, shared.folder_lookups);
  if (!created) {
    log_line(fmt::format("❌ Failed to create session: {}", created.error()));
    return error_response(created.error());
  }
  debug_line(fmt::format("✅ Created session: {} at {}", id, created->socket_path));
  shared.hub.notify(SessionEventNotification{id, "created", unix_time_s()});
  DaemonResponse reply;
  reply.success = true;
  reply.session_id = id;
  reply.socket_path = created->socket_path;
  reply.exact_response = ExactOperationResponse{};
  reply.exact_response->actual_boot_id = created->daemon_boot_id;
  reply.exact_response->actual_generation = created->session_generation;
  if (request.initial_trace_observer && created->observer) {
    TraceResponseWire::SessionCreatedObserverReady ready;
    ready.runtime_activation.trace_capture = created->activation_receipt;
    ready.runtime_activation.pty_log_shadow = created->pty_log_shadow;
    ready.observer_handshake = created->observer->handshake();
    reply.trace_response = TraceResponseWire{std::move(ready)};
    serve_observer_on(*stream, std::move(*created->observer), reply, shared.observer_streams);
    return std::nullopt;
  }
  if (request.initial_trace_observer) {
    TraceResponseWire::SessionCreatedObserverUnavailable unavailable;
    unavailable.runtime_activation.trace_capture = created->activation_receipt;
    unavailable.runtime_activation.pty_log_shadow = created->pty_log_shadow;
    unavailable.reason_code =
        created->observer_unavailable_reason.value_or("initial trace observer unavailable");
    reply.trace_response = TraceResponseWire{std::move(unavailable)};
    (void)stream->write_response_line(reply);
    return std::nullopt;
  }
  if (created->pty_log_shadow) {
    reply.trace_response = TraceResponseWire{
        SessionRuntimeActivationReceiptWire{created->activation_receipt, created->pty_log_shadow}};
  } else if (created->activation_receipt) {
    reply.trace_response = TraceResponseWire{*created->activation_receipt};
  }
  return reply;
}

DaemonResponse handle_list(DaemonShared& shared) {
  auto reg = shared.registry.lock();
  const std::uint64_t now = unix_time_ms();
  std::string text = "[";
  bool first = true;
  for (auto& [id, session] : reg.sessions) {
    if (!first) text.push_back(',');
    first = false;
    encode_session_list_entry(snapshot_session_entry(id, *session, now), text);
  }
  text.push_back(']');
  debug_line(fmt::format("📋 Active sessions: {} (detailed)", reg.sessions.size()));
  return success_message(std::move(text));
}

DaemonResponse handle_resize(const ResizeSessionRequest& request, DaemonShared& shared) {
  const std::uint16_t cols = std::max<std::uint16_t>(request.cols, 1);
  const std::uint16_t rows = std::max<std::uint16_t>(request.rows, 1);
  auto reg = shared.registry.lock();
  auto it = reg.sessions.find(request.session_id);
  if (it == reg.sessions.end()) {
    log_line(fmt::format("❌ Session not found: {}", request.session_id));
    return error_response(fmt::format("Session not found: {}", request.session_id));
  }
  PtySession& session = *it->second;
  quorin_pty::PtyGeometry geometry{rows, cols, request.pixel_width.value_or(0),
                                   request.pixel_height.value_or(0)};
  if (auto resized = session.master->resize(geometry); !resized) {
    log_line(fmt::format("❌ Failed to resize session: {}", resized.error().message()));
    publish_resize_fact(session, cols, rows, false);
    return error_response(fmt::format("Resize failed: {}", resized.error().message()));
  }
  { std::lock_guard<std::mutex> barrier(*session.quorin_writer); }
  session.rows = rows;
  session.cols = cols;
  publish_resize_fact(session, cols, rows, true);
  if (cols == request.cols && rows == request.rows) {
    debug_line(fmt::format("📐 Resized session {} to {}x{}", request.session_id, cols, rows));
  } else {
    debug_line(fmt::format("📐 Resized session {} to {}x{} (requested: {}x{}, enforced minimum)",
                           request.session_id, cols, rows, request.cols, request.rows));
  }
  DaemonResponse reply;
  reply.success = true;
  return reply;
}

DaemonResponse handle_status(DaemonShared& shared) {
  { auto reg = shared.registry.lock(); }
  DaemonResponse reply;
  reply.success = true;
  reply.protocol_version = kProtocolVersion;
  reply.exact_response = ExactOperationResponse{};
  reply.exact_response->capabilities =
      std::vector<std::string>(kDaemonCapabilities.begin(), kDaemonCapabilities.end());
  return reply;
}

void handle_subscribe(DaemonShared& shared, const std::shared_ptr<ControlConnection>& stream) {
  debug_line("[Notification] Client subscribed for push notifications");
  shared.hub.register_client(stream);
  stream->mark_subscribed();
  (void)stream->write_response_line(success_message("Subscribed to session events"));
}

}  // namespace

bool ControlConnection::send_line(std::string_view line) {
  return connection_->write_all(line).has_value();
}

void ControlConnection::abort() {
  connection_->shutdown();
}

bool ControlConnection::write_response_line(const DaemonResponse& response) {
  std::string line = serialize_response(response);
  line.push_back('\n');
  return connection_->write_all(line).has_value();
}

std::string serialize_response(const DaemonResponse& response) {
  std::string out;
  out.reserve(128);
  encode_daemon_response(response, out);
  return out;
}

std::expected<DaemonRequest, std::string> parse_request_line(std::string_view line) {
  auto decoded = decode_daemon_request(line);
  if (!decoded) return std::unexpected(decoded.error().display());
  return std::move(*decoded);
}

std::optional<DaemonResponse> handle_request(std::string_view line, DaemonShared& shared,
                                             const std::shared_ptr<ControlConnection>& stream) {
  auto request = parse_request_line(json::trim_white_space(line));
  if (!request) {
    log_line(fmt::format("❌ Parse error: {}", request.error()));
    return error_response(fmt::format("Invalid command: {}", request.error()));
  }
  return std::visit(
      Overloaded{
          [&](const CreateSessionRequest& r) { return handle_create(r, shared, stream); },
          [&](const AttributedWriteRequest& r) -> std::optional<DaemonResponse> {
            return handle_attributed_write(r, shared.registry);
          },
          [&](const ObserveTraceRequest& r) -> std::optional<DaemonResponse> {
            handle_observe_trace(r, shared.registry, shared.observer_streams, stream);
            return std::nullopt;
          },
          [&](const CommitObservationBundleRequest& r) -> std::optional<DaemonResponse> {
            return handle_commit_observation_bundle(r, shared.registry);
          },
          [&](const RemoveSessionRequest& r) -> std::optional<DaemonResponse> {
            return handle_remove_session(r, shared.registry, shared.hub);
          },
          [&](const ListSessionsRequest&) -> std::optional<DaemonResponse> { return handle_list(shared); },
          [&](const ResizeSessionRequest& r) -> std::optional<DaemonResponse> {
            return handle_resize(r, shared);
          },
          [&](const StatusRequest&) -> std::optional<DaemonResponse> { return handle_status(shared); },
          [&](const WriterStateRequest& r) -> std::optional<DaemonResponse> {
            return handle_writer_state(r, shared.registry);
          },
          [&](const AcquireWriterRequest& r) -> std::optional<DaemonResponse> {
            return handle_acquire_writer(r, shared.registry);
          },
          [&](const AdoptWriterAuthorityRequest& r) -> std::optional<DaemonResponse> {
            return handle_adopt_writer(r, shared.registry);
          },
          [&](const RenewWriterRequest& r) -> std::optional<DaemonResponse> {
            return handle_renew_writer(r, shared.registry);
          },
          [&](const ReleaseWriterRequest& r) -> std::optional<DaemonResponse> {
            return handle_release_writer(r, shared.registry);
          },
          [&](const TransferWriterRequest& r) -> std::optional<DaemonResponse> {
            return handle_transfer_writer(r, shared.registry);
          },
          [&](const ExactOperationRequest& r) -> std::optional<DaemonResponse> {
            return handle_exact_operation(r, shared.registry, shared.hub, action_receipts());
          },
          [&](const SubscribeRequest&) -> std::optional<DaemonResponse> {
            handle_subscribe(shared, stream);
            return std::nullopt;
          },
          [&](const ShutdownRequest&) -> std::optional<DaemonResponse> {
            debug_line("🛑 Shutdown command received");
            shared.shutdown.store(true);
            return success_message("Shutdown initiated");
          },
      },
      request->body);
}

}  // namespace vorlane::pty
