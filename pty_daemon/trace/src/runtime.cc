#include "pty_trace/runtime.h"

#include <fmt/format.h>

#include "pty_trace/worker.h"
#include "runtime_internal.h"

namespace vorlane::pty {
namespace {

TraceRuntimeFailure best_effort_unavailable(TraceFailureStage stage) {
  return TraceRuntimeFailure{"best-effort trace is unavailable", TraceEffect::NoTraceEffect, stage};
}

// Sends the command (waiting while 8 are queued, at most the caller's limit), then wakes the worker.
std::optional<TraceCommitError> send_worker_command(ActiveTraceRuntime& active, WorkerCommand command,
                                                    std::chrono::milliseconds limit) {
  switch (active.commands.send_for(std::move(command), limit)) {
    case SendResult::kSent:
      break;
    case SendResult::kFull:
      return TraceCommitError::timed_out(limit);
    case SendResult::kClosed:
      return TraceCommitError{TraceCommitError::WorkerUnavailable{worker_exit_failure(*active.status)}};
  }
  // A worker that has ended since is told by the reply channel closing; one that took the command at
  // once may have answered and ended already, its wake channel closed: that is no failure.
  (void)active.wake.try_send(Wake{});
  return std::nullopt;
}

Deadline deadline_after(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

template <class Reply, class OnReply>
auto await_reply(ActiveTraceRuntime& active, typename Channel<Reply>::Receiver& rx,
                 std::chrono::milliseconds limit, OnReply on_reply)
    -> decltype(on_reply(std::declval<Reply>())) {
  Reply reply;
  switch (rx.recv_for(reply, limit)) {
    case RecvStatus::kValue:
      return on_reply(std::move(reply));
    case RecvStatus::kTimedOut:
      return std::unexpected(TraceCommitError::timed_out(limit));
    case RecvStatus::kClosed:
      break;
  }
  return std::unexpected(
      TraceCommitError{TraceCommitError::WorkerUnavailable{worker_exit_failure(*active.status)}});
}

TraceCommitError worker_unavailable(TraceRuntimeFailure f) {
  return TraceCommitError{TraceCommitError::WorkerUnavailable{std::move(f)}};
}

void join_worker(ActiveTraceRuntime& active) {
  std::optional<std::thread> worker;
  {
    std::lock_guard<std::mutex> lock(active.worker_mu);
    worker.swap(active.worker);
  }
  if (worker && worker->joinable()) worker->join();
}

}  // namespace

std::shared_ptr<TraceRuntime> TraceRuntime::disabled(PtyLogShadowMode mode) {
  auto runtime = std::make_shared<TraceRuntime>(nullptr);
  runtime->fixed_.pty_log_mode = mode;
  runtime->fixed_.state = TraceRuntimeState::disabled;
  return runtime;
}

std::shared_ptr<TraceRuntime> TraceRuntime::unavailable(TraceRuntimeFailure failure, PtyLogShadowMode mode) {
  auto runtime = std::make_shared<TraceRuntime>(nullptr);
  runtime->fixed_.failure = std::move(failure);
  runtime->fixed_.required = false;
  runtime->fixed_.state = TraceRuntimeState::degraded;
  runtime->fixed_.pty_log_mode = mode;
  return runtime;
}

TraceRuntime::TraceRuntime(std::unique_ptr<ActiveTraceRuntime> active) : active_(std::move(active)) {}

TraceRuntime::~TraceRuntime() {
  if (!active_) return;
  std::optional<std::thread> worker;
  {
    std::lock_guard<std::mutex> lock(active_->worker_mu);
    worker.swap(active_->worker);
  }
  if (!worker) return;  // finalised: the worker has ended and was joined
  active_->accepting->store(false);
  active_->stopping->store(true);
  (void)active_->commands.try_send(StopCommand{});
  (void)active_->wake.try_send(Wake{});
  Done done;
  RecvStatus got;
  {
    std::lock_guard<std::mutex> lock(active_->done_mu);
    got = active_->done.recv_for(done, kTraceShutdownWait);
  }
  if (got == RecvStatus::kTimedOut) {
    worker->detach();  // it ends by itself once it sees its channels closed
  } else if (worker->joinable()) {
    worker->join();
  }
}

const trace::TraceManifest* TraceRuntime::manifest() const {
  return active_ ? &active_->manifest : nullptr;
}

TraceRuntimeStatus TraceRuntime::status() const {
  if (!active_) return fixed_;
  // A lease that lapsed while the worker could not reach the store fails the trace now, not when the
  // worker next gets through.
  if (fail_if_lease_lapsed(*active_->status, active_->required, active_->clock->monotonic_ms()))
    active_->accepting->store(false);
  TraceRuntimeStatus status;
  {
    std::lock_guard<std::mutex> lock(active_->status->mu);
    status.last_heartbeat_wall_ms = active_->status->last_heartbeat_wall_ms;
    status.failure = active_->status->failure;
    status.committed_end = active_->status->committed_end;
    status.state = active_->status->state;
    status.producer_state = active_->status->producer_state;
  }
  status.trace_id = active_->trace_id;
  status.required = active_->required;
  status.pty_log_mode = active_->pty_log_mode;
  status.next_event_sequence = trace::next_reserved_sequence(*active_->producer);
  if (status.state == TraceRuntimeState::active)
    status.producer_state = trace::producer_state(*active_->producer);
  return status;
}

namespace {

// Whether an admitted output record may wait for the worker's next commit slot without waking it.
bool joins_held_output(ActiveTraceRuntime& active, const trace::AdmissionOutcome& admitted) {
  if (admitted.dropped || !active.status->holding.load()) return false;
  return admitted.sequence + 1 - trace::committed_sequence_end(*active.producer) < kHoldBacklog;
}

template <class Admit>
SubmitOutcome submit(const TraceRuntimeStatus& fixed, ActiveTraceRuntime* active,
                     std::string_view not_accepting, std::string_view wake_lost, bool output, Admit admit) {
  if (!active) {
    if (fixed.state == TraceRuntimeState::disabled) return SubmitOutcome{};
    return SubmitOutcome{SubmitOutcome::Kind::kFailed, std::nullopt,
                         fixed.failure.value_or(best_effort_unavailable(TraceFailureStage::ProducerIngress))};
  }
  if (!active->accepting->load()) {
    TraceRuntimeFailure f{std::string(not_accepting), TraceEffect::NoTraceEffect,
                          TraceFailureStage::ProducerIngress};
    {
      std::lock_guard<std::mutex> lock(active->status->mu);
      if (active->status->failure) f = *active->status->failure;
    }
    return SubmitOutcome{SubmitOutcome::Kind::kFailed, std::nullopt, std::move(f)};
  }
  auto admitted = admit(*active->producer);
  if (!admitted) {
    return SubmitOutcome{SubmitOutcome::Kind::kFailed, std::nullopt,
                         TraceRuntimeFailure{admitted.error().message(), TraceEffect::NoTraceEffect,
                                             TraceFailureStage::ProducerIngress}};
  }
  if (output && joins_held_output(*active, *admitted))
    return SubmitOutcome{SubmitOutcome::Kind::kAdmitted, *admitted, std::nullopt};
  if (active->wake.try_send(Wake{}) == SendResult::kClosed) {
    active->accepting->store(false);
    TraceRuntimeFailure f{std::string(wake_lost), TraceEffect::TraceEffectMayHaveOccurred,
                          TraceFailureStage::WorkerControl};
    record_worker_fault(*active->status, active->required, f);
    return SubmitOutcome{SubmitOutcome::Kind::kAdmittedWakeLost, *admitted, std::move(f)};
  }
  return SubmitOutcome{SubmitOutcome::Kind::kAdmitted, *admitted, std::nullopt};
}

}  // namespace

SubmitOutcome TraceRuntime::submit_presentation(trace::Presentation presentation, std::uint64_t wall_ms,
                                                std::uint64_t monotonic_ms) {
  return submit(fixed_, active_.get(), "trace runtime is not accepting presentations",
                "worker wake channel is disconnected after sequence reservation", true,
                [&](trace::ProducerShared& producer) {
                  return trace::admit_data(producer, std::move(presentation), std::nullopt, wall_ms,
                                           monotonic_ms);
                });
}

SubmitOutcome TraceRuntime::submit_control_fact(trace::TerminalEventBody body, bool attributed,
                                                bool emergency, std::uint64_t wall_ms,
                                                std::uint64_t monotonic_ms) {
  return submit(fixed_, active_.get(), "trace runtime is not accepting control facts",
                "worker wake channel is disconnected after control sequence reservation", false,
                [&](trace::ProducerShared& producer) {
                  return trace::admit_control(producer, std::move(body), attributed, emergency, wall_ms,
                                              monotonic_ms);
                });
}

std::expected<std::optional<ActionCommit>, TraceCommitError> TraceRuntime::commit_input_action(
    trace::TerminalControlAction action, trace::TerminalRelation relation, std::chrono::milliseconds limit) {
  if (!active_) {
    if (fixed_.state == TraceRuntimeState::disabled) return std::optional<ActionCommit>();
    return std::unexpected(worker_unavailable(
        fixed_.failure.value_or(best_effort_unavailable(TraceFailureStage::FactPersistence))));
  }
  auto [tx, rx] = Channel<ActionReply>::make(1);
  if (auto failed = send_worker_command(
          *active_,
          CommitActionCommand{std::make_unique<trace::TerminalControlAction>(std::move(action)),
                              std::make_unique<trace::TerminalRelation>(std::move(relation)), std::move(tx),
                              deadline_after(limit)},
          limit))
    return std::unexpected(std::move(*failed));
  return await_reply<ActionReply>(
      *active_, rx, limit,
      [](ActionReply reply) -> std::expected<std::optional<ActionCommit>, TraceCommitError> {
        if (auto* failed = std::get_if<TraceRuntimeFailure>(&reply))
          return std::unexpected(worker_unavailable(std::move(*failed)));
        if (auto* rejected = std::get_if<Rejected>(&reply))
          return std::unexpected(
              TraceCommitError{TraceCommitError::ActionRejected{std::move(rejected->text)}});
        return std::optional<ActionCommit>(std::get<ActionCommit>(reply));
      });
}

std::expected<std::optional<trace::ObservationBundleCommit>, TraceCommitError>
TraceRuntime::submit_observation_bundle(trace::TerminalObservationFactBundleRequest request,
                                        std::chrono::milliseconds limit) {
  using Result = std::expected<std::optional<trace::ObservationBundleCommit>, TraceCommitError>;
  if (!active_) {
    if (fixed_.state == TraceRuntimeState::disabled) return std::optional<trace::ObservationBundleCommit>();
    return std::unexpected(worker_unavailable(
        fixed_.failure.value_or(best_effort_unavailable(TraceFailureStage::FactPersistence))));
  }
  auto [tx, rx] = Channel<BundleReply>::make(1);
  if (auto failed = send_worker_command(
          *active_,
          CommitBundleCommand{
              std::make_unique<trace::TerminalObservationFactBundleRequest>(std::move(request)),
              std::move(tx), deadline_after(limit)},
          limit))
    return std::unexpected(std::move(*failed));
  return await_reply<BundleReply>(*active_, rx, limit, [](BundleReply reply) -> Result {
    if (auto* commit = std::get_if<trace::ObservationBundleCommit>(&reply))
      return std::optional<trace::ObservationBundleCommit>(std::move(*commit));
    if (auto* rejected = std::get_if<Rejected>(&reply))
      return std::unexpected(TraceCommitError{TraceCommitError::Rejected{std::move(rejected->text)}});
    return std::unexpected(worker_unavailable(std::move(std::get<TraceRuntimeFailure>(reply))));
  });
}

std::expected<bool, TraceCommitError> TraceRuntime::action_id_recorded(std::string action_id,
                                                                       std::chrono::milliseconds limit) {
  if (!active_) return false;
  auto [tx, rx] = Channel<CheckReply>::make(1);
  if (auto failed = send_worker_command(
          *active_, CheckActionCommand{std::move(action_id), std::move(tx), deadline_after(limit)}, limit))
    return std::unexpected(std::move(*failed));
  return await_reply<CheckReply>(*active_, rx, limit,
                                 [](CheckReply reply) -> std::expected<bool, TraceCommitError> {
                                   if (auto* failed = std::get_if<TraceRuntimeFailure>(&reply))
                                     return std::unexpected(worker_unavailable(std::move(*failed)));
                                   return std::get<bool>(reply);
                                 });
}

std::shared_ptr<TraceDatabase> TraceRuntime::database() const {
  return active_ ? active_->database : nullptr;
}

void TraceRuntime::set_fault_listener(std::function<void()> listener) {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(active_->status->mu);
  active_->status->on_fault = std::move(listener);
}

std::expected<FinalizeOutcome, TraceCommitError> TraceRuntime::finalize(
    std::optional<trace::ProcessExit> exit, std::uint64_t sealed_at_ms, std::chrono::milliseconds limit) {
  if (!active_) return FinalizeOutcome{std::nullopt, std::nullopt, 0, fixed_.state};
  active_->accepting->store(false);
  auto [tx, rx] = Channel<FinalizeReply>::make(1);
  // The worker gives up a busy store a little before the caller stops waiting, so that its answer
  // (the trace left unsealed) still arrives.
  const auto worker_limit = limit - std::min(limit / 8, std::chrono::milliseconds(250));
  if (auto failed = send_worker_command(
          *active_,
          FinalizeCommand{std::move(exit), sealed_at_ms, std::move(tx), deadline_after(worker_limit)}, limit))
    return std::unexpected(std::move(*failed));
  auto result = await_reply<FinalizeReply>(
      *active_, rx, limit, [](FinalizeReply reply) -> std::expected<FinalizeOutcome, TraceCommitError> {
        if (!reply) return std::unexpected(worker_unavailable(std::move(reply.error())));
        return std::move(*reply);
      });
  if (result) join_worker(*active_);
  return result;
}

std::expected<std::shared_ptr<TraceRuntime>, TraceStartError> activate_session_trace(
    std::optional<TraceRuntimeConfig> config, PtyLogShadowMode pty_log_mode,
    const std::expected<std::filesystem::path, std::string>& store_path,
    std::shared_ptr<const trace::TraceClock> clock) {
  if (!config) return TraceRuntime::disabled(pty_log_mode);
  const bool required = config->required;
  auto refuse =
      [&](TraceRuntimeFailure failure) -> std::expected<std::shared_ptr<TraceRuntime>, TraceStartError> {
    if (required) return std::unexpected(TraceStartError{std::move(failure)});
    return TraceRuntime::unavailable(std::move(failure), pty_log_mode);
  };
  auto prepared = prepare_trace_runtime(std::move(*config));
  if (!prepared) return refuse(std::move(prepared.error()));
  if (!store_path) {
    return refuse(TraceRuntimeFailure{store_path.error(), TraceEffect::NoTraceEffect,
                                      TraceFailureStage::PathResolution});
  }
  const std::string trace_id = prepared->trace_id;
  auto active = start_trace_worker(std::move(*prepared), *store_path, std::move(clock), pty_log_mode);
  if (!active) {
    TraceRuntimeFailure failure = std::move(active.error());
    if (failure.message.empty()) failure.message = fmt::format("trace {} failed to start", trace_id);
    return refuse(std::move(failure));
  }
  return std::move(*active);
}

}  // namespace vorlane::pty
