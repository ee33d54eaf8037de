#include "pty_trace/finalize.h"

#include <chrono>

#include <fmt/format.h>

#include "pty_trace/runtime.h"
#include "pty_trace/trace_clock.h"

namespace vorlane::pty {

void finalize_session_trace(const std::shared_ptr<SessionTraceState>& state,
                            const SessionTraceIdentity& session, trace::ProcessExit exit) {
  if (!state) return;
  if (auto body = build_lifecycle_body(trace::LifecyclePhase::exited, exit)) {
    (void)publish_control_fact(*state, session, std::move(*body), false, true,
                               ControlFactFrame{TraceObserverFrameKind::kExit, "exited", false});
  }
  std::lock_guard<std::mutex> lock(state->mu);
  std::shared_ptr<TraceRuntime> runtime = std::move(state->runtime);
  state->runtime.reset();
  if (runtime) {
    const std::uint64_t now = unix_wall_ms(std::chrono::system_clock::now());
    auto outcome = runtime->finalize(std::move(exit), now, kTraceCommandLimit);
    if (!outcome) {
      std::string line = fmt::format("⚠️ Terminal trace finalization failed for {}: {}\n",
                                     session.session_id, outcome.error().display());
      std::fputs(line.c_str(), stderr);
    }
  }
  state->observers.clear();
  runtime.reset();
}

}  // namespace vorlane::pty
