#include "terminal_trace_records/prepared.h"

#include <string>
#include <utility>

#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

EventStamp stamp_for(const WriterRefs& refs, std::uint64_t sequence, std::uint64_t wall_ms,
                     std::uint64_t monotonic_ms) {
  return EventStamp{refs.event_id_prefix + std::to_string(sequence), refs.trace_id, sequence, wall_ms,
                    monotonic_ms};
}

TerminalEvent event_from(const EventStamp& stamp, TerminalEventBody body) {
  return TerminalEvent{kTraceSchemaVersion, stamp.event_id, stamp.trace_id,
                       stamp.sequence,      stamp.wall_ms,  std::move(body)};
}

TerminalEventBody output_body(PayloadDescriptor descriptor, StreamSemantics semantics) {
  return TerminalEventBody{TerminalEventBody::OutputChunk{std::move(descriptor), semantics}};
}

}  // namespace

PayloadDescriptor metadata_payload_plan(std::uint64_t byte_len, bool payload_opt_in_enabled,
                                        bool has_scope_request) {
  const DigestOmissionReason reason = payload_opt_in_enabled && has_scope_request
                                          ? DigestOmissionReason::sensitive_without_grant
                                          : DigestOmissionReason::metadata_only_policy;
  return PayloadDescriptor{
      PayloadDescriptor::Metadata{PayloadDigest{PayloadDigest::Omitted{reason}}, byte_len,
                                  SensitivityDisposition{SensitivityDisposition::Unknown{}}}};
}

PreparedRecord make_control_item(const WriterRefs& refs, std::uint64_t sequence, std::uint64_t wall_ms,
                                 std::uint64_t monotonic_ms, TerminalEventBody body) {
  return PreparedRecord{ControlEvent{std::move(body), stamp_for(refs, sequence, wall_ms, monotonic_ms)}};
}

PreparedRecord make_data_item(const WriterRefs& refs, std::uint64_t sequence, std::uint64_t wall_ms,
                              std::uint64_t monotonic_ms, std::uint64_t source_sequence,
                              StreamSemantics stream_semantics, PayloadPlan plan) {
  EventStamp stamp = stamp_for(refs, sequence, wall_ms, monotonic_ms);
  if (auto* retained = std::get_if<ProtectedPayload>(&plan)) {
    return PreparedRecord{
        RetainedOutputEvent{std::move(*retained), source_sequence, stream_semantics, std::move(stamp)}};
  }
  return PreparedRecord{MetadataOutputEvent{std::get<PayloadDescriptor>(std::move(plan)), source_sequence,
                                            stream_semantics, std::move(stamp)}};
}

RecordResult<ProducerGap> make_producer_gap(const WriterRefs& refs, std::uint64_t start, std::uint64_t end,
                                            IngressLane lane, DropReason reason,
                                            std::uint64_t dropped_event_count,
                                            std::uint64_t dropped_byte_count) {
  if (start >= end) {
    return std::unexpected(TraceContractError{TraceContractError::InvertedRange{"producer_gap.range"}});
  }
  if (dropped_event_count == 0) {
    return std::unexpected(TraceRecordError::Zero{"producer_gap.dropped_event_count"});
  }
  if (dropped_event_count != end - start) {
    return std::unexpected(
        TraceRecordError::Invalid{"producer_gap.dropped_event_count", "must-equal-range-cardinality"});
  }
  std::string gap_id = refs.gap_id_prefix + std::to_string(start) + "-" + std::to_string(end);
  return ProducerGap{std::move(gap_id),   refs.trace_id,      start, end,
                     dropped_event_count, dropped_byte_count, lane,  reason};
}

SequenceRange record_range(const PreparedRecord& record) {
  return std::visit(Overloaded{
                        [](const ProducerGap& g) {
                          return SequenceRange{g.start, g.end};
                        },
                        [](const UnknownHole& h) {
                          return SequenceRange{h.start, h.end};
                        },
                        [](const auto& event) {
                          // An event at the largest sequence cannot be reserved; saturate anyway.
                          const std::uint64_t s = event.stamp.sequence;
                          return SequenceRange{s, s + (s == UINT64_MAX ? 0 : 1)};
                        },
                    },
                    record.value);
}

std::uint64_t prepared_item_bytes(const PreparedRecord& record) {
  if (const auto* retained = std::get_if<RetainedOutputEvent>(&record.value)) {
    return retained->payload.ciphertext.size();
  }
  return 0;
}

bool is_event_record(const PreparedRecord& record) {
  return !std::holds_alternative<ProducerGap>(record.value) &&
         !std::holds_alternative<UnknownHole>(record.value);
}

namespace {

// The contract event of an event record, unchecked; not-an-event for a gap or hole.
std::expected<TerminalEvent, TraceContractError> event_of(const PreparedRecord& record) {
  std::optional<TerminalEvent> event = std::visit(
      Overloaded{
          [](const ControlEvent& c) -> std::optional<TerminalEvent> { return event_from(c.stamp, c.body); },
          [](const MetadataOutputEvent& o) -> std::optional<TerminalEvent> {
            return event_from(o.stamp, output_body(o.payload, o.stream_semantics));
          },
          [](const RetainedOutputEvent& o) -> std::optional<TerminalEvent> {
            return event_from(o.stamp, output_body(o.payload.descriptor, o.stream_semantics));
          },
          [](const auto&) -> std::optional<TerminalEvent> { return std::nullopt; },
      },
      record.value);
  if (!event) return std::unexpected(TraceContractError::Inconsistent{"prepared_record", "not-an-event"});
  return std::move(*event);
}

TraceGap gap_of(const ProducerGap& gap) {
  return TraceGap{gap.gap_id,
                  gap.trace_id,
                  SequenceRange{gap.start, gap.end},
                  drop_reason_name(gap.reason),
                  gap.dropped_event_count,
                  gap.dropped_byte_count,
                  std::nullopt};
}

}  // namespace

std::expected<TerminalEvent, TraceContractError> materialize_terminal_event(const PreparedRecord& record,
                                                                            const TraceManifest& manifest) {
  auto event = event_of(record);
  if (!event) return event;
  if (auto r = validate_terminal_event(*event, manifest); !r) return std::unexpected(r.error());
  return event;
}

std::expected<TerminalEvent, TraceContractError> materialize_terminal_event(const PreparedRecord& record,
                                                                            const TraceManifest& manifest,
                                                                            ManifestValidated) {
  auto event = event_of(record);
  if (!event) return event;
  if (auto r = validate_terminal_event_against(*event, manifest); !r) return std::unexpected(r.error());
  return event;
}

std::expected<TraceGap, TraceContractError> materialize_trace_gap(const ProducerGap& gap,
                                                                  const TraceManifest& manifest) {
  TraceGap out = gap_of(gap);
  if (auto r = validate_trace_gap(out, manifest); !r) return std::unexpected(r.error());
  return out;
}

std::expected<TraceGap, TraceContractError> materialize_trace_gap(const ProducerGap& gap,
                                                                  const TraceManifest& manifest,
                                                                  ManifestValidated) {
  TraceGap out = gap_of(gap);
  if (auto r = validate_trace_gap_against(out, manifest); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vorlane::trace
