// The end of a session's trace: the exit fact, the seal (the runtime gets 2 s), and the release of every
// observer. Failures are logged ("⚠️ Terminal trace finalization failed for {session}: {error}"), never
// returned; the session's end goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pty_trace/capture.h"
#include "pty_trace/observers.h"
#include "terminal_trace_contract/records.h"

namespace vorlane::pty {

void finalize_session_trace(const std::shared_ptr<SessionTraceState>& state,
                            const SessionTraceIdentity& session, trace::ProcessExit exit);

}  // namespace vorlane::pty
