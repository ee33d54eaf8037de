#include "pty_host/session_trace.h"

#include <fmt/format.h>

#include "pty_host/log.h"
#include "pty_trace/finalize.h"
#include "pty_trace/identity.h"
#include "pty_trace/process_exit.h"
#include "pty_trace/runtime.h"

namespace vorlane::pty {
namespace {

constexpr std::string_view kTraceUnavailableReason = "terminal trace is unavailable";

TraceActivationState receipt_state(TraceRuntimeState state) {
  switch (state) {
    case TraceRuntimeState::disabled:
      return TraceActivationState::disabled;
    case TraceRuntimeState::active:
      return TraceActivationState::active;
    case TraceRuntimeState::degraded:
      return TraceActivationState::degraded;
    default:
      return TraceActivationState::rejected;
  }
}

}  // namespace

std::expected<SessionTraceStart, std::string> start_session_trace(const CreateSessionRequest& request,
                                                                  const SessionTraceIdentity& session) {
  SessionTraceStart start;
  const bool required =
      request.trace_capture && request.trace_capture->failure_policy == TraceFailurePolicy::required;
  if (request.trace_capture) {
    if (auto invalid = validate_trace_capture_request(*request.trace_capture)) {
      if (required) return std::unexpected(invalid->text());
      start.activation_receipt =
          TraceActivationReceiptWire{TraceActivationState::degraded, std::nullopt, invalid->text()};
    } else {
      auto clock = make_clock_epoch_ref(daemon_clock_epoch_ref(session.daemon_boot_id));
      if (!clock) return std::unexpected(clock.error().message());
      const std::string session_id(session.session_id);
      const std::string boot_id(session.daemon_boot_id);
      TraceRuntimeConfig config =
          session_trace_config(*request.trace_capture, session_id, boot_id, session.session_generation,
                               unix_wall_ms(std::chrono::system_clock::now()));
      auto runtime =
          activate_session_trace(std::move(config), request.pty_log_shadow.value_or(PtyLogShadowMode::off),
                                 default_trace_store_path(), *clock);
      if (!runtime) return std::unexpected(runtime.error().display());
      const TraceRuntimeStatus status = (*runtime)->status();
      start.activation_receipt = TraceActivationReceiptWire{
          receipt_state(status.state), status.trace_id,
          status.failure ? std::optional<std::string>(status.failure->display()) : std::nullopt};
      start.hub = std::make_shared<SessionTraceState>(std::move(*runtime), std::move(*clock));
      announce_trace_faults(start.hub, session);
    }
  }
  if (request.initial_trace_observer) {
    if (start.hub) {
      auto attached = attach_trace_observer(start.hub, std::string(session.session_id),
                                            std::string(session.daemon_boot_id), session.session_generation,
                                            std::nullopt, true);
      if (attached) {
        start.observer.emplace(std::move(*attached));
      } else if (required) {
        return std::unexpected(fmt::format("required initial trace observer failed: {}", attached.error()));
      } else {
        start.observer_unavailable_reason = attached.error();
      }
    } else {
      if (required)
        return std::unexpected(std::string("required initial trace observer has no active trace"));
      start.observer_unavailable_reason = start.activation_receipt && start.activation_receipt->failure_code
                                              ? *start.activation_receipt->failure_code
                                              : std::string(kTraceUnavailableReason);
    }
  }
  return start;
}

std::optional<std::string> publish_spawned_fact(SessionTraceState& hub, const SessionTraceIdentity& session) {
  auto body = build_lifecycle_body(trace::LifecyclePhase::spawned, std::nullopt);
  if (!body) return body.error().message();
  auto published = publish_control_fact(hub, session, std::move(*body), false, false,
                                        ControlFactFrame{TraceObserverFrameKind::kStatus, "spawned", false});
  if (published) return std::nullopt;
  if (published.error().required)
    return fmt::format("required terminal trace failed after child spawn: {}", published.error().message);
  log_line(
      fmt::format("⚠️ Best-effort terminal trace spawn event failed: {}", published.error().message));
  return std::nullopt;
}

void end_session_traces_at_shutdown(const std::vector<SessionPtr>& sessions) {
  std::vector<SessionTraceEnd> ends;
  for (const SessionPtr& session : sessions) {
    if (!session || !session->trace_hub) continue;
    std::optional<quorin_pty::PtyExitStatus> status;
    if (auto polled = session->child->try_wait(); polled && *polled) status = **polled;
    ends.push_back(SessionTraceEnd{session->trace_hub, session->id, session->daemon_boot_id,
                                   session->session_generation,
                                   removal_process_exit(session->id, status, ForcedEnd::kShutdown)});
  }
  if (ends.empty()) return;
  log_line(fmt::format("🛑 Finalizing {} terminal trace(s) before shutdown", ends.size()));
  finalize_session_traces(std::move(ends));
}

StartupAbortGuard::~StartupAbortGuard() {
  if (!armed_ || !hub_) return;
  finalize_session_trace(hub_, SessionTraceIdentity{session_id_, boot_id_, generation_},
                         startup_abort_process_exit(session_id_));
}

void AttributedWriteReceipts::store(const std::string& action_id, Entry entry) {
  auto [it, inserted] = by_action.insert_or_assign(action_id, std::move(entry));
  if (inserted) order.push_back(action_id);
  while (order.size() > kCapacity) {
    by_action.erase(order.front());
    order.pop_front();
  }
}

}  // namespace vorlane::pty
