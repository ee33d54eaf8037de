// How a live session feeds its trace: every output chunk (capture_output_chunk, from the output thread)
// and every control fact (publish_control_fact: spawn, resize, end of output, read failure, exit). Both
// hold the session trace lock across admission and the observer frame, so observers see frames in the
// order their sequences were reserved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pty_log/trigger.h"
#include "pty_protocol/observer_frame.h"
#include "pty_trace/observers.h"
#include "terminal_trace_contract/records.h"
#include "terminal_trace_records/record_error.h"

namespace vorlane::pty {

inline constexpr std::size_t kMaxCapturedChunkBytes = 1048576;
inline constexpr std::string_view kUnavailableTraceRef = "trace://unavailable";

struct SessionTraceIdentity {
  std::string_view session_id;
  std::string_view daemon_boot_id;
  std::uint64_t session_generation = 0;
};

// True when the session has a trace whose runtime is still active (its output is then read even
// without a client).
bool trace_capture_active(const std::shared_ptr<SessionTraceState>& state);

// The failure of the session's required trace once it can no longer record (input is then refused from
// every writer); nothing while it records, and for a best-effort trace or none.
std::optional<std::string> required_trace_failure(const std::shared_ptr<SessionTraceState>& state);

// Has the observers told as soon as the trace fails, whatever found the failure (output, a command, the
// heartbeat): the worker's fault listener sends the failure frame once.
void announce_trace_faults(const std::shared_ptr<SessionTraceState>& state,
                           const SessionTraceIdentity& session);

// Never fails towards the session: problems become observer frames of kind 2 or 7, or nothing.
pty_log::PtyLogTrigger capture_output_chunk(SessionTraceState& state, const SessionTraceIdentity& session,
                                            std::shared_ptr<const std::string> chunk);

struct ControlFactError {
  std::string message;
  bool required = false;
};

struct ControlFactFrame {
  TraceObserverFrameKind kind = TraceObserverFrameKind::kStatus;
  std::string_view status_code;  // empty: none
  bool discontinuity = false;
};

// The admitted sequence; nothing when the session has no trace (or a best-effort one that stopped).
std::expected<std::optional<std::uint64_t>, ControlFactError> publish_control_fact(
    SessionTraceState& state, const SessionTraceIdentity& session, trace::TerminalEventBody body,
    bool attributed, bool emergency, const ControlFactFrame& frame);

trace::RecordResult<trace::TerminalEventBody> make_action_id(std::string_view action_id);
trace::RecordResult<trace::TerminalEventBody> make_error_code(std::string_view code);
trace::RecordResult<trace::TerminalEventBody> build_resize_body(std::uint16_t cols, std::uint16_t rows,
                                                                trace::ResizeResult result);
trace::RecordResult<trace::TerminalEventBody> build_lifecycle_body(trace::LifecyclePhase phase,
                                                                   std::optional<trace::ProcessExit> exit);

// The code, unless it is absent, "clean-exit" or "clean-eof".
std::optional<std::string> non_clean_end_code(const std::optional<std::string>& end_code);

// A frame carrying the session's identity and the trace id of the runtime's status (or
// "trace://unavailable").
TraceObserverFrame session_frame(const SessionTraceIdentity& session,
                                 const std::optional<std::string>& trace_id, TraceObserverFrameKind kind);

}  // namespace vorlane::pty
