#include "terminal_trace_producer/writer.h"

#include <algorithm>
#include <map>
#include <utility>

#include "shared_state.h"

namespace vorlane::trace {

struct ProducerWriter::Impl {
  Impl(std::shared_ptr<ProducerShared> s, std::uint64_t initial, TraceStoreAdapter& adapter)
      : shared(std::move(s)),
        store(adapter),
        config(shared->config),
        credits(config.control_weight),
        cursor(initial),
        committed_end(initial) {}

  std::shared_ptr<ProducerShared> shared;
  TraceStoreAdapter& store;
  std::optional<StoreFailure> last_store_error;
  const ProducerConfig config;
  std::uint64_t credits;
  IngressLane current_lane = IngressLane::Control;
  // What the worker took out of the lanes and the ledger in one hold each and has not used yet.
  RingFifo<LaneItem> taken_control;
  RingFifo<LaneItem> taken_data;
  std::uint64_t taken_data_bytes = 0;
  RingFifo<DropSegment> taken_segments;
  std::map<std::uint64_t, LaneItem> reorder;
  std::uint64_t reorder_bytes = 0;
  std::map<std::uint64_t, DropSegment> classified;
  std::uint64_t cursor;
  std::uint64_t committed_end;
  bool timer_armed = false;
  std::uint64_t hole_start = 0;
  std::uint64_t hole_first_seen = 0;
  std::optional<PreparedRecord> carried;
  std::optional<PendingBatch> pending;
  std::optional<std::uint64_t> last_pump;
  std::uint64_t late_arrivals = 0;
  // The next reserved sequence as read before this pump drained the lanes. A hole ends at or before it:
  // every sequence below it was reserved before the drain, so a record queued after the drain (with a
  // sequence at or above it) is never inside the hole.
  std::uint64_t reserved_before_drain = 0;

  using Result = std::expected<PumpOutcome, ProducerError>;
  using Step = std::expected<void, ProducerError>;

  std::unexpected<ProducerError> degrade_with(ProducerError error) {
    degrade_producer(*shared);
    return std::unexpected(std::move(error));
  }

  void count_late(const DropSegment& segment, std::uint64_t events) {
    late_arrivals += events;
    if (segment.lane == IngressLane::Data) checked_sub_counter(*shared, Counter::DropsPending, events);
  }

  Step classify_drop_segments() {
    while (classified.size() < config.drop_segment_capacity) {
      if (taken_segments.empty()) take_drop_segments(*shared, taken_segments);
      if (taken_segments.empty()) break;
      DropSegment segment = taken_segments.pop_front();
      if (segment.end <= cursor) {
        // Already committed inside an unknown hole.
        count_late(segment, segment.event_count);
        continue;
      }
      if (segment.start < cursor) {
        const std::uint64_t clipped = cursor - segment.start;
        count_late(segment, clipped);
        segment.start = cursor;
        segment.event_count -= clipped;
      }
      auto after = classified.lower_bound(segment.start);
      if (after != classified.end() && after->first == segment.start) {
        return degrade_with(ProducerError{ProducerError::DuplicateReservedSequence{segment.start}});
      }
      const bool overlaps_before =
          after != classified.begin() && std::prev(after)->second.end > segment.start;
      const bool overlaps_after = after != classified.end() && after->first < segment.end;
      if (overlaps_before || overlaps_after) {
        return degrade_with(ProducerError{ProducerError::ClassifiedGapOverlap{}});
      }
      classified.emplace_hint(after, segment.start, segment);
    }
    return {};
  }

  // Takes the next record by weighted turns; nothing when both lanes are empty.
  std::optional<LaneItem> take_next_item() {
    const bool control = !taken_control.empty();
    const bool data = !taken_data.empty();
    IngressLane lane = IngressLane::Control;
    if (control && data) {
      if (credits == 0) {
        current_lane = current_lane == IngressLane::Control ? IngressLane::Data : IngressLane::Control;
        credits = current_lane == IngressLane::Control ? config.control_weight : config.data_weight;
      }
      --credits;
      lane = current_lane;
    } else if (data) {
      lane = IngressLane::Data;
    } else if (!control) {
      return std::nullopt;
    }
    if (lane == IngressLane::Control) return taken_control.pop_front();
    LaneItem item = taken_data.pop_front();
    taken_data_bytes -= item.byte_count;
    return item;
  }

  // Takes each lane's queue out in one hold, unless what was taken earlier is not used up yet.
  void take_lanes() {
    if (taken_control.empty()) take_control_items(*shared, taken_control);
    if (taken_data.empty()) taken_data_bytes = take_data_items(*shared, taken_data);
  }

  Step drain_lanes() {
    take_lanes();
    while (reorder.size() < config.reorder_event_capacity) {
      auto taken = take_next_item();
      if (!taken) break;
      LaneItem& item = *taken;
      if (item.sequence < cursor) {
        // Already committed inside an unknown hole.
        ++late_arrivals;
        continue;
      }
      if (reorder.contains(item.sequence)) {
        return degrade_with(ProducerError{ProducerError::DuplicateReservedSequence{item.sequence}});
      }
      std::uint64_t total = 0;
      if (__builtin_add_overflow(reorder_bytes, item.byte_count, &total) ||
          total > config.reorder_byte_capacity) {
        record_drop(*shared, item.sequence, item.kind, DropReason::ReorderCapacity, item.chunk_length,
                    item.kind == IngressLane::Control);
        continue;
      }
      reorder_bytes = total;
      const std::uint64_t sequence = item.sequence;
      reorder.emplace(sequence, std::move(item));
    }
    return classify_drop_segments();
  }

  PreparedRecord record_from_item(LaneItem&& item) const {
    if (auto* body = std::get_if<TerminalEventBody>(&item.body)) {
      return make_control_item(shared->refs, item.sequence, item.wall_ms, item.monotonic_ms,
                               std::move(*body));
    }
    const auto& data = std::get<DataItemBody>(item.body);
    return make_data_item(shared->refs, item.sequence, item.wall_ms, item.monotonic_ms,
                          data.presentation.source_sequence, data.presentation.stream_semantics,
                          metadata_payload_plan(item.chunk_length, config.payload_opt_in_enabled,
                                                data.scope_request.has_value()));
  }

  // The unknown hole at the cursor, once it is due; nothing while it is still waited for.
  std::expected<std::optional<PreparedRecord>, ProducerError> due_hole(std::uint64_t now_ms) {
    std::optional<std::uint64_t> end;
    auto consider = [&](std::uint64_t candidate) {
      if (!end || candidate < *end) end = candidate;
    };
    if (!reorder.empty()) consider(reorder.begin()->first);
    if (!classified.empty()) consider(classified.begin()->first);
    if (cursor < reserved_before_drain) consider(reserved_before_drain);
    if (!end || *end <= cursor) return std::nullopt;

    DropReason reason = DropReason::ReorderTimeout;
    if (*end - cursor > config.max_reorder_distance) {
      reason = DropReason::ReorderDistance;
    } else if (reorder.size() >= config.reorder_event_capacity) {
      reason = DropReason::ReorderCapacity;
    } else {
      std::uint64_t waited = 0;
      if (timer_armed && hole_start == cursor) {
        waited = now_ms >= hole_first_seen ? now_ms - hole_first_seen : 0;
      } else {
        timer_armed = true;
        hole_start = cursor;
        hole_first_seen = now_ms;
      }
      if (waited < config.max_reorder_wait_ms) return std::nullopt;
    }
    // A trace with an unknown hole is no longer complete.
    degrade_producer(*shared);
    return PreparedRecord{UnknownHole{cursor, *end, reason}};
  }

  std::expected<std::vector<PreparedRecord>, ProducerError> build_pending_batch(std::uint64_t now_ms) {
    std::vector<PreparedRecord> list;
    // At most every buffered record and gap, a carried record and one hole.
    list.reserve(std::min<std::uint64_t>(config.batch_event_capacity,
                                         reorder.size() + classified.size() + (carried ? 1 : 0) + 1));
    std::uint64_t total = 0;
    while (list.size() < config.batch_event_capacity) {
      std::optional<PreparedRecord> record;
      if (carried) {
        record = std::move(*carried);
        carried.reset();
      } else if (auto it = reorder.find(cursor); it != reorder.end()) {
        LaneItem item = std::move(it->second);
        reorder.erase(it);
        reorder_bytes -= item.byte_count;
        record = record_from_item(std::move(item));
      } else if (auto gap = classified.find(cursor); gap != classified.end()) {
        const DropSegment segment = gap->second;
        classified.erase(gap);
        auto built = make_producer_gap(shared->refs, segment.start, segment.end, segment.lane, segment.reason,
                                       segment.event_count, segment.byte_count);
        if (!built) return std::unexpected(ProducerError{built.error()});
        record = PreparedRecord{std::move(*built)};
      } else {
        auto hole = due_hole(now_ms);
        if (!hole) return std::unexpected(hole.error());
        if (!*hole) break;
        record = std::move(**hole);
      }
      const SequenceRange range = record_range(*record);
      if (range.start_inclusive != cursor) {
        return degrade_with(ProducerError{ProducerError::SequenceMismatch{cursor, range.start_inclusive}});
      }
      const std::uint64_t size = prepared_item_bytes(*record);
      std::uint64_t next_total = 0;
      if (__builtin_add_overflow(total, size, &next_total) || next_total > config.batch_byte_capacity) {
        if (list.empty()) {
          return degrade_with(
              ProducerError{ProducerError::PreparedRecordTooLarge{size, config.batch_byte_capacity}});
        }
        carried = std::move(record);
        break;
      }
      cursor = range.end_exclusive;
      timer_armed = false;
      list.push_back(std::move(*record));
      total = next_total;
    }
    return list;
  }

  AppendResult append_to_store() {
    auto receipt = store.append_batch(*pending);
    if (!receipt) {
      last_store_error = receipt.error();
      return receipt;
    }
    last_store_error.reset();
    return receipt;
  }

  Result commit_pending_batch() {
    auto receipt = append_to_store();
    if (!receipt) {
      checked_add_counter(*shared, Counter::StoreAppendFailures, 1);
      set_store_failing(*shared);
      return std::unexpected(ProducerError{ProducerError::AppendFailed{
          receipt.error().kind, receipt.error().failure_class, receipt.error().cause}});
    }
    const PendingBatch& batch = *pending;
    const AppendReceipt expected{batch.coverage, batch.records.size(), batch.byte_count};
    if (*receipt != expected) {
      abandon_producer(*shared);
      return std::unexpected(ProducerError{ProducerError::ReceiptMismatch{expected, *receipt}});
    }
    committed_end = batch.coverage.end_exclusive;
    for (const PreparedRecord& record : batch.records) {
      if (std::holds_alternative<MetadataOutputEvent>(record.value)) {
        checked_add_counter(*shared, Counter::CommittedMetadataOutputs, 1);
      } else if (std::holds_alternative<RetainedOutputEvent>(record.value)) {
        checked_add_counter(*shared, Counter::CommittedRetainedOutputs, 1);
      } else if (const auto* gap = std::get_if<ProducerGap>(&record.value)) {
        if (gap->lane == IngressLane::Data) {
          checked_sub_counter(*shared, Counter::DropsPending, gap->dropped_event_count);
        }
        checked_add_counter(*shared, Counter::CommittedGapEvents, gap->dropped_event_count);
        checked_add_counter(*shared, Counter::CommittedGapBytes, gap->dropped_byte_count);
      }
    }
    shared->committed_end.store(committed_end);
    pending.reset();
    clear_store_failing(*shared);
    return PumpOutcome{PumpOutcome::Committed{receipt->coverage, receipt->item_count, receipt->stored_bytes}};
  }

  Result pump(std::uint64_t now_ms) {
    if (producer_state(*shared) == ProducerState::Abandoned) {
      return std::unexpected(ProducerError{ProducerError::Abandoned{}});
    }
    if (last_pump && now_ms < *last_pump) {
      return degrade_with(ProducerError{ProducerError::ClockMovedBackward{*last_pump, now_ms}});
    }
    last_pump = now_ms;
    if (pending) return commit_pending_batch();
    reserved_before_drain = next_reserved_sequence(*shared);
    if (auto r = classify_drop_segments(); !r) return std::unexpected(r.error());
    if (auto r = drain_lanes(); !r) return std::unexpected(r.error());
    auto list = build_pending_batch(now_ms);
    if (!list) return std::unexpected(list.error());
    if (list->empty()) {
      const std::uint64_t backlog = reorder.size() + classified.size() + (carried ? 1 : 0) +
                                    taken_control.size() + taken_data.size() + taken_segments.size();
      const bool more_work = backlog != 0 || cursor < next_reserved_sequence(*shared);
      return PumpOutcome{PumpOutcome::Idle{more_work, backlog, cursor}};
    }
    auto batch = seal_pending_batch(std::move(*list));
    if (!batch) return std::unexpected(ProducerError{ProducerError::InvalidBatch{batch.error()}});
    pending = std::move(*batch);
    return commit_pending_batch();
  }

  ProducerStatus status() const {
    ProducerShared& s = *shared;
    const LaneLengths lanes = lane_lengths(s);
    ProducerStatus out;
    out.next_reserved_sequence = next_reserved_sequence(s);
    out.cursor = cursor;
    out.committed_horizon_end = committed_end;
    out.data_lane_records = lanes.data_records + taken_data.size();
    out.data_lane_bytes = lanes.data_bytes + taken_data_bytes;
    out.control_lane_records = lanes.control_records + taken_control.size();
    out.drop_segments_waiting = lanes.ledger_segments + taken_segments.size() + classified.size();
    out.reorder_records = reorder.size();
    out.reorder_bytes = reorder_bytes;
    out.pending_batch_records = pending ? pending->records.size() : 0;
    out.pending_batch_bytes = pending ? pending->byte_count : 0;
    out.data_dropped_events = counter_value(s, Counter::DataDroppedEvents);
    out.dropped_bytes = counter_value(s, Counter::DroppedBytes);
    out.control_dropped_events = counter_value(s, Counter::ControlDroppedEvents);
    out.committed_gap_events = counter_value(s, Counter::CommittedGapEvents);
    out.committed_gap_bytes = counter_value(s, Counter::CommittedGapBytes);
    out.committed_retained_output_records = counter_value(s, Counter::CommittedRetainedOutputs);
    out.committed_metadata_output_records = counter_value(s, Counter::CommittedMetadataOutputs);
    out.store_append_failures = counter_value(s, Counter::StoreAppendFailures);
    out.state = producer_state(s);
    out.attributed_fenced = is_attributed_fenced(s);
    out.late_arrivals = late_arrivals;
    return out;
  }
};

ProducerWriter::ProducerWriter(std::shared_ptr<ProducerShared> shared, std::uint64_t initial_sequence,
                               TraceStoreAdapter& store)
    : impl_(std::make_unique<Impl>(std::move(shared), initial_sequence, store)) {}

ProducerWriter::~ProducerWriter() = default;

std::optional<StoreErrorKind> ProducerWriter::last_store_error() const {
  if (!impl_->last_store_error) return std::nullopt;
  return impl_->last_store_error->kind;
}

std::optional<StoreFailure> ProducerWriter::last_store_failure() const {
  return impl_->last_store_error;
}

std::expected<PumpOutcome, ProducerError> pump_producer(ProducerWriter& writer, std::uint64_t now_ms) {
  return writer.impl_->pump(now_ms);
}

ProducerStatus producer_status(const ProducerWriter& writer) {
  return writer.impl_->status();
}

std::expected<PendingBatch, StoreErrorKind> seal_pending_batch(std::vector<PreparedRecord> records) {
  if (records.empty()) return std::unexpected(StoreErrorKind::EmptyBatch);
  PendingBatch batch;
  std::optional<std::uint64_t> previous_end;
  for (const PreparedRecord& record : records) {
    const SequenceRange range = record_range(record);
    if (range.start_inclusive >= range.end_exclusive ||
        (previous_end && range.start_inclusive != *previous_end)) {
      return std::unexpected(StoreErrorKind::NonContiguousCoverage);
    }
    previous_end = range.end_exclusive;
    if (std::holds_alternative<RetainedOutputEvent>(record.value) &&
        __builtin_add_overflow(batch.byte_count, prepared_item_bytes(record), &batch.byte_count)) {
      return std::unexpected(StoreErrorKind::ByteCountOverflow);
    }
  }
  batch.coverage = SequenceRange{record_range(records.front()).start_inclusive, *previous_end};
  batch.records = std::move(records);
  return batch;
}

std::string ProducerError::message() const {
  struct Text {
    std::string operator()(const Abandoned&) const { return "terminal trace producer is abandoned"; }
    std::string operator()(const AppendFailed& e) const {
      std::string text = "atomic trace append failed: " + std::string(store_error_kind_text(e.kind));
      if (!e.cause.empty()) text += " (" + e.cause + ")";
      return text;
    }
    std::string operator()(const InvalidBatch& e) const {
      return "invalid trace batch: " + std::string(store_error_kind_text(e.kind));
    }
    std::string operator()(const TraceRecordError& e) const { return e.message(); }
    std::string operator()(const DuplicateReservedSequence& e) const {
      return "duplicate reserved sequence " + std::to_string(e.sequence);
    }
    std::string operator()(const StaleSequence& e) const {
      return "stale sequence " + std::to_string(e.sequence);
    }
    std::string operator()(const ClassifiedGapOverlap&) const { return "classified gap ranges overlap"; }
    std::string operator()(const SequenceMismatch& e) const {
      return "expected sequence " + std::to_string(e.expected) + ", found " + std::to_string(e.found);
    }
    std::string operator()(const PreparedRecordTooLarge& e) const {
      return "prepared record has " + std::to_string(e.bytes) + " bytes; maximum is " +
             std::to_string(e.maximum);
    }
    std::string operator()(const ReceiptMismatch& e) const {
      return "store append receipt mismatch: expected " + append_receipt_debug(e.expected) + ", got " +
             append_receipt_debug(e.got);
    }
    std::string operator()(const ClockMovedBackward& e) const {
      return "monotonic clock moved backward from " + std::to_string(e.from) + " to " + std::to_string(e.to);
    }
  };
  return std::visit(Text{}, value);
}

}  // namespace vorlane::trace
