// The worker side of the trace producer: orders admitted records, turns drops into gaps and commits
// contiguous batches through the store adapter.
//
// One pump step (pump_producer), in order:
//   1. an abandoned producer fails; a now_ms below the previous pump's degrades and fails;
//   2. a batch still pending from a failed append is retried, and nothing else happens;
//   3. drop ledger segments become classified gaps (keyed by start);
//   4. the lanes drain into a reorder buffer keyed by sequence, taking control_weight control records
//      then data_weight data records per turn while both lanes hold records, until the buffer holds
//      reorder_event_capacity records; a record over the buffer's byte capacity is dropped and ledgered;
//   5. a batch is built from the cursor on: the buffered record at the cursor, else the classified gap
//      starting there, else an unknown hole up to the next known sequence (the first buffered record or
//      gap, or the next reserved sequence as read before step 3, so that a record queued while the
//      worker drained is never inside the hole), declared at once when longer
//      than max_reorder_distance ("reorder_distance") or while the buffer is full ("reorder_capacity"),
//      otherwise once it has been waited for max_reorder_wait_ms ("reorder_timeout"); a batch holds at
//      most batch_event_capacity records and batch_byte_capacity payload bytes;
//   6. the batch is appended; the receipt must match its coverage, record count and byte count.
//
// Late arrivals: a session thread preempted between reserving a sequence and pushing its record (or
// ledgering its drop) may arrive after the worker committed that sequence inside an unknown hole. Such a
// record, or a drop segment wholly below the cursor, is discarded and counted in `late_arrivals`; a drop
// segment straddling the cursor is clipped to [cursor, end) with its event count reduced to match (its
// byte count is kept whole, so it may include bytes of the clipped sequences).
//
// Error texts (ProducerError::message):
//   Abandoned                  "terminal trace producer is abandoned"
//   AppendFailed               "atomic trace append failed: {store error kind text}", then " ({cause})"
//                              when the store gave one
//   InvalidBatch               "invalid trace batch: {store error kind text}"
//   Record                     the record error's text
//   DuplicateReservedSequence  "duplicate reserved sequence {}"
//   StaleSequence              "stale sequence {}"
//   ClassifiedGapOverlap       "classified gap ranges overlap"
//   SequenceMismatch           "expected sequence {}, found {}"
//   PreparedRecordTooLarge     "prepared record has {} bytes; maximum is {}"
//   ReceiptMismatch            "store append receipt mismatch: expected {}, got {}" (receipt debug forms)
//   ClockMovedBackward         "monotonic clock moved backward from {} to {}"
#ifndef TERMINAL_TRACE_PRODUCER_WRITER_H_
#define TERMINAL_TRACE_PRODUCER_WRITER_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "terminal_trace_producer/ingress.h"
#include "terminal_trace_records/prepared.h"
#include "terminal_trace_records/store_adapter.h"

namespace vorlane::trace {

struct ProducerError {
  struct Abandoned {
    bool operator==(const Abandoned&) const = default;
  };
  struct AppendFailed {
    StoreErrorKind kind;
    // Transient: the same batch stays pending and its retry may succeed (a busy database).
    StoreFailureClass failure_class = StoreFailureClass::Permanent;
    std::string cause;  // as StoreFailure's
    bool operator==(const AppendFailed&) const = default;
  };
  struct InvalidBatch {
    StoreErrorKind kind;
    bool operator==(const InvalidBatch&) const = default;
  };
  struct DuplicateReservedSequence {
    std::uint64_t sequence;
    bool operator==(const DuplicateReservedSequence&) const = default;
  };
  struct StaleSequence {
    std::uint64_t sequence;
    bool operator==(const StaleSequence&) const = default;
  };
  struct ClassifiedGapOverlap {
    bool operator==(const ClassifiedGapOverlap&) const = default;
  };
  struct SequenceMismatch {
    std::uint64_t expected;
    std::uint64_t found;
    bool operator==(const SequenceMismatch&) const = default;
  };
  struct PreparedRecordTooLarge {
    std::uint64_t bytes;
    std::uint64_t maximum;
    bool operator==(const PreparedRecordTooLarge&) const = default;
  };
  struct ReceiptMismatch {
    AppendReceipt expected;
    AppendReceipt got;
    bool operator==(const ReceiptMismatch&) const = default;
  };
  struct ClockMovedBackward {
    std::uint64_t from;
    std::uint64_t to;
    bool operator==(const ClockMovedBackward&) const = default;
  };
  std::variant<Abandoned, AppendFailed, InvalidBatch, TraceRecordError, DuplicateReservedSequence,
               StaleSequence, ClassifiedGapOverlap, SequenceMismatch, PreparedRecordTooLarge, ReceiptMismatch,
               ClockMovedBackward>
      value;
  std::string message() const;
  bool operator==(const ProducerError&) const = default;
};

struct PumpOutcome {
  struct Committed {
    SequenceRange coverage;
    std::uint64_t item_count = 0;
    std::uint64_t stored_bytes = 0;
    bool operator==(const Committed&) const = default;
  };
  struct Idle {
    bool more_work = false;
    std::uint64_t backlog = 0;
    std::uint64_t cursor = 0;
    bool operator==(const Idle&) const = default;
  };
  std::variant<Committed, Idle> value;
  bool operator==(const PumpOutcome&) const = default;
};

struct ProducerStatus {
  std::uint64_t next_reserved_sequence = 0;
  std::uint64_t cursor = 0;
  std::uint64_t committed_horizon_end = 0;
  std::uint64_t data_lane_records = 0;
  std::uint64_t data_lane_bytes = 0;
  std::uint64_t control_lane_records = 0;
  std::uint64_t drop_segments_waiting = 0;  // ledger segments plus classified gaps held by the writer
  std::uint64_t reorder_records = 0;
  std::uint64_t reorder_bytes = 0;
  std::uint64_t pending_batch_records = 0;
  std::uint64_t pending_batch_bytes = 0;
  std::uint64_t data_dropped_events = 0;
  std::uint64_t dropped_bytes = 0;
  std::uint64_t control_dropped_events = 0;
  std::uint64_t committed_gap_events = 0;
  std::uint64_t committed_gap_bytes = 0;
  std::uint64_t committed_retained_output_records = 0;
  std::uint64_t committed_metadata_output_records = 0;
  std::uint64_t store_append_failures = 0;
  ProducerState state = ProducerState::Healthy;
  bool attributed_fenced = false;
  // Sequences that arrived (as records or drop segments) after they had been committed in an unknown
  // hole, and were discarded.
  std::uint64_t late_arrivals = 0;
  bool operator==(const ProducerStatus&) const = default;
};

// Owned and used by the trace worker thread only. The adapter is borrowed and must outlive the writer.
class ProducerWriter {
 public:
  ProducerWriter(std::shared_ptr<ProducerShared> shared, std::uint64_t initial_sequence,
                 TraceStoreAdapter& store);
  ~ProducerWriter();
  ProducerWriter(const ProducerWriter&) = delete;
  ProducerWriter& operator=(const ProducerWriter&) = delete;

  // The kind of the last failed append, none after a successful one.
  std::optional<StoreErrorKind> last_store_error() const;
  // The same with whether that failure was transient.
  std::optional<StoreFailure> last_store_failure() const;

  struct Impl;

 private:
  friend std::expected<PumpOutcome, ProducerError> pump_producer(ProducerWriter&, std::uint64_t);
  friend ProducerStatus producer_status(const ProducerWriter&);
  std::unique_ptr<Impl> impl_;
};

// now_ms is the runtime's monotonic clock. A hole first seen by a pump at t is declared by the first pump
// at t + max_reorder_wait_ms or later.
std::expected<PumpOutcome, ProducerError> pump_producer(ProducerWriter& writer, std::uint64_t now_ms);
ProducerStatus producer_status(const ProducerWriter& writer);

// Seals a built list into a batch: empty -> EmptyBatch; a record not starting where the previous one
// ended, or covering nothing -> NonContiguousCoverage; a byte sum overflow -> ByteCountOverflow.
std::expected<PendingBatch, StoreErrorKind> seal_pending_batch(std::vector<PreparedRecord> records);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_PRODUCER_WRITER_H_
