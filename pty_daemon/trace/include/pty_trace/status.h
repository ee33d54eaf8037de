// A snapshot of one session's trace runtime, as the session list, the creation receipt, capture and
// observer attachment read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pty_protocol/trace_capture.h"
#include "pty_trace/failure.h"
#include "terminal_trace_producer/config.h"
#include "terminal_trace_producer/ingress.h"

namespace vorlane::pty {

struct TraceRuntimeStatus {
  std::optional<std::uint64_t> last_heartbeat_wall_ms;
  std::optional<std::string> trace_id;  // "trace://pty-daemon/..."
  std::optional<TraceRuntimeFailure> failure;
  std::uint64_t next_event_sequence = 0;
  std::uint64_t committed_end = 0;  // exclusive end of the committed horizon, as the worker last saw it
  std::optional<bool> required;     // absent without capture
  PtyLogShadowMode pty_log_mode = PtyLogShadowMode::off;
  TraceRuntimeState state = TraceRuntimeState::disabled;
  std::optional<trace::ProducerState> producer_state;  // absent for an inactive runtime

  bool active() const { return state == TraceRuntimeState::active; }
};

}  // namespace vorlane::pty
