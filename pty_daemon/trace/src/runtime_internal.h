// The shared objects of an active runtime and its worker, and the commands between them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "pty_trace/channel.h"
#include "pty_trace/runtime.h"

namespace vorlane::pty {

inline constexpr std::size_t kCommandCapacity = 8;

struct WorkerStatus {
  std::mutex mu;
  std::optional<std::uint64_t> last_heartbeat_wall_ms;
  std::optional<TraceRuntimeFailure> failure;
  std::uint64_t committed_end = 0;
  trace::ProducerState producer_state = trace::ProducerState::Healthy;
  TraceRuntimeState state = TraceRuntimeState::active;
};

struct Rejected {
  std::string text;
};

using ActionReply = std::variant<ActionCommit, TraceRuntimeFailure>;
using BundleReply = std::variant<trace::ObservationBundleCommit, Rejected, TraceRuntimeFailure>;
using FinalizeReply = std::expected<FinalizeOutcome, TraceRuntimeFailure>;

struct CommitActionCommand {
  std::unique_ptr<trace::TerminalControlAction> action;
  std::unique_ptr<trace::TerminalRelation> relation;
  Channel<ActionReply>::Sender reply;
};
struct CommitBundleCommand {
  std::unique_ptr<trace::TerminalObservationFactBundleRequest> request;
  Channel<BundleReply>::Sender reply;
};
struct FinalizeCommand {
  std::optional<trace::ProcessExit> exit;
  std::uint64_t sealed_at_ms = 0;
  Channel<FinalizeReply>::Sender reply;
};
struct StopCommand {};

using WorkerCommand = std::variant<StopCommand, CommitActionCommand, CommitBundleCommand, FinalizeCommand>;
struct Wake {};
struct Done {};

struct ActiveTraceRuntime {
  trace::TraceManifest manifest;
  Channel<WorkerCommand>::Sender commands;
  Channel<Wake>::Sender wake;
  std::string trace_id;
  std::shared_ptr<trace::ProducerShared> producer;
  std::shared_ptr<std::atomic<bool>> accepting;
  std::shared_ptr<WorkerStatus> status;
  std::mutex done_mu;
  Channel<Done>::Receiver done;
  std::mutex worker_mu;
  std::optional<std::thread> worker;
  bool required = false;
  PtyLogShadowMode pty_log_mode = PtyLogShadowMode::off;
};

void record_worker_fault(WorkerStatus& status, bool required, TraceRuntimeFailure failure);
TraceRuntimeFailure worker_exit_failure(WorkerStatus& status);

}  // namespace vorlane::pty
