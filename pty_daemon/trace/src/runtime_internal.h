// The shared objects of an active runtime and its worker, and the commands between them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "pty_trace/channel.h"
#include "pty_trace/runtime.h"
#include "pty_trace/worker_store.h"

namespace vorlane::pty {

inline constexpr std::size_t kCommandCapacity = 8;
// Output waiting for the worker's next commit slot while fewer events than this are uncommitted.
inline constexpr std::uint64_t kHoldBacklog = 64;

struct WorkerStatus {
  std::mutex mu;
  std::optional<std::uint64_t> last_heartbeat_wall_ms;
  std::optional<TraceRuntimeFailure> failure;
  std::uint64_t committed_end = 0;
  trace::ProducerState producer_state = trace::ProducerState::Healthy;
  TraceRuntimeState state = TraceRuntimeState::active;
  // The instant (the trace clock's monotonic milliseconds) by which the lease lapses unless renewed: the
  // time after the worker's last renewal plus the lease's length, so the store's own expiry is never
  // later. Past it, with the store out of reach (another process holding the database), the trace fails.
  std::optional<std::uint64_t> lease_lapses_at_ms;
  // Set by the worker while output waits for its next commit slot (it wakes by itself then): output
  // admitted meanwhile does not wake it until kHoldBacklog events are uncommitted.
  std::atomic<bool> holding{false};
  // Called by the worker thread once it ended on a fault (after its last reply), without any lock held.
  std::function<void()> on_fault;
};

struct Rejected {
  std::string text;
};

using ActionReply = std::variant<ActionCommit, Rejected, TraceRuntimeFailure>;
using CheckReply = std::variant<bool, TraceRuntimeFailure>;
using BundleReply = std::variant<trace::ObservationBundleCommit, Rejected, TraceRuntimeFailure>;
using FinalizeReply = std::expected<FinalizeOutcome, TraceRuntimeFailure>;

// Every command carries the instant its caller stops waiting: a store that stays busy is retried until
// then, and the command is then answered with a failure that does not end the trace.
using Deadline = std::chrono::steady_clock::time_point;

struct CommitActionCommand {
  std::unique_ptr<trace::TerminalControlAction> action;
  std::unique_ptr<trace::TerminalRelation> relation;
  Channel<ActionReply>::Sender reply;
  Deadline deadline;
};
struct CommitBundleCommand {
  std::unique_ptr<trace::TerminalObservationFactBundleRequest> request;
  Channel<BundleReply>::Sender reply;
  Deadline deadline;
};
// Whether the database already holds an action under this id (in any trace); answered without a drain.
struct CheckActionCommand {
  std::string action_id;
  Channel<CheckReply>::Sender reply;
  Deadline deadline;
};
struct FinalizeCommand {
  std::optional<trace::ProcessExit> exit;
  std::uint64_t sealed_at_ms = 0;
  Channel<FinalizeReply>::Sender reply;
  // Past it, a trace whose store stays busy is left unsealed.
  Deadline deadline;
};
struct StopCommand {};

using WorkerCommand =
    std::variant<StopCommand, CommitActionCommand, CommitBundleCommand, FinalizeCommand, CheckActionCommand>;
struct Wake {};
struct Done {};

struct ActiveTraceRuntime {
  trace::TraceManifest manifest;
  Channel<WorkerCommand>::Sender commands;
  Channel<Wake>::Sender wake;
  std::string trace_id;
  std::shared_ptr<trace::ProducerShared> producer;
  std::shared_ptr<std::atomic<bool>> accepting;
  // Set when the runtime is dropped: a worker waiting out a busy store gives up.
  std::shared_ptr<std::atomic<bool>> stopping;
  std::shared_ptr<WorkerStatus> status;
  std::mutex done_mu;
  Channel<Done>::Receiver done;
  std::mutex worker_mu;
  std::optional<std::thread> worker;
  std::shared_ptr<const trace::TraceClock> clock;
  bool required = false;
  PtyLogShadowMode pty_log_mode = PtyLogShadowMode::off;
  // The trace's database file, held for as long as the runtime (also after the worker ended).
  std::shared_ptr<TraceDatabase> database;
};

// Fails the trace (the first failure stays the recorded one).
void record_worker_fault(WorkerStatus& status, bool required, TraceRuntimeFailure failure);
// Fails an active trace whose lease has lapsed at `monotonic_now_ms`; true when the lease has lapsed.
bool fail_if_lease_lapsed(WorkerStatus& status, bool required, std::uint64_t monotonic_now_ms);
TraceRuntimeFailure worker_exit_failure(WorkerStatus& status);

}  // namespace vorlane::pty
