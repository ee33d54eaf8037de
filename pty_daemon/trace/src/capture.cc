#include "pty_trace/capture.h"

#include <limits>

#include "pty_trace/runtime.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::pty {
namespace {

using Kind = TraceObserverFrameKind;

// Failure frames carry this fixed code; the failure's own text stays in the runtime's status.
constexpr std::string_view kRuntimeFailedCode = "trace-runtime-failed";
constexpr std::string_view kSourceExhaustedCode = "source-sequence-exhausted";

pty_log::PtyLogTrigger empty_trigger() {
  pty_log::PtyLogTrigger trigger;
  trigger.discontinuity = true;
  return trigger;
}

trace::SequenceRange one(std::uint64_t n) {
  const std::uint64_t end = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  return trace::SequenceRange{n, end};
}

// The first capture or publication that finds a once-active trace failed tells the observers, once.
void announce_failure_once(SessionTraceState& state, const SessionTraceIdentity& session,
                           const TraceRuntimeStatus& status) {
  if (state.failure_announced || !status.trace_id) return;
  if (status.state != TraceRuntimeState::degraded && status.state != TraceRuntimeState::fatal) return;
  state.failure_announced = true;
  TraceObserverFrame frame = session_frame(session, status.trace_id, Kind::kFailure);
  frame.status_code = std::string(kRuntimeFailedCode);
  frame.discontinuity = true;
  broadcast_observer_frame(state, std::move(frame));
}

}  // namespace

TraceObserverFrame session_frame(const SessionTraceIdentity& session,
                                 const std::optional<std::string>& trace_id, TraceObserverFrameKind kind) {
  TraceObserverFrame frame;
  frame.trace_id = trace_id ? *trace_id : std::string(kUnavailableTraceRef);
  frame.daemon_boot_id = std::string(session.daemon_boot_id);
  frame.session_id = std::string(session.session_id);
  frame.session_generation = session.session_generation;
  frame.kind = kind;
  return frame;
}

void announce_trace_faults(const std::shared_ptr<SessionTraceState>& state,
                           const SessionTraceIdentity& session) {
  std::shared_ptr<TraceRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    runtime = state->runtime;
  }
  if (!runtime) return;
  runtime->set_fault_listener(
      [weak = std::weak_ptr<SessionTraceState>(state), id = std::string(session.session_id),
       boot = std::string(session.daemon_boot_id), generation = session.session_generation] {
        auto held = weak.lock();
        if (!held) return;
        std::lock_guard<std::mutex> lock(held->mu);
        if (!held->runtime) return;
        announce_failure_once(*held, SessionTraceIdentity{id, boot, generation}, held->runtime->status());
      });
}

bool trace_capture_active(const std::shared_ptr<SessionTraceState>& state) {
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->mu);
  return state->runtime && state->runtime->status().active();
}

std::optional<std::string> required_trace_failure(const std::shared_ptr<SessionTraceState>& state) {
  if (!state) return std::nullopt;
  std::lock_guard<std::mutex> lock(state->mu);
  if (!state->runtime) return std::nullopt;
  const TraceRuntimeStatus status = state->runtime->status();
  if (status.active() || !status.required.value_or(false) || !status.failure) return std::nullopt;
  return status.failure->message;
}

pty_log::PtyLogTrigger capture_output_chunk(SessionTraceState& state, const SessionTraceIdentity& session,
                                            std::shared_ptr<const std::string> chunk) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (!state.runtime) return empty_trigger();
  const TraceRuntimeStatus status = state.runtime->status();
  if (!status.active()) {
    announce_failure_once(state, session, status);
    return empty_trigger();
  }
  const std::uint64_t s = state.source_chunk_counter;
  if (s == std::numeric_limits<std::uint64_t>::max()) {
    TraceObserverFrame frame = session_frame(session, status.trace_id, Kind::kFailure);
    frame.status_code = std::string(kSourceExhaustedCode);
    frame.discontinuity = true;
    broadcast_observer_frame(state, std::move(frame));
    return empty_trigger();
  }
  state.source_chunk_counter = s + 1;
  if (chunk->size() > kMaxCapturedChunkBytes) return empty_trigger();

  const std::uint64_t wall = state.clock->wall_ms();
  const std::uint64_t mono = state.clock->monotonic_ms();
  if (wall == 0) return empty_trigger();
  const SubmitOutcome outcome = state.runtime->submit_presentation(
      trace::Presentation{chunk, s, trace::StreamSemantics::conpty_utf8_vt_presentation}, wall, mono);

  pty_log::PtyLogTrigger trigger = empty_trigger();
  TraceObserverFrame frame = session_frame(session, status.trace_id, Kind::kFailure);
  frame.source_range = one(s);
  switch (outcome.kind) {
    case SubmitOutcome::Kind::kDisabled:
      return trigger;
    case SubmitOutcome::Kind::kFailed:
      frame.status_code = std::string(kRuntimeFailedCode);
      frame.discontinuity = true;
      state.failure_announced = true;
      break;
    case SubmitOutcome::Kind::kAdmitted:
    case SubmitOutcome::Kind::kAdmittedWakeLost: {
      const std::uint64_t n = outcome.admission->sequence;
      trigger.trigger_source_sequence = s;
      trigger.trigger_event_sequence = n;
      trigger.trace_id = status.trace_id;
      frame.event_range = one(n);
      if (outcome.kind == SubmitOutcome::Kind::kAdmittedWakeLost) {
        frame.status_code = std::string(kRuntimeFailedCode);
        frame.discontinuity = true;
        state.failure_announced = true;
      } else if (outcome.admission->dropped) {
        frame.kind = Kind::kGap;
        frame.status_code = outcome.admission->reason ? trace::drop_reason_name(*outcome.admission->reason)
                                                      : std::string("trace control fact was dropped");
        frame.discontinuity = true;
      } else {
        frame.kind = Kind::kOutput;
        trigger.discontinuity = false;
        // The bytes are copied into the frame only for observers; the trace keeps metadata alone.
        if (!state.observers.empty()) frame.payload.assign(chunk->begin(), chunk->end());
      }
      break;
    }
  }
  broadcast_observer_frame(state, std::move(frame));
  return trigger;
}

std::expected<std::optional<std::uint64_t>, ControlFactError> publish_control_fact(
    SessionTraceState& state, const SessionTraceIdentity& session, trace::TerminalEventBody body,
    bool attributed, bool emergency, const ControlFactFrame& caller) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (!state.runtime) return std::nullopt;
  const TraceRuntimeStatus status = state.runtime->status();
  const bool required = status.required.value_or(false);
  if (!status.active()) {
    announce_failure_once(state, session, status);
    if (!required) return std::nullopt;
    return std::unexpected(ControlFactError{
        status.failure ? status.failure->message : std::string("required trace is not active"), true});
  }
  const std::uint64_t wall = state.clock->wall_ms();
  const std::uint64_t mono = state.clock->monotonic_ms();
  if (wall == 0) {
    return std::unexpected(ControlFactError{
        trace::TraceRecordError(trace::TraceRecordError::Zero{"record_time.wall_ms"}).message(), required});
  }
  const SubmitOutcome outcome =
      state.runtime->submit_control_fact(std::move(body), attributed, emergency, wall, mono);
  switch (outcome.kind) {
    case SubmitOutcome::Kind::kDisabled:
      return std::nullopt;
    case SubmitOutcome::Kind::kFailed:
      return std::unexpected(ControlFactError{outcome.failure->message, required});
    case SubmitOutcome::Kind::kAdmitted:
    case SubmitOutcome::Kind::kAdmittedWakeLost:
      break;
  }
  const std::uint64_t n = outcome.admission->sequence;
  TraceObserverFrame frame = session_frame(session, status.trace_id, caller.kind);
  frame.event_range = one(n);
  if (outcome.kind == SubmitOutcome::Kind::kAdmittedWakeLost) {
    frame.kind = Kind::kFailure;
    frame.status_code = std::string(kRuntimeFailedCode);
    frame.discontinuity = true;
    state.failure_announced = true;
    broadcast_observer_frame(state, std::move(frame));
    return std::unexpected(ControlFactError{outcome.failure->message, required});
  }
  if (outcome.admission->dropped) {
    const std::string reason = outcome.admission->reason ? trace::drop_reason_name(*outcome.admission->reason)
                                                         : std::string("trace control fact was dropped");
    frame.kind = Kind::kGap;
    frame.status_code = reason;
    frame.discontinuity = true;
    broadcast_observer_frame(state, std::move(frame));
    return std::unexpected(ControlFactError{reason, required});
  }
  if (!caller.status_code.empty()) frame.status_code = std::string(caller.status_code);
  frame.discontinuity = caller.discontinuity;
  broadcast_observer_frame(state, std::move(frame));
  return n;
}

trace::RecordResult<trace::TerminalEventBody> make_action_id(std::string_view action_id) {
  if (auto checked = trace::check_prefixed_field("action_id", action_id, "action://", 2048); !checked)
    return std::unexpected(checked.error());
  return trace::TerminalEventBody{trace::TerminalEventBody::InputAction{std::string(action_id)}};
}

trace::RecordResult<trace::TerminalEventBody> make_error_code(std::string_view code) {
  if (auto checked = trace::check_short_text("error.code", code); !checked)
    return std::unexpected(checked.error());
  return trace::TerminalEventBody{trace::TerminalEventBody::Error{std::string(code)}};
}

trace::RecordResult<trace::TerminalEventBody> build_resize_body(std::uint16_t cols, std::uint16_t rows,
                                                                trace::ResizeResult result) {
  using Error = trace::TraceRecordError;
  if (cols == 0 || rows == 0) return std::unexpected(Error(Error::Zero{"control.resize.requested"}));
  if (const auto* applied = std::get_if<trace::ResizeResult::Applied>(&result.value)) {
    if (applied->cols == 0 || applied->rows == 0)
      return std::unexpected(Error(Error::Zero{"control.resize.applied"}));
  } else if (const auto* failed = std::get_if<trace::ResizeResult::Failed>(&result.value)) {
    if (auto checked = trace::check_short_text("resize.code", failed->code); !checked)
      return std::unexpected(checked.error());
  }
  return trace::TerminalEventBody{trace::TerminalEventBody::Resize{cols, rows, std::move(result)}};
}

trace::RecordResult<trace::TerminalEventBody> build_lifecycle_body(trace::LifecyclePhase phase,
                                                                   std::optional<trace::ProcessExit> exit) {
  using Error = trace::TraceRecordError;
  constexpr std::string_view kField = "control.lifecycle.process_exit";
  const bool terminal = phase == trace::LifecyclePhase::exited || phase == trace::LifecyclePhase::lost;
  if (!exit) {
    if (terminal)
      return std::unexpected(Error(Error::Invalid{kField, "terminal-phase-requires-matching-exit-result"}));
  } else {
    if (!terminal)
      return std::unexpected(Error(Error::Invalid{kField, "non-terminal-phase-cannot-carry-exit-result"}));
    const bool lost = exit->disposition == trace::ExitDisposition::lost;
    if ((phase == trace::LifecyclePhase::exited) == lost)
      return std::unexpected(Error(Error::Invalid{kField, "terminal-phase-requires-matching-exit-result"}));
    if (auto checked = trace::validate_process_exit(*exit); !checked)
      return std::unexpected(Error(checked.error()));
  }
  return trace::TerminalEventBody{trace::TerminalEventBody::Lifecycle{phase, std::move(exit)}};
}

std::optional<std::string> non_clean_end_code(const std::optional<std::string>& end_code) {
  if (!end_code || *end_code == "clean-exit" || *end_code == "clean-eof") return std::nullopt;
  return end_code;
}

}  // namespace vorlane::pty
