// The end of a session's trace: no attributed write is admitted any more; the commits of those in flight
// (waited for up to 2.5 s); the exit fact, whose frame is the observers' last; the seal (the runtime gets
// 2 s); and the release of every observer. Failures are logged ("⚠️
// Terminal trace finalization failed for {session}: {error}"), never returned; the session's end goes on.
//
// At the daemon's shutdown every session's trace is finalised at once, all within 3 s: what was admitted
// is committed and the trace sealed with the session's exit. A trace that cannot be finished in time is
// left as a crash leaves it (unsealed; its lease lapses), and the log says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pty_trace/capture.h"
#include "pty_trace/observers.h"
#include "pty_trace/runtime.h"
#include "terminal_trace_contract/records.h"

namespace vorlane::pty {

inline constexpr auto kShutdownTraceLimit = std::chrono::seconds(3);
// How long the end of a session waits for attributed writes in flight to commit their actions before it
// seals the trace: past an attributed write's own limit on the terminal (2 s).
inline constexpr auto kWritesInFlightWait = std::chrono::milliseconds(2500);

// Waits up to `writes_wait` for attributed writes in flight, then gives the seal `limit`.
void finalize_session_trace(const std::shared_ptr<SessionTraceState>& state,
                            const SessionTraceIdentity& session, trace::ProcessExit exit,
                            std::chrono::milliseconds limit = kTraceCommandLimit,
                            std::chrono::milliseconds writes_wait = kWritesInFlightWait);

// A session whose trace ends with the daemon.
struct SessionTraceEnd {
  std::shared_ptr<SessionTraceState> state;
  std::string session_id;
  std::string daemon_boot_id;
  std::uint64_t session_generation = 0;
  trace::ProcessExit exit;
};

// Finalises the traces in parallel (a thread each) within `limit` in all.
void finalize_session_traces(std::vector<SessionTraceEnd> ends,
                             std::chrono::milliseconds limit = kShutdownTraceLimit);

}  // namespace vorlane::pty
