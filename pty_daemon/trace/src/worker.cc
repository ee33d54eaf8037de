#include "pty_trace/worker.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "pty_trace/identity.h"
#include "pty_trace/thread_names.h"
#include "runtime_internal.h"
#include "terminal_trace_contract/validation.h"
#include "terminal_trace_producer/writer.h"
#include "terminal_trace_store/append.h"

namespace vorlane::pty {
namespace {

constexpr std::uint64_t kMaxPumpCalls = 1000000;
// While output keeps coming, waiting commands are served after this many batches.
constexpr std::uint64_t kBatchesPerPass = 8;
constexpr auto kDrainPoll = std::chrono::milliseconds(2);
// A busy or unavailable store is tried again after this back-off, doubled per failure up to the most.
constexpr auto kRetryFirst = std::chrono::milliseconds(20);
// Output alone is committed at most once per this while fewer than kHoldBacklog events wait: each commit
// costs the store a fixed write and sync, which small batches of a busy terminal's output repeat
// hundreds of times a second; the lanes hold far more than arrives meanwhile.
constexpr auto kCommitHold = std::chrono::milliseconds(50);
constexpr auto kRetryMost = std::chrono::milliseconds(500);

using SteadyClock = std::chrono::steady_clock;

TraceRuntimeFailure failure(std::string message, TraceFailureStage stage) {
  return TraceRuntimeFailure{std::move(message), TraceEffect::TraceEffectMayHaveOccurred, stage};
}

std::string contract_failure_text(const trace::TraceContractError& error) {
  return error.message();
}

// A store failure that may pass (the database busy or locked past its busy timeout, an interrupted
// operation): the work is kept and tried again. Everything else (a lost lease, a rejected record, a
// broken chain) is for good.
bool transient_store_error(const trace::TraceStoreError& error) {
  return trace::store_failure_class(error) == trace::StoreFailureClass::Transient;
}

bool transient_pump_error(const trace::ProducerError& error) {
  const auto* append = std::get_if<trace::ProducerError::AppendFailed>(&error.value);
  return append != nullptr && append->failure_class == trace::StoreFailureClass::Transient;
}

// A store error that refuses one action or bundle; the trace goes on.
bool rejects_the_request(const trace::TraceStoreError& error) {
  return error.is<trace::TraceStoreError::ContractRejected>() ||
         error.is<trace::TraceStoreError::ConflictingCoverage>() ||
         error.is<trace::TraceStoreError::PartialObservationBundle>() ||
         error.is<trace::TraceStoreError::Integrity>();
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
    std::shared_ptr<std::atomic<bool>> stopping;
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
    p_.status->holding.store(false);  // admissions wake (and so find) a worker that has ended
    if (faulted_ && !finalizing_) {
      std::function<void()> tell;
      {
        std::lock_guard<std::mutex> lock(p_.status->mu);
        tell = p_.status->on_fault;
      }
      if (tell) tell();
    }
    (void)p_.done.try_send(Done{});
  }

 private:
  // How a drain or a store call before a command's deadline ended.
  struct Outcome {
    enum class Kind { kDone, kGaveUp, kFailed } kind = Kind::kDone;
    std::string text;
  };

  void loop() {
    last_pass_ = p_.clock->monotonic_ms();
    note_lease_moved();  // the store took the lease before this thread started
    next_renewal_ = last_pass_ + p_.prepared.heartbeat_interval_ms;
    const auto period = std::chrono::milliseconds(p_.prepared.heartbeat_interval_ms);
    for (;;) {
      if (p_.stopping->load()) return abandon();
      WorkerCommand command;
      if (p_.commands.try_recv(command) == RecvStatus::kValue) {
        if (!handle(std::move(command))) return;
        continue;
      }
      auto wait = busy_ ? std::chrono::milliseconds(0) : period;
      if (retry_at_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*retry_at_ - SteadyClock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), period);
      } else if (held_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*last_commit_ + kCommitHold - SteadyClock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      Wake wake;
      bool pump = false;
      switch (p_.wake.recv_for(wake, wait)) {
        case RecvStatus::kValue:
          pump = true;
          break;
        case RecvStatus::kTimedOut:
          pump = busy_ || retry_at_.has_value() || held_;
          break;
        case RecvStatus::kClosed:
          return abandon();
      }
      if (pump) {
        // Cleared before the lanes are taken: output admitted after this wakes the worker again.
        set_held(hold_output_commit());
        if (!held_ && !pump_until_idle()) return;
      }
      const std::uint64_t now = p_.clock->monotonic_ms();
      if (now < last_pass_) {
        fault(failure("store monotonic clock moved backward", TraceFailureStage::Heartbeat));
        return;
      }
      last_pass_ = now;
      if (auto renewed = renew_if_due(); !renewed) {
        fault(failure(renewed.error().message(), TraceFailureStage::Heartbeat));
        return;
      }
    }
  }

  void abandon() {
    p_.accepting->store(false);
    std::lock_guard<std::mutex> lock(p_.status->mu);
    p_.status->state = TraceRuntimeState::abandoned;
    p_.status->producer_state = trace::ProducerState::Abandoned;
  }

  // Renews the lease when its interval has passed. A renewal that fails for a passing reason is tried
  // again after a back-off (the lease lasts several intervals); the error of any other is returned.
  trace::StoreStatus renew_if_due() {
    const std::uint64_t now = p_.clock->monotonic_ms();
    if (now < next_renewal_) return {};
    auto renewed = p_.store->renew_lease();
    // The store was out of reach (locked by another process, say) until the lease's time had passed: the
    // trace has failed, also when the renewal got through late (the store checks the time it was asked).
    if (fail_if_lease_lapsed(*p_.status, p_.prepared.required, p_.clock->monotonic_ms()))
      return std::unexpected(trace::TraceStoreError::LeaseExpired{});
    if (!renewed) {
      if (!transient_store_error(renewed.error())) return std::unexpected(renewed.error());
      next_renewal_ = now + std::min<std::uint64_t>(p_.prepared.heartbeat_interval_ms, kRetryMost.count());
      return {};
    }
    next_renewal_ = now + p_.prepared.heartbeat_interval_ms;
    note_lease_moved();
    std::lock_guard<std::mutex> lock(p_.status->mu);
    p_.status->last_heartbeat_wall_ms = renewed->heartbeat_wall_ms;
    return {};
  }

  // The lease was just taken or renewed: it lasts its length from now at the earliest.
  void note_lease_moved() {
    const std::uint64_t now = p_.clock->monotonic_ms();
    std::uint64_t lapses = 0;
    if (__builtin_add_overflow(now, p_.prepared.store_options.lease_duration_ms, &lapses)) return;
    std::lock_guard<std::mutex> lock(p_.status->mu);
    p_.status->lease_lapses_at_ms = lapses;
  }

  void note_transient() {
    retry_at_ = SteadyClock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kRetryMost));
    update_from_writer();
  }
  void note_progress() {
    retry_at_.reset();
    backoff_ = kRetryFirst;
  }
  bool retry_waiting() const { return retry_at_ && SteadyClock::now() < *retry_at_; }

  // Whether output that woke the worker waits for the next commit slot (kCommitHold after the last
  // commit): not while a command waits, a backlog builds up or the store is retried.
  bool hold_output_commit() const {
    if (busy_ || retry_at_ || !last_commit_ || p_.commands.waiting()) return false;
    if (SteadyClock::now() >= *last_commit_ + kCommitHold) return false;
    return trace::next_reserved_sequence(*p_.producer) - committed_end_ < kHoldBacklog;
  }

  void set_held(bool held) {
    held_ = held;
    p_.status->holding.store(held);
  }

  // The producer's clock: never behind the previous pump's.
  std::uint64_t pump_time(std::uint64_t at = 0) {
    pump_at_ = std::max({pump_at_, at, p_.clock->monotonic_ms()});
    return pump_at_;
  }

  // Pumps until the producer is idle, or for kBatchesPerPass batches while output keeps coming, or until
  // a command waits (busy_: the loop then serves the command and pumps on without waiting for a wake).
  bool pump_until_idle() {
    busy_ = false;
    if (retry_waiting()) return true;
    const std::uint64_t now = pump_time();
    for (std::uint64_t batches = 0; batches < kBatchesPerPass; ++batches) {
      if (++busy_calls_ > kMaxPumpCalls) {
        fault(failure("producer pump exceeded its bounded iteration limit", TraceFailureStage::StorePump));
        return false;
      }
      auto outcome = trace::pump_producer(writer_, now);
      if (!outcome) {
        if (transient_pump_error(outcome.error())) {
          note_transient();
          return true;
        }
        fault(failure(outcome.error().message(), TraceFailureStage::StorePump));
        return false;
      }
      note_progress();
      if (std::holds_alternative<trace::PumpOutcome::Committed>(outcome->value)) {
        last_commit_ = SteadyClock::now();
        committed_end_ = trace::producer_status(writer_).committed_horizon_end;
        // What arrived during this commit waits for the next slot, unless it is already a backlog.
        if (hold_output_commit()) {
          set_held(true);
          busy_calls_ = 0;
          update_from_writer();
          return true;
        }
      }
      if (std::holds_alternative<trace::PumpOutcome::Idle>(outcome->value)) {
        busy_calls_ = 0;
        update_from_writer();
        return true;
      }
      if (p_.commands.waiting()) break;  // a caller waits: its command goes first
    }
    busy_ = true;
    update_from_writer();
    return true;
  }

  void update_from_writer() {
    const trace::ProducerStatus status = trace::producer_status(writer_);
    committed_end_ = status.committed_horizon_end;
    std::lock_guard<std::mutex> lock(p_.status->mu);
    p_.status->committed_end = status.committed_horizon_end;
    p_.status->producer_state = status.state;
  }

  void fault(TraceRuntimeFailure f) {
    faulted_ = true;
    p_.accepting->store(false);
    record_worker_fault(*p_.status, p_.prepared.required, std::move(f));
  }

  // Waits out a store back-off (or a short poll) before `deadline`, renewing the lease meanwhile; false
  // when the deadline passed or the runtime is being dropped.
  std::optional<Outcome> pause(Deadline deadline) {
    if (p_.stopping->load()) return Outcome{Outcome::Kind::kGaveUp, "terminal trace runtime is stopping"};
    const auto now = SteadyClock::now();
    if (now >= deadline) return Outcome{Outcome::Kind::kGaveUp, "trace store stayed busy past the deadline"};
    auto until = now + kDrainPoll;
    if (retry_at_ && *retry_at_ > until) until = *retry_at_;
    std::this_thread::sleep_until(std::min(until, deadline));
    if (auto renewed = renew_if_due(); !renewed) {
      renewal_error_ = renewed.error();
      return Outcome{Outcome::Kind::kFailed, renewed.error().message()};
    }
    // No store call starts past the deadline: the caller has stopped waiting for it.
    if (SteadyClock::now() >= deadline)
      return Outcome{Outcome::Kind::kGaveUp, "trace store stayed busy past the deadline"};
    return std::nullopt;
  }

  // A drain step that neither stops the drain nor found the producer idle.
  struct GoOn {};
  using DrainStep = std::variant<trace::PumpOutcome::Idle, GoOn, Outcome>;

  // One step of a drain: waits out a store back-off, counts the pump call against the drain's bound
  // (`calls`), pumps at `at` (or later: the producer's clock never goes back) and absorbs a passing
  // store failure. The producer's idle outcome, GoOn, or the Outcome the drain stops with.
  DrainStep drain_step(std::uint64_t& calls, std::uint64_t at, Deadline deadline) {
    if (retry_waiting()) {
      if (auto stop = pause(deadline)) return *stop;
      return GoOn{};
    }
    if (++calls > kMaxPumpCalls)
      return Outcome{Outcome::Kind::kFailed, "producer drain exceeded its bounded iteration limit"};
    auto outcome = trace::pump_producer(writer_, pump_time(at));
    if (!outcome) {
      if (!transient_pump_error(outcome.error()))
        return Outcome{Outcome::Kind::kFailed, outcome.error().message()};
      note_transient();
      return GoOn{};
    }
    note_progress();
    if (const auto* idle = std::get_if<trace::PumpOutcome::Idle>(&outcome->value)) return *idle;
    return GoOn{};
  }

  // Pumps until the records before `through` are committed. More records arriving meanwhile are left
  // to later pumps; records held behind a hole wait for the hole's reorder wait in real time.
  Outcome drain_through(std::uint64_t through, Deadline deadline) {
    // Nothing past what was reserved can be waited for.
    through = std::min(through, trace::producer_status(writer_).next_reserved_sequence);
    for (std::uint64_t calls = 0;;) {
      if (trace::producer_status(writer_).committed_horizon_end >= through) {
        update_from_writer();
        return {};
      }
      DrainStep step = drain_step(calls, 0, deadline);
      if (auto* stop = std::get_if<Outcome>(&step)) return std::move(*stop);
      if (std::holds_alternative<trace::PumpOutcome::Idle>(step)) {
        if (auto stop = pause(deadline)) return *stop;
      }
    }
  }

  // The last drain: everything admitted is committed, holes are declared at once (nothing pumps after
  // it). A store that stays busy is retried until the deadline.
  Outcome drain_final(Deadline deadline) {
    const std::uint64_t wait = p_.prepared.producer.max_reorder_wait_ms;
    const std::uint64_t now = pump_time();
    if (now > std::numeric_limits<std::uint64_t>::max() - wait)
      return Outcome{Outcome::Kind::kFailed, "shutdown reorder deadline overflowed"};
    std::uint64_t at = now;
    bool holes_declared = false;
    for (std::uint64_t calls = 0;;) {
      DrainStep step = drain_step(calls, at, deadline);
      if (auto* stop = std::get_if<Outcome>(&step)) return std::move(*stop);
      const auto* idle = std::get_if<trace::PumpOutcome::Idle>(&step);
      if (!idle) continue;
      if (!idle->more_work) {
        update_from_writer();
        return {};
      }
      if (!holes_declared) {
        at = pump_time(now + wait);
        holes_declared = true;
        continue;
      }
      // A reservation that raced the end of admission has not pushed its record yet.
      if (SteadyClock::now() >= deadline)
        return Outcome{Outcome::Kind::kFailed, "producer remained buffered after the shutdown gap deadline"};
      if (auto stop = pause(deadline)) return *stop;
    }
  }

  // Runs a store call, trying a passing failure again after a back-off until the deadline.
  template <class T, class Call>
  trace::StoreResult<T> retrying(Deadline deadline, Call call) {
    for (;;) {
      trace::StoreResult<T> result = call();
      if (result || !transient_store_error(result.error())) {
        if (result) note_progress();
        return result;
      }
      note_transient();
      if (auto stop = pause(deadline)) {
        if (stop->kind == Outcome::Kind::kFailed && renewal_error_) return std::unexpected(*renewal_error_);
        return result;
      }
    }
  }

  template <class Reply>
  bool answer_drain(const Outcome& drained, typename Channel<Reply>::Sender& reply, TraceFailureStage stage) {
    TraceRuntimeFailure f = failure(drained.text, stage);
    if (drained.kind == Outcome::Kind::kFailed) {
      fault(f);
      (void)reply.try_send(Reply{std::move(f)});
      return false;
    }
    // Given up at the caller's deadline: the command fails, the trace goes on.
    (void)reply.try_send(Reply{std::move(f)});
    return true;
  }

  bool handle(WorkerCommand command) {
    // A caller waits for the answer: this worker's writes go first until it is given.
    p_.store->set_urgent(true);
    const bool go_on = handle_command(std::move(command));
    p_.store->set_urgent(false);
    return go_on;
  }

  bool handle_command(WorkerCommand command) {
    if (std::holds_alternative<StopCommand>(command)) {
      abandon();
      return false;
    }
    if (auto* check = std::get_if<CheckActionCommand>(&command)) {
      auto recorded =
          retrying<bool>(check->deadline, [&] { return p_.store->action_id_recorded(check->action_id); });
      if (recorded) {
        (void)check->reply.try_send(CheckReply{*recorded});
      } else {
        (void)check->reply.try_send(
            CheckReply{failure(recorded.error().message(), TraceFailureStage::FactPersistence)});
      }
      return true;
    }
    if (auto* finalize = std::get_if<FinalizeCommand>(&command)) {
      finalizing_ = true;
      p_.accepting->store(false);
      if (Outcome drained = drain_final(finalize->deadline); drained.kind != Outcome::Kind::kDone) {
        TraceRuntimeFailure f = failure(drained.text, TraceFailureStage::Finalization);
        fault(f);
        (void)finalize->reply.try_send(std::unexpected(std::move(f)));
        return false;
      }
      auto outcome = finalize_trace(std::move(finalize->exit), finalize->sealed_at_ms, finalize->deadline);
      if (!outcome) fault(outcome.error());
      (void)finalize->reply.try_send(std::move(outcome));
      return false;
    }
    if (auto* action = std::get_if<CommitActionCommand>(&command)) {
      const std::uint64_t s = action->action->sequence;
      const std::uint64_t through = s == std::numeric_limits<std::uint64_t>::max() ? s : s + 1;
      if (Outcome drained = drain_through(through, action->deadline); drained.kind != Outcome::Kind::kDone)
        return answer_drain<ActionReply>(drained, action->reply, TraceFailureStage::StorePump);
      auto stored =
          retrying<bool>(action->deadline, [&] { return p_.store->record_input_action(*action->action); });
      trace::StoreResult<bool> related =
          stored ? retrying<bool>(action->deadline,
                                  [&] { return p_.store->persist_relations(*action->relation); })
                 : trace::StoreResult<bool>(std::unexpected(stored.error()));
      if (!related) return answer_store_error<ActionReply>(related.error(), action->reply);
      update_from_writer();
      (void)action->reply.try_send(ActionReply{ActionCommit{*stored, *related}});
      return true;
    }
    auto& bundle = std::get<CommitBundleCommand>(command);
    if (Outcome drained = drain_through(bundle.request->event_range.end_exclusive, bundle.deadline);
        drained.kind != Outcome::Kind::kDone)
      return answer_drain<BundleReply>(drained, bundle.reply, TraceFailureStage::StorePump);
    auto committed = retrying<trace::ObservationBundleCommit>(
        bundle.deadline, [&] { return p_.store->commit_observation_bundle(*bundle.request); });
    if (!committed) return answer_store_error<BundleReply>(committed.error(), bundle.reply);
    update_from_writer();
    (void)bundle.reply.try_send(BundleReply{std::move(*committed)});
    return true;
  }

  // A rejection refuses this request only; a passing failure that outlasted the caller's deadline fails
  // the command only; anything else is a fault of the trace.
  template <class Reply>
  bool answer_store_error(const trace::TraceStoreError& error, typename Channel<Reply>::Sender& reply) {
    if (rejects_the_request(error)) {
      (void)reply.try_send(Reply{Rejected{error.message()}});
      return true;
    }
    TraceRuntimeFailure f = failure(error.message(), TraceFailureStage::FactPersistence);
    if (transient_store_error(error)) {
      (void)reply.try_send(Reply{std::move(f)});
      return true;
    }
    fault(f);
    (void)reply.try_send(Reply{std::move(f)});
    return false;
  }

  FinalizeReply finalize_trace(std::optional<trace::ProcessExit> exit, std::uint64_t sealed_at_ms,
                               Deadline deadline) {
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
    auto committed =
        retrying<trace::CommittedGaps>(deadline, [&] { return p_.store->read_committed_gaps(); });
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
    auto sealed = retrying<trace::SealOutcome>(
        deadline, [&] { return p_.store->seal_trace(final_manifest, ledger, seal); });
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
  std::uint64_t last_pass_ = 0;                      // monotonic time of the loop's last pass
  std::uint64_t next_renewal_ = 0;                   // monotonic time of the next lease renewal
  std::uint64_t pump_at_ = 0;                        // the time of the last pump
  std::optional<SteadyClock::time_point> retry_at_;  // a passing store failure waits until then
  std::chrono::milliseconds backoff_ = kRetryFirst;
  std::optional<trace::TraceStoreError> renewal_error_;  // the lease renewal that failed for good
  bool busy_ = false;                                    // the last pass stopped before the producer was idle
  bool held_ = false;  // output waits for the next commit slot (hold_output_commit)
  std::optional<SteadyClock::time_point> last_commit_;  // of the last batch the pump committed
  std::uint64_t committed_end_ = 0;                     // the committed horizon, as the last pump left it
  std::uint64_t busy_calls_ = 0;                        // pump calls since the producer was last idle
  bool faulted_ = false;
  bool finalizing_ = false;  // the finaliser holds the session's trace lock: nobody is told from here
};

}  // namespace

namespace {

void record_fault_locked(WorkerStatus& status, bool required, TraceRuntimeFailure f) {
  status.state = required ? TraceRuntimeState::fatal : TraceRuntimeState::degraded;
  status.producer_state = trace::ProducerState::Abandoned;
  if (!status.failure) status.failure = std::move(f);
}

}  // namespace

void record_worker_fault(WorkerStatus& status, bool required, TraceRuntimeFailure f) {
  std::lock_guard<std::mutex> lock(status.mu);
  record_fault_locked(status, required, std::move(f));
}

bool fail_if_lease_lapsed(WorkerStatus& status, bool required, std::uint64_t monotonic_now_ms) {
  std::lock_guard<std::mutex> lock(status.mu);
  if (!status.lease_lapses_at_ms || monotonic_now_ms < *status.lease_lapses_at_ms) return false;
  if (status.state == TraceRuntimeState::active) {
    record_fault_locked(status, required,
                        failure(trace::TraceStoreError(trace::TraceStoreError::LeaseExpired{}).message(),
                                TraceFailureStage::Heartbeat));
  }
  return true;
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
  active->stopping = std::make_shared<std::atomic<bool>>(false);
  active->status = std::make_shared<WorkerStatus>();
  active->status->committed_end = prepared.manifest.history_horizon.end_exclusive;
  active->required = prepared.required;
  active->pty_log_mode = pty_log_mode;
  active->clock = clock;
  active->database = store->database();
  active->commands = std::move(command_tx);
  active->wake = std::move(wake_tx);
  active->done = std::move(done_rx);

  auto worker = std::make_shared<TraceWorker>(TraceWorker::Parts{
      std::move(store), producer->worker, std::move(prepared), std::move(clock), std::move(command_rx),
      std::move(wake_rx), std::move(done_tx), active->accepting, active->stopping, active->status});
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
