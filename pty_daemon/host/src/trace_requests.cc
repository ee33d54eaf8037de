#include "pty_host/trace_requests.h"

#include "pty_host/writer_requests.h"
#include "pty_trace/capture.h"

namespace vorlane::pty {
namespace {

class ControlObserverStream final : public ObserverStream {
 public:
  explicit ControlObserverStream(ControlConnection& connection) : connection_(connection) {}
  bool write_reply(const DaemonResponse& reply) override { return connection_.write_response_line(reply); }
  bool write_frame(const std::vector<std::uint8_t>& frame) override {
    return connection_.connection()
        .write_all(std::as_bytes(std::span(frame.data(), frame.size())))
        .has_value();
  }

 private:
  ControlConnection& connection_;
};

}  // namespace

void serve_observer_on(ControlConnection& connection, ObserverAttachment attachment,
                       const DaemonResponse& reply) {
  ControlObserverStream stream(connection);
  serve_trace_observer(std::move(attachment), stream, reply);
}

void handle_observe_trace(const ObserveTraceRequest& request, SessionRegistry& registry,
                          const std::shared_ptr<ControlConnection>& stream) {
  std::shared_ptr<SessionTraceState> hub;
  std::string boot_id;
  std::uint64_t generation = 0;
  {
    auto reg = registry.lock();
    auto it = reg.sessions.find(request.session_id);
    if (it == reg.sessions.end()) {
      (void)stream->write_response_line(error_response("PTY session not found"));
      return;
    }
    if (!it->second->trace_hub) {
      (void)stream->write_response_line(error_response("terminal trace capture is disabled"));
      return;
    }
    hub = it->second->trace_hub;
    boot_id = it->second->daemon_boot_id;
    generation = it->second->session_generation;
  }
  auto attached =
      attach_trace_observer(hub, request.session_id, boot_id, generation, request.from_event_sequence, false);
  if (!attached) {
    (void)stream->write_response_line(error_response(attached.error()));
    return;
  }
  DaemonResponse reply;
  reply.success = true;
  const TraceObserverAttachmentWire& handshake = attached->handshake();
  reply.trace_response = TraceResponseWire{TraceObserverHandshakeWire{
      handshake.trace_id, handshake.frame_version, handshake.attachment_event_sequence}};
  serve_observer_on(*stream, std::move(*attached), reply);
}

void publish_resize_fact(PtySession& session, std::uint16_t cols, std::uint16_t rows, bool applied) {
  if (!session.trace_hub) return;
  const SessionTraceIdentity identity{session.id, session.daemon_boot_id, session.session_generation};
  trace::ResizeResult result;
  if (applied) {
    result.value = trace::ResizeResult::Applied{cols, rows};
  } else {
    result.value = trace::ResizeResult::Failed{"adapter-resize-failed"};
  }
  auto body = build_resize_body(cols, rows, std::move(result));
  if (!body) return;
  const ControlFactFrame frame =
      applied ? ControlFactFrame{TraceObserverFrameKind::kStatus, "resize-applied", false}
              : ControlFactFrame{TraceObserverFrameKind::kFailure, "resize-failed", true};
  (void)publish_control_fact(*session.trace_hub, identity, std::move(*body), false, false, frame);
}

}  // namespace vorlane::pty
