// An admitter preempted between reserving its sequence and pushing its record (or ledgering its drop)
// can arrive after the worker committed that sequence inside an unknown hole. The stalled admitter here
// reserves through the shared cell and finishes its admission later, exactly as a preempted thread would.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "producer_fixtures.h"

namespace vorlane::trace {
namespace {

using testing::chunk;
using testing::describe;
using testing::FakeStore;
using testing::push_item;
using testing::reserve;
using Records = std::vector<std::string>;

struct Rig {
  Rig() : shared(testing::make_shared_state()), writer(shared, 0, store) {}
  std::shared_ptr<ProducerShared> shared;
  FakeStore store;
  ProducerWriter writer;
};

// Every sequence below `end` is committed exactly once, in order.
void expect_covered_once(const FakeStore& store, std::uint64_t end) {
  std::uint64_t next = 0;
  for (const auto& r : store.records()) {
    const SequenceRange range = record_range(r);
    ASSERT_EQ(range.start_inclusive, next);
    next = range.end_exclusive;
  }
  EXPECT_EQ(next, end);
}

TEST(LateArrival, RecordBelowTheCursorIsDiscardedAndCounted) {
  Rig rig;
  const std::uint64_t stalled = reserve(*rig.shared);  // reserved, then preempted
  ASSERT_FALSE(admit_data(*rig.shared, chunk(3), {}, 1, 1)->dropped);
  ASSERT_TRUE(pump_producer(rig.writer, 0));
  ASSERT_TRUE(pump_producer(rig.writer, 250));  // the wait is over: [0, 1) becomes a hole
  EXPECT_EQ(describe(rig.store.records()), (Records{"0-1 hole:reorder_timeout", "1-2 output"}));

  push_item(*rig.shared, IngressLane::Data, stalled, 7);  // the admitter resumes
  ASSERT_FALSE(admit_data(*rig.shared, chunk(3), {}, 1, 1)->dropped);
  auto r = pump_producer(rig.writer, 260);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(describe(rig.store.records()).back(), "2-3 output");
  const auto status = producer_status(rig.writer);
  EXPECT_EQ(status.late_arrivals, 1u);
  EXPECT_EQ(status.data_lane_records, 0u);
  EXPECT_EQ(status.state, ProducerState::Degraded);  // from the hole, not from the late record
  expect_covered_once(rig.store, 3);
}

TEST(LateArrival, DropSegmentBelowTheCursorIsDiscarded) {
  Rig rig;
  const std::uint64_t stalled = reserve(*rig.shared, 2);
  ASSERT_TRUE(pump_producer(rig.writer, 0));
  ASSERT_TRUE(pump_producer(rig.writer, 250));
  EXPECT_EQ(describe(rig.store.records()), (Records{"0-2 hole:reorder_timeout"}));

  // The admitter resumes and ledgers both of its drops.
  record_drop(*rig.shared, stalled, IngressLane::Data, DropReason::DataLaneBusy, 10, false);
  record_drop(*rig.shared, stalled + 1, IngressLane::Data, DropReason::DataLaneBusy, 10, false);
  auto r = pump_producer(rig.writer, 260);
  ASSERT_TRUE(r) << r.error().message();
  const auto status = producer_status(rig.writer);
  EXPECT_EQ(status.late_arrivals, 2u);
  EXPECT_EQ(status.drop_segments_waiting, 0u);
  EXPECT_EQ(counter_value(*rig.shared, Counter::DropsPending), 0u);
  expect_covered_once(rig.store, 2);
}

TEST(LateArrival, SegmentStraddlingTheCursorIsClipped) {
  Rig rig;
  const std::uint64_t stalled = reserve(*rig.shared, 2);  // 0 and 1
  ASSERT_TRUE(pump_producer(rig.writer, 0));
  ASSERT_TRUE(pump_producer(rig.writer, 250));  // hole [0, 2)
  // The stalled drops are ledgered just before a fresh drop at 2 of the same lane and reason: the three
  // share one segment [0, 3).
  record_drop(*rig.shared, stalled, IngressLane::Data, DropReason::DataLaneBusy, 10, false);
  record_drop(*rig.shared, stalled + 1, IngressLane::Data, DropReason::DataLaneBusy, 10, false);
  rig.shared->data.lock.lock();
  auto fresh = admit_data(*rig.shared, chunk(10), {}, 1, 1);
  rig.shared->data.lock.unlock();
  ASSERT_EQ(fresh->reason, DropReason::DataLaneBusy);
  ASSERT_EQ(fresh->sequence, 2u);

  auto r = pump_producer(rig.writer, 260);
  ASSERT_TRUE(r) << r.error().message();
  const auto records = rig.store.records();
  ASSERT_EQ(records.size(), 2u);
  const auto& gap = std::get<ProducerGap>(records[1].value);
  EXPECT_EQ(gap.gap_id, "gap://t/2-3");
  EXPECT_EQ(gap.dropped_event_count, 1u);
  EXPECT_EQ(gap.dropped_byte_count, 30u);  // kept whole: it cannot be split by sequence
  const auto status = producer_status(rig.writer);
  EXPECT_EQ(status.late_arrivals, 2u);
  EXPECT_EQ(counter_value(*rig.shared, Counter::DropsPending), 0u);
  expect_covered_once(rig.store, 3);
  // The trace is not wedged: later records still commit.
  ASSERT_FALSE(admit_data(*rig.shared, chunk(1), {}, 1, 1)->dropped);
  ASSERT_TRUE(pump_producer(rig.writer, 261));
  expect_covered_once(rig.store, 4);
}

// A drop that could not be ledgered (the ledger was held past the admission's brief spin) is counted but
// can only end inside an unknown hole: it is never pending as a gap, so the producer does not report
// drops pending for good once the hole is committed.
TEST(LateArrival, UnledgeredDropIsNotPendingOnceItsHoleIsCommitted) {
  Rig rig;
  rig.shared->ledger.lock.lock();
  record_drop(*rig.shared, reserve(*rig.shared), IngressLane::Data, DropReason::DataEventCapacity, 5, false);
  rig.shared->ledger.lock.unlock();
  EXPECT_EQ(counter_value(*rig.shared, Counter::DataDroppedEvents), 1u);
  ASSERT_TRUE(pump_producer(rig.writer, 0));
  ASSERT_TRUE(pump_producer(rig.writer, 250));
  EXPECT_EQ(describe(rig.store.records()), (Records{"0-1 hole:reorder_timeout"}));
  EXPECT_EQ(counter_value(*rig.shared, Counter::DropsPending), 0u);
  EXPECT_EQ(producer_status(rig.writer).state, ProducerState::Degraded);
}

// Waits (up to 30 s) until a thread waits for `lock`.
bool wait_contended(const WordLock& lock) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!lock.contended()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Records queued while the worker is between draining the lanes and building its batch are never
// inside the hole it declares. The worker is held there by the lock order of one pump: it looks at the
// control lane, then the data lane, then the drop ledger; the test holds the data lane until the worker
// waits for it, takes the ledger, lets the data lane go, and queues a lane's worth of records while the
// worker waits for the ledger.
TEST(LateArrival, RecordsQueuedWhileTheWorkerBuildsAreNeverInsideAHole) {
  Rig rig;
  ProducerShared& shared = *rig.shared;
  const std::uint64_t stalled = reserve(shared);  // 0: reserved, then preempted

  shared.data.lock.lock();
  std::optional<std::expected<PumpOutcome, ProducerError>> first;
  std::thread worker([&] { first.emplace(pump_producer(rig.writer, 0)); });
  ASSERT_TRUE(wait_contended(shared.data.lock));
  shared.ledger.lock.lock();
  shared.data.lock.unlock();
  ASSERT_TRUE(wait_contended(shared.ledger.lock));
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(admit_data(shared, chunk(3), {}, 1, 1)->dropped);
  shared.ledger.lock.unlock();
  worker.join();
  ASSERT_TRUE(*first) << first->error().message();

  // Only the stalled sequence is waited for, then declared; the queued records all commit.
  for (std::uint64_t now : {1, 250, 251, 252}) ASSERT_TRUE(pump_producer(rig.writer, now));
  const Records records = describe(rig.store.records());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), "0-1 hole:reorder_timeout");
  expect_covered_once(rig.store, 257);
  const auto status = producer_status(rig.writer);
  EXPECT_EQ(status.late_arrivals, 0u);
  EXPECT_EQ(status.committed_metadata_output_records, 256u);
  push_item(shared, IngressLane::Data, stalled, 3);  // the admitter resumes, too late
  ASSERT_TRUE(pump_producer(rig.writer, 253));
  EXPECT_EQ(producer_status(rig.writer).late_arrivals, 1u);
}

}  // namespace
}  // namespace vorlane::trace
