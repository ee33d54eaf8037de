#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "producer_fixtures.h"

namespace vorlane::trace {
namespace {

using testing::chunk;
using testing::describe;
using testing::eof_body;
using testing::FakeStore;
using testing::push_item;
using testing::reserve;
using Records = std::vector<std::string>;

// A producer with its writer over a fake store.
struct Rig {
  explicit Rig(ProducerConfig config = {}, std::uint64_t initial = 0)
      : shared(testing::make_shared_state(config, initial)), writer(shared, initial, store) {}

  std::expected<PumpOutcome, ProducerError> pump(std::uint64_t now_ms) {
    return pump_producer(writer, now_ms);
  }
  Records committed() const { return describe(store.records()); }
  ProducerStatus status() const { return producer_status(writer); }

  std::shared_ptr<ProducerShared> shared;
  FakeStore store;
  ProducerWriter writer;
};

PumpOutcome committed(std::uint64_t start, std::uint64_t end, std::uint64_t items) {
  return PumpOutcome{PumpOutcome::Committed{SequenceRange{start, end}, items, 0}};
}

PumpOutcome idle(bool more_work, std::uint64_t backlog, std::uint64_t cursor) {
  return PumpOutcome{PumpOutcome::Idle{more_work, backlog, cursor}};
}

std::string error_of(const std::expected<PumpOutcome, ProducerError>& r) {
  return r ? "ok" : r.error().message();
}

TEST(Pump, OutOfOrderRecordsCommitInSequenceOrder) {
  Rig rig({}, 5);
  reserve(*rig.shared, 3);
  push_item(*rig.shared, IngressLane::Data, 7, 3);
  push_item(*rig.shared, IngressLane::Data, 5, 1);
  push_item(*rig.shared, IngressLane::Control, 6);
  EXPECT_EQ(*rig.pump(0), committed(5, 8, 3));
  EXPECT_EQ(rig.committed(), (Records{"5-6 output", "6-7 control", "7-8 output"}));
  EXPECT_EQ(rig.store.batches.size(), 1u);
  EXPECT_EQ(*rig.pump(1), idle(false, 0, 8));
  const auto status = rig.status();
  EXPECT_EQ(status.committed_horizon_end, 8u);
  EXPECT_EQ(status.committed_metadata_output_records, 2u);
  EXPECT_EQ(status.state, ProducerState::Healthy);
}

TEST(Pump, MissingSequenceIsWaitedForThenWrittenAsAHole) {
  Rig rig({}, 6);
  reserve(*rig.shared, 2);  // 6 and 7 reserved; 6 never arrives
  push_item(*rig.shared, IngressLane::Data, 7);
  const std::uint64_t t = 1000;
  EXPECT_EQ(*rig.pump(t), idle(true, 1, 6));
  EXPECT_EQ(*rig.pump(t + 249), idle(true, 1, 6));
  EXPECT_EQ(rig.status().state, ProducerState::Healthy);
  EXPECT_EQ(*rig.pump(t + 250), committed(6, 8, 2));
  EXPECT_EQ(rig.committed(), (Records{"6-7 hole:reorder_timeout", "7-8 output"}));
  EXPECT_EQ(rig.status().state, ProducerState::Degraded);
}

TEST(Pump, HoleTimerRestartsForANewHole) {
  Rig rig;
  reserve(*rig.shared, 4);
  push_item(*rig.shared, IngressLane::Data, 1);
  push_item(*rig.shared, IngressLane::Data, 3);
  EXPECT_EQ(*rig.pump(0), idle(true, 2, 0));
  EXPECT_EQ(*rig.pump(250), committed(0, 2, 2));
  // The hole at 2 was first seen by the pump at 250: it waits its own full window from there.
  EXPECT_EQ(*rig.pump(251), idle(true, 1, 2));
  EXPECT_EQ(*rig.pump(499), idle(true, 1, 2));
  EXPECT_EQ(*rig.pump(500), committed(2, 4, 2));
}

TEST(Pump, LongHoleIsWrittenAtOnce) {
  Rig rig;
  reserve(*rig.shared, 301);
  push_item(*rig.shared, IngressLane::Control, 300);
  EXPECT_EQ(*rig.pump(0), committed(0, 301, 2));
  EXPECT_EQ(rig.committed(), (Records{"0-300 hole:reorder_distance", "300-301 control"}));
}

TEST(Pump, HoleAtDistanceLimitStillWaits) {
  Rig rig;
  reserve(*rig.shared, 257);
  push_item(*rig.shared, IngressLane::Control, 256);
  EXPECT_EQ(*rig.pump(0), idle(true, 1, 0));
  EXPECT_EQ(*rig.pump(250), committed(0, 257, 2));
  EXPECT_EQ(rig.committed(), (Records{"0-256 hole:reorder_timeout", "256-257 control"}));
}

TEST(Pump, ReservedButUnseenTailBecomesAHole) {
  Rig rig;
  reserve(*rig.shared, 3);
  EXPECT_EQ(*rig.pump(0), idle(true, 0, 0));
  EXPECT_EQ(*rig.pump(250), committed(0, 3, 1));
  EXPECT_EQ(rig.committed(), (Records{"0-3 hole:reorder_timeout"}));
}

TEST(Pump, FullReorderBufferDeclaresTheHole) {
  ProducerConfig config;
  config.reorder_event_capacity = 4;
  Rig rig(config);
  reserve(*rig.shared, 6);
  for (std::uint64_t s = 2; s < 6; ++s) push_item(*rig.shared, IngressLane::Data, s);
  EXPECT_EQ(*rig.pump(0), committed(0, 6, 5));
  EXPECT_EQ(rig.committed().front(), "0-2 hole:reorder_capacity");
}

TEST(Pump, DataDropBecomesAGapAndClearsDropsPending) {
  ProducerConfig config;
  config.data_event_capacity = 1;
  Rig rig(config, 8);
  ASSERT_FALSE(admit_data(*rig.shared, chunk(10), {}, 1, 1)->dropped);
  auto drop = admit_data(*rig.shared, chunk(4096), {}, 1, 1);
  ASSERT_EQ(drop->reason, DropReason::DataEventCapacity);
  EXPECT_EQ(drop->sequence, 9u);
  EXPECT_EQ(rig.status().state, ProducerState::DropsPending);
  EXPECT_EQ(*rig.pump(0), committed(8, 10, 2));
  const auto records = rig.store.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::get<ProducerGap>(records[1].value),
            (ProducerGap{"gap://t/9-10", "trace://t", 9, 10, 1, 4096, IngressLane::Data,
                         DropReason::DataEventCapacity}));
  const auto status = rig.status();
  EXPECT_EQ(status.state, ProducerState::Healthy);
  EXPECT_EQ(status.committed_gap_events, 1u);
  EXPECT_EQ(status.committed_gap_bytes, 4096u);
  EXPECT_EQ(status.data_dropped_events, 1u);
  EXPECT_EQ(status.dropped_bytes, 4096u);
}

TEST(Pump, BatchEventCapacityCarriesTheRest) {
  Rig rig;
  for (int i = 0; i < 129; ++i) ASSERT_FALSE(admit_data(*rig.shared, chunk(1), {}, 1, 1)->dropped);
  EXPECT_EQ(*rig.pump(0), committed(0, 128, 128));
  EXPECT_EQ(rig.status().reorder_records, 1u);
  EXPECT_EQ(*rig.pump(0), committed(128, 129, 1));
  EXPECT_EQ(rig.status().committed_metadata_output_records, 129u);
}

TEST(Pump, WeightedTurnsBetweenLanes) {
  ProducerConfig config;
  config.reorder_event_capacity = 10;
  Rig rig(config);
  reserve(*rig.shared, 30);
  for (std::uint64_t s = 0; s < 10; ++s) push_item(*rig.shared, IngressLane::Data, s);
  for (std::uint64_t s = 10; s < 30; ++s) push_item(*rig.shared, IngressLane::Control, s);
  // Eight control records, then two data records fill the buffer of ten.
  EXPECT_EQ(*rig.pump(0), committed(0, 2, 2));
  auto status = rig.status();
  EXPECT_EQ(status.reorder_records, 8u);
  EXPECT_EQ(status.data_lane_records, 8u);
  EXPECT_EQ(status.control_lane_records, 12u);
  // The data lane's credits are spent: the next turn is the control lane's again, which fills the buffer
  // with 18 and 19. A full buffer declares the hole below it at once; the data records still queued for
  // that range then arrive late and are discarded.
  EXPECT_EQ(*rig.pump(0), committed(2, 20, 11));
  EXPECT_EQ(rig.committed()[2], "2-10 hole:reorder_capacity");
  EXPECT_EQ(*rig.pump(0), committed(20, 30, 10));
  EXPECT_EQ(*rig.pump(0), idle(false, 0, 30));
  status = rig.status();
  EXPECT_EQ(status.late_arrivals, 8u);
  EXPECT_EQ(status.data_lane_records, 0u);
  EXPECT_EQ(status.state, ProducerState::Degraded);
}

TEST(Pump, ReorderByteCapacityDropsAreLedgered) {
  ProducerConfig config;
  config.retain_payload_bytes = true;  // only bytes a trace keeps count against the buffer
  config.reorder_byte_capacity = 100;
  config.max_payload_bytes = 100;
  Rig rig(config);
  ASSERT_FALSE(admit_data(*rig.shared, chunk(50), {}, 1, 1)->dropped);
  ASSERT_FALSE(admit_data(*rig.shared, chunk(60), {}, 1, 1)->dropped);
  ASSERT_FALSE(admit_control(*rig.shared, eof_body(), false, false, 1, 1)->dropped);
  EXPECT_EQ(*rig.pump(0), committed(0, 3, 3));
  EXPECT_EQ(rig.committed(), (Records{"0-1 output", "1-2 gap:reorder_capacity", "2-3 control"}));
  const auto status = rig.status();
  EXPECT_EQ(status.committed_gap_bytes, 60u);
  EXPECT_EQ(status.state, ProducerState::Healthy);
  EXPECT_FALSE(status.attributed_fenced);
}

TEST(Pump, StoreFailureRetriesTheSameBatch) {
  Rig rig;
  rig.store.failures = {StoreErrorKind::Unavailable};
  ASSERT_FALSE(admit_data(*rig.shared, chunk(1), {}, 1, 1)->dropped);
  EXPECT_EQ(error_of(rig.pump(0)), "atomic trace append failed: trace store is unavailable");
  EXPECT_EQ(rig.writer.last_store_error(), StoreErrorKind::Unavailable);
  auto status = rig.status();
  EXPECT_EQ(status.state, ProducerState::StoreRetrying);
  EXPECT_EQ(status.pending_batch_records, 1u);
  EXPECT_EQ(status.store_append_failures, 1u);
  EXPECT_EQ(committed_sequence_end(*rig.shared), 0u);  // nothing is durable yet
  // New records wait in the lane while the batch is pending.
  ASSERT_FALSE(admit_data(*rig.shared, chunk(1), {}, 1, 1)->dropped);
  EXPECT_EQ(*rig.pump(1), committed(0, 1, 1));
  EXPECT_EQ(committed_sequence_end(*rig.shared), 1u);
  ASSERT_EQ(rig.store.attempts.size(), 2u);
  EXPECT_EQ(rig.store.attempts[0], rig.store.attempts[1]);
  EXPECT_FALSE(rig.writer.last_store_error());
  EXPECT_EQ(rig.status().state, ProducerState::Healthy);
  EXPECT_EQ(*rig.pump(2), committed(1, 2, 1));
}

TEST(Pump, ReceiptMismatchAbandons) {
  Rig rig;
  rig.store.receipt_override = AppendReceipt{SequenceRange{0, 1}, 2, 0};
  ASSERT_FALSE(admit_data(*rig.shared, chunk(1), {}, 1, 1)->dropped);
  EXPECT_EQ(
      error_of(rig.pump(0)),
      "store append receipt mismatch: expected AppendReceipt { coverage: SequenceRange { start_inclusive: 0, "
      "end_exclusive: 1 }, item_count: 1, stored_bytes: 0 }, got AppendReceipt { coverage: SequenceRange { "
      "start_inclusive: 0, end_exclusive: 1 }, item_count: 2, stored_bytes: 0 }");
  EXPECT_EQ(rig.status().state, ProducerState::Abandoned);
  EXPECT_EQ(error_of(rig.pump(1)), "terminal trace producer is abandoned");
  auto refused = admit_data(*rig.shared, chunk(1), {}, 1, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "terminal trace producer is abandoned");
}

TEST(Pump, ClockMovingBackwardDegrades) {
  Rig rig;
  EXPECT_TRUE(rig.pump(500));
  EXPECT_EQ(error_of(rig.pump(499)), "monotonic clock moved backward from 500 to 499");
  EXPECT_EQ(rig.status().state, ProducerState::Degraded);
  // The last good time stays the reference.
  EXPECT_EQ(error_of(rig.pump(499)), "monotonic clock moved backward from 500 to 499");
  EXPECT_TRUE(rig.pump(500));
}

TEST(Pump, DuplicateSequenceIsAFault) {
  Rig rig;
  reserve(*rig.shared, 2);
  push_item(*rig.shared, IngressLane::Data, 1);
  push_item(*rig.shared, IngressLane::Control, 1);
  EXPECT_EQ(error_of(rig.pump(0)), "duplicate reserved sequence 1");
  EXPECT_EQ(rig.status().state, ProducerState::Degraded);
}

TEST(Pump, OverlappingDropSegmentsAreAFault) {
  struct Case {
    DropSegment first, second;
    std::string expected;
  } cases[] = {
      {{2, 5, 3, 0}, {4, 6, 2, 0}, "classified gap ranges overlap"},
      {{4, 6, 2, 0}, {2, 5, 3, 0}, "classified gap ranges overlap"},
      {{2, 5, 3, 0}, {2, 3, 1, 0}, "duplicate reserved sequence 2"},
      {{2, 5, 3, 0}, {5, 6, 1, 0}, "ok"},
  };
  for (const auto& c : cases) {
    Rig rig;
    reserve(*rig.shared, 10);
    rig.shared->ledger.segments.push_back(DropSegment{c.first});
    rig.shared->ledger.segments.push_back(DropSegment{c.second});
    EXPECT_EQ(error_of(rig.pump(0)), c.expected);
  }
}

TEST(Pump, IdleReportsBacklogAndReservedWork) {
  Rig rig;
  EXPECT_EQ(*rig.pump(0), idle(false, 0, 0));
  reserve(*rig.shared);
  EXPECT_EQ(*rig.pump(0), idle(true, 0, 0));
}

TEST(SealBatch, CoverageMustBeContiguous) {
  auto event = [](std::uint64_t s) {
    return make_control_item(testing::kRefs, s, 1, 1, TerminalEventBody{TerminalEventBody::Eof{}});
  };
  EXPECT_EQ(seal_pending_batch({}).error(), StoreErrorKind::EmptyBatch);
  EXPECT_EQ(seal_pending_batch({event(1), event(3)}).error(), StoreErrorKind::NonContiguousCoverage);
  EXPECT_EQ(
      seal_pending_batch({event(1), PreparedRecord{UnknownHole{2, 2, DropReason::ReorderTimeout}}}).error(),
      StoreErrorKind::NonContiguousCoverage);
  ProtectedPayload payload{PayloadDescriptor{}, "key-epoch://k", "abcd"};
  auto sealed = seal_pending_batch(
      {event(4), PreparedRecord{UnknownHole{5, 9, DropReason::ReorderTimeout}},
       make_data_item(testing::kRefs, 9, 1, 1, 1, StreamSemantics::posix_pty_bytes, payload)});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->coverage, (SequenceRange{4, 10}));
  EXPECT_EQ(sealed->byte_count, 4u);
  EXPECT_EQ(sealed->records.size(), 3u);
}

}  // namespace
}  // namespace vorlane::trace
