// The trace worker: the one thread that owns a session's store session and the writer side of its
// producer. Woken by admissions it pumps the producer into the store; on its heartbeat interval it
// renews the producer lease; on command it stores actions, relations and observation bundles, and at
// the end drains, ledgers and seals the trace.
#pragma once

#include <filesystem>
#include <memory>

#include "pty_trace/config.h"
#include "pty_trace/runtime.h"
#include "pty_trace/worker_store.h"

namespace vorlane::pty {

// Starts the worker on an opened store session (tests hand in their own store).
std::expected<std::shared_ptr<TraceRuntime>, TraceRuntimeFailure> start_trace_worker_on(
    PreparedTraceRuntime prepared, std::unique_ptr<TraceWorkerStore> store,
    std::shared_ptr<const trace::TraceClock> clock, PtyLogShadowMode pty_log_mode);

// Opens the store session at `path`, then starts the worker.
std::expected<std::shared_ptr<TraceRuntime>, TraceRuntimeFailure> start_trace_worker(
    PreparedTraceRuntime prepared, const std::filesystem::path& path,
    std::shared_ptr<const trace::TraceClock> clock, PtyLogShadowMode pty_log_mode);

}  // namespace vorlane::pty
