// The state one trace's admitting threads and its worker share, and the worker's view of it.
//
// Lanes and the drop ledger are FIFOs behind word locks; a `poisoned` flag (read and written under the
// lock) marks a FIFO whose holder failed while holding it. Counters, the attributed-action gate and the
// stored state are shared words changed only by sequentially consistent atomic operations.
// Lock order, where more than one is held (lane_lengths only): data lane, control lane, drop ledger.
// The worker takes a lane's or the ledger's whole queue out under one short hold (take_*), so an
// admission, which only tries a lock over a brief spin, practically never finds one held.
#ifndef TERMINAL_TRACE_PRODUCER_SHARED_STATE_H_
#define TERMINAL_TRACE_PRODUCER_SHARED_STATE_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ring_fifo.h"
#include "terminal_trace_producer/ingress.h"
#include "word_lock.h"

namespace vorlane::trace {

inline constexpr std::uint64_t kFenceBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kGateCountMask = kFenceBit - 1;

// Stored state bytes (the reported states 1 and 2 are derived, never stored).
inline constexpr std::uint8_t kStoredLive = 0;
inline constexpr std::uint8_t kStoredDegraded = static_cast<std::uint8_t>(ProducerState::Degraded);
inline constexpr std::uint8_t kStoredAbandoned = static_cast<std::uint8_t>(ProducerState::Abandoned);

struct DataItemBody {
  Presentation presentation;
  std::optional<PayloadScope> scope_request;
};

// One admitted record: the element of both lanes and of the worker's reorder buffer.
struct LaneItem {
  IngressLane kind = IngressLane::Data;
  bool attributed = false;
  bool emergency = false;
  std::variant<DataItemBody, TerminalEventBody> body;
  std::uint64_t sequence = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t monotonic_ms = 0;
  // Bytes held and counted against the lane and reorder byte capacities: the chunk length for a data
  // record that keeps its bytes; 0 for a metadata-only data record and for control.
  std::uint64_t byte_count = 0;
  std::uint64_t chunk_length = 0;  // the chunk's length for data (its bytes may be gone), 0 for control
};

// One drop ledger entry: consecutive drops of one lane for one reason.
struct DropSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t event_count = 0;
  std::uint64_t byte_count = 0;
  DropReason reason = DropReason::DataEventCapacity;
  IngressLane lane = IngressLane::Data;
};

struct alignas(64) Lane {
  WordLock lock;
  bool poisoned = false;
  RingFifo<LaneItem> items;
  std::uint64_t bytes = 0;
};

struct alignas(64) DropLedger {
  WordLock lock;
  bool poisoned = false;
  RingFifo<DropSegment> segments;
};

// Counters: saturating, changed by compare-and-swap.
enum class Counter : std::size_t {
  DropsPending,
  DataDroppedEvents,
  DroppedBytes,
  ControlDroppedEvents,
  CommittedGapEvents,
  CommittedGapBytes,
  CommittedRetainedOutputs,
  CommittedMetadataOutputs,
  StoreAppendFailures,
  kCount,
};

class ProducerShared {
 public:
  ProducerShared(WriterRefs refs, std::string activation_ref, ProducerConfig config, std::uint64_t initial)
      : refs(std::move(refs)),
        activation_ref(std::move(activation_ref)),
        config(config),
        next_sequence(initial),
        committed_end(initial) {}

  const WriterRefs refs;
  const std::string activation_ref;
  const ProducerConfig config;

  alignas(64) std::atomic<std::uint64_t> next_sequence;
  // The committed horizon's end, published by the worker after each confirmed append.
  std::atomic<std::uint64_t> committed_end;
  Lane data;
  Lane control;
  DropLedger ledger;
  alignas(64) std::atomic<std::uint64_t> attributed_gate{0};
  std::atomic<std::uint8_t> stored_state{kStoredLive};
  std::atomic<std::uint8_t> store_failing{0};
  alignas(64) std::atomic<std::uint64_t> counters[static_cast<std::size_t>(Counter::kCount)]{};
};

// Drop accounting: counters, the fence for control drops, and the ledger (tried, never waited for).
void record_drop(ProducerShared& shared, std::uint64_t sequence, IngressLane lane, DropReason reason,
                 std::uint64_t bytes, bool fence);

// Saturating updates: an overflow or underflow leaves the counter unchanged and degrades the producer.
void checked_add_counter(ProducerShared& shared, Counter counter, std::uint64_t amount);
void checked_sub_counter(ProducerShared& shared, Counter counter, std::uint64_t amount);
std::uint64_t counter_value(const ProducerShared& shared, Counter counter);

// Worker side: these wait for the locks they take.
bool data_lane_nonempty(ProducerShared& shared);
bool control_lane_nonempty(ProducerShared& shared);
bool drop_ledger_nonempty(ProducerShared& shared);
std::optional<LaneItem> pop_data_item(ProducerShared& shared);
std::optional<LaneItem> pop_control_item(ProducerShared& shared);
std::optional<DropSegment> pop_drop_segment(ProducerShared& shared);

// Worker side, one short hold each: moves everything a lane or the ledger holds into `into`, which must
// be empty (the lane keeps `into`'s empty slots, so neither side allocates in steady use). Returns the
// lane's byte total that moved with the records.
std::uint64_t take_data_items(ProducerShared& shared, RingFifo<LaneItem>& into);
std::uint64_t take_control_items(ProducerShared& shared, RingFifo<LaneItem>& into);
void take_drop_segments(ProducerShared& shared, RingFifo<DropSegment>& into);

struct LaneLengths {
  std::uint64_t data_records = 0;
  std::uint64_t data_bytes = 0;
  std::uint64_t control_records = 0;
  std::uint64_t ledger_segments = 0;
};
LaneLengths lane_lengths(ProducerShared& shared);

void set_store_failing(ProducerShared& shared);
void clear_store_failing(ProducerShared& shared);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_PRODUCER_SHARED_STATE_H_
