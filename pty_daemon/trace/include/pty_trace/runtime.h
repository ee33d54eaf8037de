// A session's trace runtime: the handle through which the session's threads feed its trace.
//
// Three forms: Disabled (no capture), Unavailable (a best-effort capture that could not start; fixed
// degraded status) and Active (a worker thread owns the store session and the writer side of the
// producer). Session threads never touch the store: admissions reserve a sequence in the producer's
// lanes and wake the worker without waiting; commits and finalisation send the worker a command and wait
// for its reply within the caller's limit. Destroying an active runtime stops its worker (waiting at most
// 250 ms, then leaving it to end by itself).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pty_trace/config.h"
#include "pty_trace/failure.h"
#include "pty_trace/status.h"
#include "terminal_trace_contract/records.h"
#include "terminal_trace_store/store.h"

namespace vorlane::pty {

struct SubmitOutcome {
  enum class Kind { kDisabled, kFailed, kAdmitted, kAdmittedWakeLost };
  Kind kind = Kind::kDisabled;
  std::optional<trace::AdmissionOutcome> admission;  // kAdmitted, kAdmittedWakeLost
  std::optional<TraceRuntimeFailure> failure;        // kFailed, kAdmittedWakeLost
};

struct ActionCommit {
  bool action_already_present = false;
  bool relation_already_present = false;
};

struct FinalizeOutcome {
  std::optional<trace::SealOutcome> seal;
  std::optional<std::string> trace_id;
  std::uint64_t gap_count = 0;
  TraceRuntimeState state = TraceRuntimeState::disabled;
};

inline constexpr auto kTraceCommandLimit = std::chrono::seconds(2);
inline constexpr auto kTraceShutdownWait = std::chrono::milliseconds(250);

struct ActiveTraceRuntime;
class TraceDatabase;

class TraceRuntime {
 public:
  static std::shared_ptr<TraceRuntime> disabled(PtyLogShadowMode mode);
  static std::shared_ptr<TraceRuntime> unavailable(TraceRuntimeFailure failure, PtyLogShadowMode mode);
  explicit TraceRuntime(std::unique_ptr<ActiveTraceRuntime> active);
  ~TraceRuntime();
  TraceRuntime(const TraceRuntime&) = delete;
  TraceRuntime& operator=(const TraceRuntime&) = delete;

  TraceRuntimeStatus status() const;
  // The initial manifest of an active runtime.
  const trace::TraceManifest* manifest() const;

  SubmitOutcome submit_presentation(trace::Presentation presentation, std::uint64_t wall_ms,
                                    std::uint64_t monotonic_ms);
  SubmitOutcome submit_control_fact(trace::TerminalEventBody body, bool attributed, bool emergency,
                                    std::uint64_t wall_ms, std::uint64_t monotonic_ms);

  // Absent: the session has no capture (nothing recorded).
  std::expected<std::optional<ActionCommit>, TraceCommitError> commit_input_action(
      trace::TerminalControlAction action, trace::TerminalRelation relation, std::chrono::milliseconds limit);
  std::expected<std::optional<trace::ObservationBundleCommit>, TraceCommitError> submit_observation_bundle(
      trace::TerminalObservationFactBundleRequest request, std::chrono::milliseconds limit);
  // Whether the database holds an action under this id, in any trace (false without an active trace).
  std::expected<bool, TraceCommitError> action_id_recorded(std::string action_id,
                                                           std::chrono::milliseconds limit);
  // The database file of an active runtime's trace, whatever state the trace is in (null otherwise).
  std::shared_ptr<TraceDatabase> database() const;
  // Called on the worker's thread once the worker ended on a fault, after its last reply.
  void set_fault_listener(std::function<void()> listener);
  std::expected<FinalizeOutcome, TraceCommitError> finalize(std::optional<trace::ProcessExit> exit,
                                                            std::uint64_t sealed_at_ms,
                                                            std::chrono::milliseconds limit);

 private:
  TraceRuntimeStatus fixed_;  // Disabled and Unavailable
  std::unique_ptr<ActiveTraceRuntime> active_;
};

// Prepares and starts a session's runtime. Without a configuration: Disabled. A failure of a required
// capture is a TraceStartError; of a best-effort one an Unavailable runtime carrying the failure.
std::expected<std::shared_ptr<TraceRuntime>, TraceStartError> activate_session_trace(
    std::optional<TraceRuntimeConfig> config, PtyLogShadowMode pty_log_mode,
    const std::expected<std::filesystem::path, std::string>& store_path,
    std::shared_ptr<const trace::TraceClock> clock);

}  // namespace vorlane::pty
