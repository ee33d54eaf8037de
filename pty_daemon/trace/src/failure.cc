#include "pty_trace/failure.h"

#include <array>

#include <fmt/format.h>

namespace vorlane::pty {

std::string_view trace_failure_stage_name(TraceFailureStage stage) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "Configuration", "PathResolution", "StoreOpen",    "WorkerSpawn",     "ProducerIngress",
      "StorePump",     "Heartbeat",      "Finalization", "FactPersistence", "WorkerControl"};
  return kNames[static_cast<std::size_t>(stage)];
}

std::string_view trace_effect_name(TraceEffect effect) {
  return effect == TraceEffect::NoTraceEffect ? "NoTraceEffect" : "TraceEffectMayHaveOccurred";
}

std::string TraceRuntimeFailure::display() const {
  return fmt::format("terminal trace {} failure (effect={}): {}", trace_failure_stage_name(stage),
                     trace_effect_name(effect), message);
}

std::string_view trace_runtime_state_name(TraceRuntimeState state) {
  static constexpr std::array<std::string_view, 6> kNames = {"disabled", "active", "degraded",
                                                             "fatal",    "sealed", "abandoned"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string TraceStartError::display() const {
  return fmt::format("required terminal trace could not start: {}", failure.display());
}

TraceCommitError TraceCommitError::timed_out(std::chrono::milliseconds limit) {
  const auto ms = limit.count() < 0 ? 0 : static_cast<std::uint64_t>(limit.count());
  return TraceCommitError{TimedOut{ms}};
}

std::string TraceCommitError::display() const {
  if (const auto* w = std::get_if<WorkerUnavailable>(&value))
    return fmt::format("terminal trace worker is unavailable: {}", w->failure.display());
  if (const auto* t = std::get_if<TimedOut>(&value))
    return fmt::format("terminal trace worker did not respond within {}ms", t->waited_ms);
  if (const auto* a = std::get_if<ActionRejected>(&value))
    return fmt::format("terminal input action was rejected: {}", a->text);
  return fmt::format("terminal observation bundle was rejected: {}", std::get<Rejected>(value).text);
}

}  // namespace vorlane::pty
