#include "pty_trace/finalize.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pty_trace/runtime.h"
#include "pty_trace/trace_clock.h"

namespace vorlane::pty {

void finalize_session_trace(const std::shared_ptr<SessionTraceState>& state,
                            const SessionTraceIdentity& session, trace::ProcessExit exit,
                            std::chrono::milliseconds limit, std::chrono::milliseconds writes_wait) {
  if (!state) return;
  {
    // Attributed writes whose input events were admitted commit their actions (and show their input
    // frames) before the exit is published.
    std::unique_lock<std::mutex> lock(state->mu);
    state->ending = true;
    state->writes_done.wait_for(lock, writes_wait, [&] { return state->writes_in_flight == 0; });
    state->input_frames_closed = true;
  }
  if (auto body = build_lifecycle_body(trace::LifecyclePhase::exited, exit)) {
    (void)publish_control_fact(*state, session, std::move(*body), false, true,
                               ControlFactFrame{TraceObserverFrameKind::kExit, "exited", false});
  }
  std::unique_lock<std::mutex> lock(state->mu);
  std::shared_ptr<TraceRuntime> runtime = std::move(state->runtime);
  state->runtime.reset();
  if (runtime) {
    const std::uint64_t now = unix_wall_ms(std::chrono::system_clock::now());
    auto outcome = runtime->finalize(std::move(exit), now, limit);
    if (!outcome) {
      std::string line = fmt::format("⚠️ Terminal trace finalization failed for {}: {}\n",
                                     session.session_id, outcome.error().display());
      std::fputs(line.c_str(), stderr);
    }
  }
  state->observers.clear();
  runtime.reset();
}

void finalize_session_traces(std::vector<SessionTraceEnd> ends, std::chrono::milliseconds limit) {
  // The slowest step after the runtime's own limit: dropping a worker that did not answer. Writes in
  // flight get a third of the rest.
  const auto rest = limit - std::min(limit / 4, std::chrono::milliseconds(kTraceShutdownWait));
  auto finish = [writes_wait = rest / 3, seal = rest - rest / 3](SessionTraceEnd& end) {
    finalize_session_trace(end.state,
                           SessionTraceIdentity{end.session_id, end.daemon_boot_id, end.session_generation},
                           std::move(end.exit), seal, writes_wait);
  };
  std::vector<std::thread> threads;
  threads.reserve(ends.size());
  for (SessionTraceEnd& end : ends) {
    if (!end.state) continue;
    try {
      threads.emplace_back([&finish, &end] { finish(end); });
    } catch (const std::system_error&) {
      finish(end);  // no thread to be had: this one is finished in line
    }
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace vorlane::pty
