// Prepared records: what the producer's worker puts into a store batch, and how the store turns them
// back into contract records.
//
// A PreparedRecord is one of five forms, each covering a half-open sequence range:
//   ControlEvent         a control fact's body                                   [sequence, sequence + 1)
//   MetadataOutputEvent  an output chunk described by a bare "metadata" descriptor [sequence, sequence + 1)
//   RetainedOutputEvent  an output chunk with its protected payload               [sequence, sequence + 1)
//   ProducerGap          a ledgered drop, classified by lane and reason          [start, end)
//   UnknownHole          sequences that never arrived                            [start, end)
// Event ids are the writer's event_id_prefix followed by the sequence in decimal; a classified gap's id is
// the gap_id_prefix followed by "{start}-{end}". An unknown hole has no id here: the store forms it.
//
// A PendingBatch holds records in sequence order, each starting where the previous one ended; its
// coverage runs from the first start to the last end, and its byte_count is the sum of
// prepared_item_bytes (ciphertext bytes of retained payloads; every other form counts 0).
#ifndef TERMINAL_TRACE_RECORDS_PREPARED_H_
#define TERMINAL_TRACE_RECORDS_PREPARED_H_

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "terminal_trace_contract/errors.h"
#include "terminal_trace_contract/records.h"
#include "terminal_trace_records/lanes.h"
#include "terminal_trace_records/record_error.h"

namespace vorlane::trace {

// Identity and times of one event record. The monotonic time orders records locally and never enters
// the stored event.
struct EventStamp {
  std::string event_id;
  std::string trace_id;
  std::uint64_t sequence = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t monotonic_ms = 0;
  bool operator==(const EventStamp&) const = default;
};

// A retained payload: the descriptor and the ciphertext the store keeps as given.
struct ProtectedPayload {
  PayloadDescriptor descriptor;
  std::string key_epoch_ref;  // "key-epoch://"
  std::string ciphertext;     // raw bytes
  bool operator==(const ProtectedPayload&) const = default;
};

struct ControlEvent {
  TerminalEventBody body;
  EventStamp stamp;
  bool operator==(const ControlEvent&) const = default;
};

struct MetadataOutputEvent {
  PayloadDescriptor payload;
  std::uint64_t source_sequence = 0;
  StreamSemantics stream_semantics = StreamSemantics::posix_pty_bytes;
  EventStamp stamp;
  bool operator==(const MetadataOutputEvent&) const = default;
};

struct RetainedOutputEvent {
  ProtectedPayload payload;
  std::uint64_t source_sequence = 0;
  StreamSemantics stream_semantics = StreamSemantics::posix_pty_bytes;
  EventStamp stamp;
  bool operator==(const RetainedOutputEvent&) const = default;
};

struct ProducerGap {
  std::string gap_id;
  std::string trace_id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t dropped_event_count = 0;
  std::uint64_t dropped_byte_count = 0;
  IngressLane lane = IngressLane::Data;
  DropReason reason = DropReason::DataEventCapacity;
  bool operator==(const ProducerGap&) const = default;
};

struct UnknownHole {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  DropReason reason = DropReason::ReorderTimeout;
  bool operator==(const UnknownHole&) const = default;
};

struct PreparedRecord {
  std::variant<ControlEvent, MetadataOutputEvent, RetainedOutputEvent, ProducerGap, UnknownHole> value;
  bool operator==(const PreparedRecord&) const = default;
};

struct PendingBatch {
  std::vector<PreparedRecord> records;
  SequenceRange coverage;
  std::uint64_t byte_count = 0;
  bool operator==(const PendingBatch&) const = default;
};

// How an output chunk is described: a bare descriptor, or a retained payload.
using PayloadPlan = std::variant<PayloadDescriptor, ProtectedPayload>;

// The descriptor of an output chunk whose bytes are not kept: storage "metadata", digest omitted,
// sensitivity "unknown". The omission reason is "metadata_only_policy" unless payload opt-in is enabled
// and the chunk came with a payload scope request, then "sensitive_without_grant".
PayloadDescriptor metadata_payload_plan(std::uint64_t byte_len, bool payload_opt_in_enabled,
                                        bool has_scope_request);

PreparedRecord make_control_item(const WriterRefs& refs, std::uint64_t sequence, std::uint64_t wall_ms,
                                 std::uint64_t monotonic_ms, TerminalEventBody body);
PreparedRecord make_data_item(const WriterRefs& refs, std::uint64_t sequence, std::uint64_t wall_ms,
                              std::uint64_t monotonic_ms, std::uint64_t source_sequence,
                              StreamSemantics stream_semantics, PayloadPlan plan);

// First failure wins: start < end ("producer_gap.range"), a nonzero event count
// ("producer_gap.dropped_event_count"), an event count equal to end - start
// ("must-equal-range-cardinality").
RecordResult<ProducerGap> make_producer_gap(const WriterRefs& refs, std::uint64_t start, std::uint64_t end,
                                            IngressLane lane, DropReason reason,
                                            std::uint64_t dropped_event_count,
                                            std::uint64_t dropped_byte_count);

// The sequence range the record covers.
SequenceRange record_range(const PreparedRecord& record);
std::uint64_t prepared_item_bytes(const PreparedRecord& record);
bool is_event_record(const PreparedRecord& record);

// The contract event of an event record, checked against the manifest (its error returned unchanged).
// occurred_at_ms is the record's wall time. A gap or hole record is refused as Inconsistent
// ("prepared_record", "not-an-event").
std::expected<TerminalEvent, TraceContractError> materialize_terminal_event(const PreparedRecord& record,
                                                                            const TraceManifest& manifest);

// Passed by a caller that validated the manifest itself, once for a whole batch: the record is checked
// against it as above, the manifest is not validated again.
struct ManifestValidated {};
std::expected<TerminalEvent, TraceContractError> materialize_terminal_event(const PreparedRecord& record,
                                                                            const TraceManifest& manifest,
                                                                            ManifestValidated);
std::expected<TraceGap, TraceContractError> materialize_trace_gap(const ProducerGap& gap,
                                                                  const TraceManifest& manifest,
                                                                  ManifestValidated);

// The contract gap of a classified gap: reason_code is the drop reason's name, dropped_byte_count present,
// checked against the manifest.
std::expected<TraceGap, TraceContractError> materialize_trace_gap(const ProducerGap& gap,
                                                                  const TraceManifest& manifest);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_RECORDS_PREPARED_H_
