#include "pty_trace/worker.h"

#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "pty_trace/identity.h"
#include "pty_trace/thread_names.h"
#include "runtime_internal.h"
#include "terminal_trace_contract/validation.h"
#include "terminal_trace_producer/writer.h"

namespace vorlane::pty {
namespace {

constexpr std::uint64_t kMaxPumpCalls = 1000000;
constexpr auto kDrainPoll = std::chrono::milliseconds(2);

TraceRuntimeFailure failure(std::string message, TraceFailureStage stage) {
  return TraceRuntimeFailure{std::move(message), TraceEffect::TraceEffectMayHaveOccurred, stage};
}

std::string contract_failure_text(const trace::TraceContractError& error) {
  return error.message();
}

class TraceWorker {
 public:
  struct Parts {
    std::unique_ptr<TraceWorkerStore> store;
    std::shared_ptr<trace::ProducerShared> producer;
    PreparedTraceRuntime prepared;
    std::shared_ptr<const trace::TraceClock> clock;
    Channel<WorkerCommand>::Receiver commands;
    Channel<Wake>::Receiver wake;
    Channel<Done>::Sender done;
    std::shared_ptr<std::atomic<bool>> accepting;
    std::shared_ptr<WorkerStatus> status;
  };

  explicit TraceWorker(Parts parts)
      : p_(std::move(parts)),
        writer_(p_.producer, p_.prepared.manifest.history_horizon.end_exclusive, *p_.store) {}

  void run() {
    {
      NamedThreadScope named(trace_worker_thread_name(p_.prepared.identity));
      loop();
    }
    (void)p_.done.try_send(Done{});
  }

 private:
  void loop() {
    std::uint64_t last_heartbeat = p_.clock->monotonic_ms();
    const auto period = std::chrono::milliseconds(p_.prepared.heartbeat_interval_ms);
    for (;;) {
      WorkerCommand command;
      if (p_.commands.try_recv(command) == RecvStatus::kValue) {
        if (!handle(std::move(command))) return;
        continue;
      }
      Wake wake;
      switch (p_.wake.recv_for(wake, period)) {
        case RecvStatus::kValue:
          if (!pump_until_idle()) return;
          break;
        case RecvStatus::kTimedOut:
          break;
        case RecvStatus::kClosed: {
          p_.accepting->store(false);
          std::lock_guard<std::mutex> lock(p_.status->mu);
          p_.status->state = TraceRuntimeState::abandoned;
          p_.status->producer_state = trace::ProducerState::Abandoned;
          return;
        }
      }
      const std::uint64_t now = p_.clock->monotonic_ms();
      if (now < last_heartbeat) {
        fault(failure("store monotonic clock moved backward", TraceFailureStage::Heartbeat));
        return;
      }
      if (now - last_heartbeat >= p_.prepared.heartbeat_interval_ms) {
        auto renewed = p_.store->renew_lease();
        if (!renewed) {
          fault(failure(renewed.error().message(), TraceFailureStage::Heartbeat));
          return;
        }
        std::lock_guard<std::mutex> lock(p_.status->mu);
        p_.status->last_heartbeat_wall_ms = renewed->heartbeat_wall_ms;
        last_heartbeat = now;
      }
    }
  }

  bool pump_until_idle() {
    const std::uint64_t now = p_.clock->monotonic_ms();
    for (std::uint64_t calls = 0; calls < kMaxPumpCalls; ++calls) {
      auto outcome = trace::pump_producer(writer_, now);
      if (!outcome) {
        fault(failure(outcome.error().message(), TraceFailureStage::StorePump));
        return false;
      }
      if (std::holds_alternative<trace::PumpOutcome::Idle>(outcome->value)) {
        update_from_writer();
        return true;
      }
    }
    fault(failure("producer pump exceeded its bounded iteration limit", TraceFailureStage::StorePump));
    return false;
  }

  void update_from_writer() {
    const trace::ProducerStatus status = trace::producer_status(writer_);
    std::lock_guard<std::mutex> lock(p_.status->mu);
    p_.status->committed_end = status.committed_horizon_end;
    p_.status->producer_state = status.state;
  }

  void fault(TraceRuntimeFailure f) {
    p_.accepting->store(false);
    record_worker_fault(*p_.status, p_.prepared.required, std::move(f));
  }

  // Pumps at `now` until idle; records still held behind a hole are then given the reorder wait. A
  // final drain may declare the holes at once (nothing pumps after it); any other drain waits for the
  // wait in real time, so the producer's clock never runs ahead of the worker's next pump.
  std::optional<std::string> drain(bool final_drain) {
    const std::uint64_t now = p_.clock->monotonic_ms();
    const std::uint64_t wait = p_.prepared.producer.max_reorder_wait_ms;
    if (now > std::numeric_limits<std::uint64_t>::max() - wait) return "shutdown reorder deadline overflowed";
    const std::uint64_t deadline = now + wait;
    const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    std::uint64_t calls = 0;
    std::uint64_t at = now;
    bool past_deadline = false;
    for (;;) {
      if (calls == kMaxPumpCalls) return "producer drain exceeded its bounded iteration limit";
      ++calls;
      auto outcome = trace::pump_producer(writer_, at);
      if (!outcome) return outcome.error().message();
      const auto* idle = std::get_if<trace::PumpOutcome::Idle>(&outcome->value);
      if (!idle) continue;
      if (!idle->more_work) return std::nullopt;
      if (past_deadline) return "producer remained buffered after the shutdown gap deadline";
      if (final_drain || std::chrono::steady_clock::now() >= real_deadline) {
        at = std::max(deadline, p_.clock->monotonic_ms());
        past_deadline = true;
        continue;
      }
      std::this_thread::sleep_for(kDrainPoll);
      at = std::max(at, p_.clock->monotonic_ms());
    }
  }

  bool handle(WorkerCommand command) {
    if (std::holds_alternative<StopCommand>(command)) {
      p_.accepting->store(false);
      std::lock_guard<std::mutex> lock(p_.status->mu);
      p_.status->state = TraceRuntimeState::abandoned;
      p_.status->producer_state = trace::ProducerState::Abandoned;
      return false;
    }
    if (auto* finalize = std::get_if<FinalizeCommand>(&command)) {
      p_.accepting->store(false);
      if (auto drained = drain(true)) {
        TraceRuntimeFailure f = failure(*drained, TraceFailureStage::Finalization);
        fault(f);
        (void)finalize->reply.try_send(std::unexpected(std::move(f)));
        return false;
      }
      auto outcome = finalize_trace(std::move(finalize->exit), finalize->sealed_at_ms);
      if (!outcome) fault(outcome.error());
      (void)finalize->reply.try_send(std::move(outcome));
      return false;
    }
    if (auto drained = drain(false)) {
      TraceRuntimeFailure f = failure(*drained, TraceFailureStage::StorePump);
      fault(f);
      if (auto* action = std::get_if<CommitActionCommand>(&command)) {
        (void)action->reply.try_send(ActionReply{std::move(f)});
      } else if (auto* bundle = std::get_if<CommitBundleCommand>(&command)) {
        (void)bundle->reply.try_send(BundleReply{std::move(f)});
      }
      return false;
    }
    if (auto* action = std::get_if<CommitActionCommand>(&command)) {
      auto stored = p_.store->record_input_action(*action->action);
      trace::StoreResult<bool> related = stored ? p_.store->persist_relations(*action->relation)
                                                : trace::StoreResult<bool>(std::unexpected(stored.error()));
      if (!related) {
        TraceRuntimeFailure f = failure(related.error().message(), TraceFailureStage::FactPersistence);
        fault(f);
        (void)action->reply.try_send(ActionReply{std::move(f)});
        return false;
      }
      update_from_writer();
      (void)action->reply.try_send(ActionReply{ActionCommit{*stored, *related}});
      return true;
    }
    auto& bundle = std::get<CommitBundleCommand>(command);
    auto committed = p_.store->commit_observation_bundle(*bundle.request);
    if (!committed) {
      const auto& error = committed.error();
      if (error.is<trace::TraceStoreError::ContractRejected>() ||
          error.is<trace::TraceStoreError::ConflictingCoverage>() ||
          error.is<trace::TraceStoreError::PartialObservationBundle>() ||
          error.is<trace::TraceStoreError::Integrity>()) {
        (void)bundle.reply.try_send(BundleReply{Rejected{error.message()}});
        return true;
      }
      TraceRuntimeFailure f = failure(error.message(), TraceFailureStage::FactPersistence);
      fault(f);
      (void)bundle.reply.try_send(BundleReply{std::move(f)});
      return false;
    }
    update_from_writer();
    (void)bundle.reply.try_send(BundleReply{std::move(*committed)});
    return true;
  }

  FinalizeReply finalize_trace(std::optional<trace::ProcessExit> exit, std::uint64_t sealed_at_ms) {
    const PreparedTraceRuntime& prepared = p_.prepared;
    if (!exit) {
      const trace::ProducerStatus status = trace::producer_status(writer_);
      {
        std::lock_guard<std::mutex> lock(p_.status->mu);
        p_.status->state = TraceRuntimeState::abandoned;
        p_.status->producer_state = status.state;
      }
      return FinalizeOutcome{std::nullopt, prepared.trace_id, 0, TraceRuntimeState::abandoned};
    }
    auto fail = [](std::string text) {
      return std::unexpected(failure(std::move(text), TraceFailureStage::Finalization));
    };
    if (auto checked = trace::validate_process_exit(*exit); !checked)
      return fail(contract_failure_text(checked.error()));
    auto committed = p_.store->read_committed_gaps();
    if (!committed) return fail(committed.error().message());
    const trace::SequenceRange horizon = committed->committed;
    const TraceReferences refs = trace_references(prepared.identity);

    trace::TraceManifest final_manifest = prepared.manifest;
    final_manifest.history_horizon = horizon;
    trace::GapLedger ledger;
    ledger.schema_version = trace::kTraceSchemaVersion;
    ledger.ledger_ref = refs.gap_ledger_ref;
    ledger.trace_id = prepared.trace_id;
    ledger.coverage = horizon;
    ledger.completeness = trace::LedgerCompleteness::authoritative;
    ledger.produced_by = prepared.manifest.recorded_by;
    if (horizon.start_inclusive < horizon.end_exclusive) ledger.gaps = std::move(committed->gaps);
    trace::TraceSeal seal;
    seal.schema_version = trace::kTraceSchemaVersion;
    seal.seal_ref = refs.seal_ref;
    seal.trace_id = prepared.trace_id;
    seal.sealed_at_ms = sealed_at_ms;
    seal.sealed_horizon = horizon;
    seal.gap_ledger_ref = ledger.ledger_ref;
    seal.retention_policy_ref = prepared.manifest.retention_policy.policy_ref;
    seal.completeness =
        ledger.gaps.empty() ? trace::SealCompleteness::complete : trace::SealCompleteness::partial;
    seal.process_exit = std::move(*exit);
    seal.sealed_by = prepared.manifest.recorded_by;
    auto sealed = p_.store->seal_trace(final_manifest, ledger, seal);
    if (!sealed) return fail(sealed.error().message());
    const trace::ProducerStatus status = trace::producer_status(writer_);
    {
      std::lock_guard<std::mutex> lock(p_.status->mu);
      p_.status->state = TraceRuntimeState::sealed;
      p_.status->committed_end = sealed->committed.end_exclusive;
      p_.status->producer_state = status.state;
    }
    return FinalizeOutcome{*sealed, prepared.trace_id, ledger.gaps.size(), TraceRuntimeState::sealed};
  }

  Parts p_;
  trace::ProducerWriter writer_;
};

}  // namespace

void record_worker_fault(WorkerStatus& status, bool required, TraceRuntimeFailure f) {
  std::lock_guard<std::mutex> lock(status.mu);
  status.state = required ? TraceRuntimeState::fatal : TraceRuntimeState::degraded;
  status.producer_state = trace::ProducerState::Abandoned;
  status.failure = std::move(f);
}

TraceRuntimeFailure worker_exit_failure(WorkerStatus& status) {
  std::lock_guard<std::mutex> lock(status.mu);
  if (status.failure) return *status.failure;
  return TraceRuntimeFailure{"terminal trace worker is no longer running",
                             TraceEffect::TraceEffectMayHaveOccurred, TraceFailureStage::WorkerControl};
}

std::expected<std::shared_ptr<TraceRuntime>, TraceRuntimeFailure> start_trace_worker_on(
    PreparedTraceRuntime prepared, std::unique_ptr<TraceWorkerStore> store,
    std::shared_ptr<const trace::TraceClock> clock, PtyLogShadowMode pty_log_mode) {
  auto producer = trace::new_producer(prepared.writer_refs, prepared.activation_ref, prepared.producer,
                                      prepared.manifest.history_horizon.end_exclusive);
  if (!producer) {
    return std::unexpected(TraceRuntimeFailure{producer.error().message(), TraceEffect::NoTraceEffect,
                                               TraceFailureStage::ProducerIngress});
  }
  auto active = std::make_unique<ActiveTraceRuntime>();
  auto [command_tx, command_rx] = Channel<WorkerCommand>::make(kCommandCapacity);
  auto [wake_tx, wake_rx] = Channel<Wake>::make(1);
  auto [done_tx, done_rx] = Channel<Done>::make(1);
  active->manifest = prepared.manifest;
  active->trace_id = prepared.trace_id;
  active->producer = producer->ingress;
  active->accepting = std::make_shared<std::atomic<bool>>(true);
  active->status = std::make_shared<WorkerStatus>();
  active->status->committed_end = prepared.manifest.history_horizon.end_exclusive;
  active->required = prepared.required;
  active->pty_log_mode = pty_log_mode;
  active->commands = std::move(command_tx);
  active->wake = std::move(wake_tx);
  active->done = std::move(done_rx);

  auto worker = std::make_shared<TraceWorker>(TraceWorker::Parts{
      std::move(store), producer->worker, std::move(prepared), std::move(clock), std::move(command_rx),
      std::move(wake_rx), std::move(done_tx), active->accepting, active->status});
  try {
    active->worker.emplace([worker]() mutable {
      worker->run();
      worker.reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(
        TraceRuntimeFailure{e.code().message(), TraceEffect::NoTraceEffect, TraceFailureStage::WorkerSpawn});
  }
  return std::make_shared<TraceRuntime>(std::move(active));
}

std::expected<std::shared_ptr<TraceRuntime>, TraceRuntimeFailure> start_trace_worker(
    PreparedTraceRuntime prepared, const std::filesystem::path& path,
    std::shared_ptr<const trace::TraceClock> clock, PtyLogShadowMode pty_log_mode) {
  auto store = open_trace_store_session(path, prepared.manifest, prepared.lease_ref,
                                        prepared.producer_authority_ref, prepared.store_options, clock);
  if (!store) {
    return std::unexpected(TraceRuntimeFailure{store.error().message(), TraceEffect::NoTraceEffect,
                                               TraceFailureStage::StoreOpen});
  }
  return start_trace_worker_on(std::move(prepared), std::move(*store), std::move(clock), pty_log_mode);
}

}  // namespace vorlane::pty
