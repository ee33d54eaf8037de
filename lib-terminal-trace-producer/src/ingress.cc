#include <limits>
#include <new>
#include <utility>

#include "shared_state.h"
#include "terminal_trace_contract/text_rules.h"

namespace vorlane::trace {
namespace {

constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();

// How long a control admission waits for a lane held by a swap whose thread was preempted: a dropped
// control record refuses the user's command, and on a loaded machine a holder can sit out a time slice.
constexpr std::chrono::microseconds kControlLaneHolderLimit{50'000};

std::atomic<std::uint64_t>& cell(ProducerShared& shared, Counter c) {
  return shared.counters[static_cast<std::size_t>(c)];
}

std::expected<std::uint64_t, IngressError> reserve_sequence(ProducerShared& shared) {
  std::uint64_t s = shared.next_sequence.load();
  do {
    if (s == kExhausted) return std::unexpected(IngressError{IngressError::SequenceExhausted{}});
  } while (!shared.next_sequence.compare_exchange_weak(s, s + 1));
  return s;
}

bool is_abandoned(const ProducerShared& shared) {
  return shared.stored_state.load() == kStoredAbandoned;
}

// A lane found poisoned: nothing more can be trusted of this trace.
IngressError poisoned_lane(ProducerShared& shared, IngressLane lane) {
  abandon_producer(shared);
  return IngressError{IngressError::LanePoisoned{lane}};
}

bool payload_scope_ok(const PayloadScope& scope, std::string_view trace_id) {
  if (const auto* action = std::get_if<PayloadScope::Action>(&scope.value)) {
    return action->trace_id == trace_id && check_contract_ref("action_id", action->action_id, "action://");
  }
  const EpisodeRef& episode = std::get<PayloadScope::Episode>(scope.value).episode;
  return episode.trace_id == trace_id && check_contract_ref("episode_id", episode.episode_id, "episode://") &&
         episode.range.start_inclusive < episode.range.end_exclusive;
}

AdmissionOutcome dropped(std::uint64_t sequence, DropReason reason, IngressLane lane) {
  return AdmissionOutcome{true, sequence, reason, lane};
}

// Appends under the held lock; a failed append poisons the lane.
bool append_item(Lane& lane, LaneItem&& item) {
  try {
    lane.items.push_back(std::move(item));
    return true;
  } catch (const std::bad_alloc&) {
    lane.poisoned = true;
    return false;
  }
}

// Counts one attributed admission in progress for as long as it lives.
class AttributedTicket {
 public:
  explicit AttributedTicket(std::atomic<std::uint64_t>* gate) : gate_(gate) {}
  AttributedTicket(const AttributedTicket&) = delete;
  AttributedTicket& operator=(const AttributedTicket&) = delete;
  ~AttributedTicket() {
    if (gate_) gate_->fetch_sub(1);
  }

 private:
  std::atomic<std::uint64_t>* gate_;
};

std::optional<LaneItem> pop_item(Lane& lane) {
  lane.lock.lock();
  WordLockHold hold(lane.lock);
  if (lane.items.empty()) return std::nullopt;
  LaneItem item = lane.items.pop_front();
  lane.bytes -= item.byte_count;
  return item;
}

std::uint64_t take_items(Lane& lane, RingFifo<LaneItem>& into) {
  lane.lock.lock();
  WordLockHold hold(lane.lock);
  lane.items.swap(into);
  return std::exchange(lane.bytes, 0);
}

bool nonempty(Lane& lane) {
  lane.lock.lock();
  WordLockHold hold(lane.lock);
  return !lane.items.empty();
}

}  // namespace

std::string IngressError::message() const {
  if (const auto* config = std::get_if<ProducerConfigError>(&value)) return config->message();
  if (std::holds_alternative<SequenceExhausted>(value)) return "terminal trace sequence is exhausted";
  if (std::holds_alternative<AttributedActionsFenced>(value)) return "attributed actions are fenced";
  if (std::holds_alternative<Abandoned>(value)) return "terminal trace producer is abandoned";
  return std::string(ingress_lane_text(std::get<LanePoisoned>(value).lane)) + " ingress lane is poisoned";
}

std::expected<NewProducer, IngressError> new_producer(WriterRefs refs, std::string activation_ref,
                                                      ProducerConfig config, std::uint64_t initial_sequence) {
  if (auto r = validate_producer_config(config); !r) return std::unexpected(IngressError{r.error()});
  if (initial_sequence == kExhausted) return std::unexpected(IngressError{IngressError::SequenceExhausted{}});
  auto shared =
      std::make_shared<ProducerShared>(std::move(refs), std::move(activation_ref), config, initial_sequence);
  return NewProducer{shared, shared, initial_sequence};
}

std::expected<AdmissionOutcome, IngressError> admit_data(ProducerShared& shared, Presentation presentation,
                                                         std::optional<PayloadScope> scope_request,
                                                         std::uint64_t wall_ms, std::uint64_t monotonic_ms) {
  if (is_abandoned(shared)) return std::unexpected(IngressError{IngressError::Abandoned{}});
  auto sequence = reserve_sequence(shared);
  if (!sequence) return std::unexpected(sequence.error());
  const std::uint64_t s = *sequence;
  const ProducerConfig& config = shared.config;
  const std::uint64_t bytes = presentation.bytes ? presentation.bytes->size() : 0;
  // A metadata-only trace never stores the bytes: the record keeps the length only.
  const std::uint64_t held = config.retain_payload_bytes ? bytes : 0;
  if (!config.retain_payload_bytes) presentation.bytes.reset();

  auto drop = [&](DropReason reason) {
    record_drop(shared, s, IngressLane::Data, reason, bytes, false);
    return dropped(s, reason, IngressLane::Data);
  };
  if (bytes > config.max_payload_bytes) return drop(DropReason::DataRecordTooLarge);
  if (scope_request && !payload_scope_ok(*scope_request, shared.refs.trace_id)) {
    return drop(DropReason::InvalidPayloadRequest);
  }

  Lane& lane = shared.data;
  if (!lane.lock.try_lock_briefly()) return drop(DropReason::DataLaneBusy);
  WordLockHold hold(lane.lock);
  if (lane.poisoned) {
    hold.release();
    return std::unexpected(poisoned_lane(shared, IngressLane::Data));
  }
  if (lane.items.size() >= config.data_event_capacity) {
    hold.release();
    return drop(DropReason::DataEventCapacity);
  }
  std::uint64_t total = 0;
  if (__builtin_add_overflow(lane.bytes, held, &total) || total > config.data_byte_capacity) {
    hold.release();
    return drop(DropReason::DataByteCapacity);
  }
  LaneItem item{IngressLane::Data,
                false,
                false,
                DataItemBody{std::move(presentation), std::move(scope_request)},
                s,
                wall_ms,
                monotonic_ms,
                held,
                bytes};
  if (!append_item(lane, std::move(item))) {
    hold.release();
    return std::unexpected(poisoned_lane(shared, IngressLane::Data));
  }
  lane.bytes = total;
  return AdmissionOutcome{false, s, std::nullopt, IngressLane::Data};
}

std::expected<AdmissionOutcome, IngressError> admit_control(ProducerShared& shared, TerminalEventBody body,
                                                            bool attributed, bool emergency,
                                                            std::uint64_t wall_ms,
                                                            std::uint64_t monotonic_ms) {
  if (is_abandoned(shared)) return std::unexpected(IngressError{IngressError::Abandoned{}});
  std::optional<AttributedTicket> ticket;
  if (attributed) {
    std::uint64_t gate = shared.attributed_gate.load();
    for (;;) {
      if (gate & kFenceBit) return std::unexpected(IngressError{IngressError::AttributedActionsFenced{}});
      if ((gate & kGateCountMask) == kGateCountMask) {
        degrade_producer(shared);
        return std::unexpected(IngressError{IngressError::AttributedActionsFenced{}});
      }
      if (shared.attributed_gate.compare_exchange_weak(gate, gate + 1)) break;
    }
    ticket.emplace(&shared.attributed_gate);
  }
  auto sequence = reserve_sequence(shared);
  if (!sequence) return std::unexpected(sequence.error());
  const std::uint64_t s = *sequence;
  const ProducerConfig& config = shared.config;
  const std::uint64_t capacity =
      config.control_event_capacity + (emergency ? config.control_emergency_capacity : 0);

  auto drop = [&](DropReason reason) {
    record_drop(shared, s, IngressLane::Control, reason, 0, true);
    return dropped(s, reason, IngressLane::Control);
  };
  Lane& lane = shared.control;
  if (!lane.lock.try_lock_within(kControlLaneHolderLimit)) return drop(DropReason::ControlLaneBusy);
  WordLockHold hold(lane.lock);
  if (lane.poisoned) {
    hold.release();
    return std::unexpected(poisoned_lane(shared, IngressLane::Control));
  }
  if (lane.items.size() >= capacity) {
    hold.release();
    return drop(DropReason::ControlEventCapacity);
  }
  LaneItem item{IngressLane::Control, attributed, emergency, std::move(body), s, wall_ms, monotonic_ms, 0, 0};
  if (!append_item(lane, std::move(item))) {
    hold.release();
    return std::unexpected(poisoned_lane(shared, IngressLane::Control));
  }
  return AdmissionOutcome{false, s, std::nullopt, IngressLane::Control};
}

void record_drop(ProducerShared& shared, std::uint64_t sequence, IngressLane lane, DropReason reason,
                 std::uint64_t bytes, bool fence) {
  // Drops pending counts data drops that will be committed as gaps: only those that are ledgered. One
  // that cannot be ledgered ends inside an unknown hole (and has degraded the producer).
  const bool data = lane == IngressLane::Data;
  if (data) {
    checked_add_counter(shared, Counter::DataDroppedEvents, 1);
    checked_add_counter(shared, Counter::DroppedBytes, bytes);
  } else {
    checked_add_counter(shared, Counter::ControlDroppedEvents, 1);
  }
  if (fence) degrade_producer(shared);

  DropLedger& ledger = shared.ledger;
  if (!ledger.lock.try_lock_briefly()) {
    degrade_producer(shared);  // counted, not ledgered
    return;
  }
  WordLockHold hold(ledger.lock);
  if (ledger.poisoned) {
    degrade_producer(shared);
    return;
  }
  if (!ledger.segments.empty()) {
    DropSegment& last = ledger.segments.back();
    if (last.end == sequence && last.lane == lane && last.reason == reason) {
      std::uint64_t events = 0;
      std::uint64_t total = 0;
      if (sequence == kExhausted || __builtin_add_overflow(last.event_count, 1, &events) ||
          __builtin_add_overflow(last.byte_count, bytes, &total)) {
        degrade_producer(shared);
        return;
      }
      last.end = sequence + 1;
      last.event_count = events;
      last.byte_count = total;
      if (data) checked_add_counter(shared, Counter::DropsPending, 1);
      return;
    }
  }
  if (ledger.segments.size() >= shared.config.drop_segment_capacity || sequence == kExhausted) {
    degrade_producer(shared);
    return;
  }
  try {
    ledger.segments.push_back(DropSegment{sequence, sequence + 1, 1, bytes, reason, lane});
    if (data) checked_add_counter(shared, Counter::DropsPending, 1);
  } catch (const std::bad_alloc&) {
    ledger.poisoned = true;
    degrade_producer(shared);
  }
}

void checked_add_counter(ProducerShared& shared, Counter counter, std::uint64_t amount) {
  auto& c = cell(shared, counter);
  std::uint64_t v = c.load();
  std::uint64_t next = 0;
  do {
    if (__builtin_add_overflow(v, amount, &next)) {
      degrade_producer(shared);
      return;
    }
  } while (!c.compare_exchange_weak(v, next));
}

void checked_sub_counter(ProducerShared& shared, Counter counter, std::uint64_t amount) {
  auto& c = cell(shared, counter);
  std::uint64_t v = c.load();
  do {
    if (v < amount) {
      degrade_producer(shared);
      return;
    }
  } while (!c.compare_exchange_weak(v, v - amount));
}

std::uint64_t counter_value(const ProducerShared& shared, Counter counter) {
  return shared.counters[static_cast<std::size_t>(counter)].load();
}

ProducerState producer_state(const ProducerShared& shared) {
  const std::uint8_t stored = shared.stored_state.load();
  if (stored == kStoredDegraded || stored == kStoredAbandoned) return static_cast<ProducerState>(stored);
  if (shared.store_failing.load() != 0) return ProducerState::StoreRetrying;
  if (counter_value(shared, Counter::DropsPending) != 0) return ProducerState::DropsPending;
  return ProducerState::Healthy;
}

std::uint64_t next_reserved_sequence(const ProducerShared& shared) {
  return shared.next_sequence.load();
}

std::uint64_t committed_sequence_end(const ProducerShared& shared) {
  return shared.committed_end.load();
}

bool is_attributed_fenced(const ProducerShared& shared) {
  return (shared.attributed_gate.load() & kFenceBit) != 0;
}

void degrade_producer(ProducerShared& shared) {
  shared.attributed_gate.fetch_or(kFenceBit);
  std::uint8_t state = shared.stored_state.load();
  while (state != kStoredDegraded && state != kStoredAbandoned &&
         !shared.stored_state.compare_exchange_weak(state, kStoredDegraded)) {
  }
}

void abandon_producer(ProducerShared& shared) {
  shared.attributed_gate.fetch_or(kFenceBit);
  shared.stored_state.store(kStoredAbandoned);
}

bool data_lane_nonempty(ProducerShared& shared) {
  return nonempty(shared.data);
}

bool control_lane_nonempty(ProducerShared& shared) {
  return nonempty(shared.control);
}

bool drop_ledger_nonempty(ProducerShared& shared) {
  shared.ledger.lock.lock();
  WordLockHold hold(shared.ledger.lock);
  return !shared.ledger.segments.empty();
}

std::optional<LaneItem> pop_data_item(ProducerShared& shared) {
  return pop_item(shared.data);
}

std::optional<LaneItem> pop_control_item(ProducerShared& shared) {
  return pop_item(shared.control);
}

std::optional<DropSegment> pop_drop_segment(ProducerShared& shared) {
  shared.ledger.lock.lock();
  WordLockHold hold(shared.ledger.lock);
  if (shared.ledger.segments.empty()) return std::nullopt;
  return shared.ledger.segments.pop_front();
}

std::uint64_t take_data_items(ProducerShared& shared, RingFifo<LaneItem>& into) {
  return take_items(shared.data, into);
}

std::uint64_t take_control_items(ProducerShared& shared, RingFifo<LaneItem>& into) {
  return take_items(shared.control, into);
}

void take_drop_segments(ProducerShared& shared, RingFifo<DropSegment>& into) {
  shared.ledger.lock.lock();
  WordLockHold hold(shared.ledger.lock);
  shared.ledger.segments.swap(into);
}

LaneLengths lane_lengths(ProducerShared& shared) {
  LaneLengths out;
  shared.data.lock.lock();
  WordLockHold data(shared.data.lock);
  shared.control.lock.lock();
  WordLockHold control(shared.control.lock);
  shared.ledger.lock.lock();
  WordLockHold ledger(shared.ledger.lock);
  out.data_records = shared.data.items.size();
  out.data_bytes = shared.data.bytes;
  out.control_records = shared.control.items.size();
  out.ledger_segments = shared.ledger.segments.size();
  return out;
}

void set_store_failing(ProducerShared& shared) {
  shared.store_failing.store(1);
}

void clear_store_failing(ProducerShared& shared) {
  shared.store_failing.store(0);
}

}  // namespace vorlane::trace
