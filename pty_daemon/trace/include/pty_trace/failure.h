// The one error record of a session's trace runtime, the runtime's states, and the errors its callers
// see (a required capture that could not start; a command the worker did not carry out).
//
// Display texts:
//   TraceRuntimeFailure  "terminal trace {stage} failure (effect={effect}): {message}"
//   TraceStartError      "required terminal trace could not start: {failure}"
//   TraceCommitError     WorkerUnavailable "terminal trace worker is unavailable: {failure}"
//                        TimedOut          "terminal trace worker did not respond within {ms}ms"
//                        Rejected          "terminal observation bundle was rejected: {text}"
//                        ActionRejected    "terminal input action was rejected: {text}"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vorlane::pty {

enum class TraceFailureStage : std::uint8_t {
  Configuration,
  PathResolution,
  StoreOpen,
  WorkerSpawn,
  ProducerIngress,
  StorePump,
  Heartbeat,
  Finalization,
  FactPersistence,
  WorkerControl,
};
std::string_view trace_failure_stage_name(TraceFailureStage stage);

// Whether a write may have reached the store before the failure.
enum class TraceEffect : std::uint8_t { NoTraceEffect, TraceEffectMayHaveOccurred };
std::string_view trace_effect_name(TraceEffect effect);

struct TraceRuntimeFailure {
  std::string message;
  TraceEffect effect = TraceEffect::NoTraceEffect;
  TraceFailureStage stage = TraceFailureStage::Configuration;

  std::string display() const;
  friend bool operator==(const TraceRuntimeFailure&, const TraceRuntimeFailure&) = default;
};

// The value shown to clients: "disabled", "active", "degraded", "fatal", "sealed", "abandoned".
enum class TraceRuntimeState : std::uint8_t { disabled, active, degraded, fatal, sealed, abandoned };
std::string_view trace_runtime_state_name(TraceRuntimeState state);

struct TraceStartError {
  TraceRuntimeFailure failure;
  std::string display() const;
};

struct TraceCommitError {
  struct WorkerUnavailable {
    TraceRuntimeFailure failure;
  };
  struct TimedOut {
    std::uint64_t waited_ms = 0;
  };
  struct Rejected {
    std::string text;
  };
  // The store refused to record an input action (its id is held by another request, say); the trace
  // goes on.
  struct ActionRejected {
    std::string text;
  };
  std::variant<WorkerUnavailable, TimedOut, Rejected, ActionRejected> value;

  static TraceCommitError timed_out(std::chrono::milliseconds limit);
  std::string display() const;
};

}  // namespace vorlane::pty
