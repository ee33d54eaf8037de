#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "producer_fixtures.h"

namespace vorlane::trace {
namespace {

using testing::chunk;
using testing::eof_body;
using testing::make_shared_state;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<DropSegment> drain_ledger(ProducerShared& shared) {
  std::vector<DropSegment> out;
  while (auto s = pop_drop_segment(shared)) out.push_back(*s);
  return out;
}

std::string reason_of(const std::expected<AdmissionOutcome, IngressError>& r) {
  if (!r) return r.error().message();
  return r->reason ? drop_reason_name(*r->reason) : "queued";
}

TEST(DataAdmission, EventCapacityWithDefaults) {
  auto shared = make_shared_state();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(reason_of(admit_data(*shared, chunk(10), {}, 1, 1)), "queued");
  auto r = admit_data(*shared, chunk(10), {}, 1, 1);
  EXPECT_EQ(*r, (AdmissionOutcome{true, 256, DropReason::DataEventCapacity, IngressLane::Data}));
  EXPECT_EQ(producer_state(*shared), ProducerState::DropsPending);
  EXPECT_EQ(lane_lengths(*shared).data_records, 256u);
}

TEST(DataAdmission, RetainedBytesNeverExceedTheByteCapacity) {
  ProducerConfig config;
  config.retain_payload_bytes = true;
  auto shared = make_shared_state(config);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(reason_of(admit_data(*shared, chunk(1048576), {}, 1, 1)), "queued");
  EXPECT_EQ(lane_lengths(*shared).data_bytes, 8388608u);
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(1), {}, 1, 1)), "data_byte_capacity");
  // An empty chunk still fits.
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(0), {}, 1, 1)), "queued");
  EXPECT_EQ(lane_lengths(*shared).data_bytes, 8388608u);
}

// A metadata-only trace (the default) never stores output bytes, so its lane keeps a chunk's length and
// stream semantics, not the bytes: a lane's worth of 64 KiB chunks fits, and the session's chunks are
// not kept alive by the trace.
TEST(DataAdmission, MetadataOnlyLaneHoldsNoOutputBytes) {
  auto shared = make_shared_state();
  const auto bytes = std::make_shared<const std::string>(65536, 'x');
  for (std::uint64_t i = 0; i < 256; ++i) {
    ASSERT_EQ(
        reason_of(admit_data(*shared, Presentation{bytes, i, StreamSemantics::posix_pty_bytes}, {}, 1, 1)),
        "queued")
        << i;
  }
  EXPECT_EQ(bytes.use_count(), 1);
  EXPECT_EQ(lane_lengths(*shared).data_bytes, 0u);

  testing::FakeStore store;
  ProducerWriter writer(shared, 0, store);
  ASSERT_TRUE(pump_producer(writer, 0));
  const auto records = store.records();
  ASSERT_EQ(records.size(), 128u);
  const auto& output = std::get<MetadataOutputEvent>(records[5].value);
  EXPECT_EQ(std::get<PayloadDescriptor::Metadata>(output.payload.value).byte_len, 65536u);
  EXPECT_EQ(output.source_sequence, 5u);
  EXPECT_EQ(output.stream_semantics, StreamSemantics::posix_pty_bytes);
}

TEST(DataAdmission, RecordSizeLimitIsInclusive) {
  auto shared = make_shared_state();
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(1048576), {}, 1, 1)), "queued");
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(1048577), {}, 1, 1)), "data_record_too_large");
  EXPECT_EQ(counter_value(*shared, Counter::DroppedBytes), 1048577u);
  EXPECT_EQ(counter_value(*shared, Counter::DataDroppedEvents), 1u);
  EXPECT_EQ(counter_value(*shared, Counter::DropsPending), 1u);
  EXPECT_FALSE(is_attributed_fenced(*shared));  // a data drop does not fence
}

TEST(DataAdmission, PayloadScopeRequestsAreChecked) {
  const EpisodeRef good_episode{"episode://e", "trace://t", SequenceRange{1, 2}};
  struct Case {
    PayloadScope scope;
    std::string expected;
  } cases[] = {
      {PayloadScope{PayloadScope::Action{"trace://t", "action://a"}}, "queued"},
      {PayloadScope{PayloadScope::Action{"trace://other", "action://a"}}, "invalid_payload_request"},
      {PayloadScope{PayloadScope::Action{"trace://t", "  "}}, "invalid_payload_request"},
      {PayloadScope{PayloadScope::Action{"trace://t", "action://"}}, "invalid_payload_request"},
      {PayloadScope{PayloadScope::Action{"trace://t", "action://" + std::string(2040, 'a')}},
       "invalid_payload_request"},
      {PayloadScope{PayloadScope::Episode{good_episode}}, "queued"},
      {PayloadScope{PayloadScope::Episode{EpisodeRef{"episode://e", "trace://x", SequenceRange{1, 2}}}},
       "invalid_payload_request"},
      {PayloadScope{PayloadScope::Episode{EpisodeRef{"episode:/e", "trace://t", SequenceRange{1, 2}}}},
       "invalid_payload_request"},
      {PayloadScope{PayloadScope::Episode{EpisodeRef{"episode://e", "trace://t", SequenceRange{2, 2}}}},
       "invalid_payload_request"},
  };
  for (const auto& c : cases) {
    auto shared = make_shared_state();
    EXPECT_EQ(reason_of(admit_data(*shared, chunk(3), c.scope, 1, 1)), c.expected);
  }
}

TEST(DataAdmission, BusyLaneIsADropNotAWait) {
  auto shared = make_shared_state();
  shared->data.lock.lock();
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(5), {}, 1, 1)), "data_lane_busy");
  shared->data.lock.unlock();
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(5), {}, 1, 1)), "queued");
  auto segments = drain_ledger(*shared);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].byte_count, 5u);
}

TEST(DropLedger, ConsecutiveDropsShareASegment) {
  ProducerConfig config;
  config.max_payload_bytes = 4;
  auto shared = make_shared_state(config, 10);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(reason_of(admit_data(*shared, chunk(5), {}, 1, 1)), "data_record_too_large");
  shared->control.lock.lock();
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), false, false, 1, 1)), "control_lane_busy");
  shared->control.lock.unlock();
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(6), {}, 1, 1)), "data_record_too_large");

  auto segments = drain_ledger(*shared);
  ASSERT_EQ(segments.size(), 3u);
  struct Expected {
    std::uint64_t start, end, events, bytes;
    DropReason reason;
    IngressLane lane;
  } expected[] = {
      {10, 13, 3, 15, DropReason::DataRecordTooLarge, IngressLane::Data},
      {13, 14, 1, 0, DropReason::ControlLaneBusy, IngressLane::Control},
      {14, 15, 1, 6, DropReason::DataRecordTooLarge, IngressLane::Data},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i].start, expected[i].start) << i;
    EXPECT_EQ(segments[i].end, expected[i].end) << i;
    EXPECT_EQ(segments[i].event_count, expected[i].events) << i;
    EXPECT_EQ(segments[i].byte_count, expected[i].bytes) << i;
    EXPECT_EQ(segments[i].reason, expected[i].reason) << i;
    EXPECT_EQ(segments[i].lane, expected[i].lane) << i;
  }
}

TEST(DropLedger, FullLedgerCountsButDegrades) {
  ProducerConfig config;
  config.max_payload_bytes = 4;
  auto shared = make_shared_state(config);
  const PayloadScope bad{PayloadScope::Action{"trace://other", "action://a"}};
  // Alternating reasons start a new segment each time.
  for (int i = 0; i < 128; ++i) {
    auto r =
        (i % 2 == 0) ? admit_data(*shared, chunk(5), {}, 1, 1) : admit_data(*shared, chunk(1), bad, 1, 1);
    ASSERT_TRUE(r && r->dropped);
  }
  EXPECT_EQ(producer_state(*shared), ProducerState::DropsPending);
  // Extending the newest segment still works at capacity.
  ASSERT_TRUE(admit_data(*shared, chunk(1), bad, 1, 1)->dropped);
  EXPECT_EQ(producer_state(*shared), ProducerState::DropsPending);
  ASSERT_TRUE(admit_data(*shared, chunk(5), {}, 1, 1)->dropped);
  EXPECT_EQ(producer_state(*shared), ProducerState::Degraded);
  EXPECT_EQ(counter_value(*shared, Counter::DataDroppedEvents), 130u);
  EXPECT_EQ(lane_lengths(*shared).ledger_segments, 128u);
}

TEST(DropLedger, BusyLedgerCountsButDegrades) {
  ProducerConfig config;
  config.max_payload_bytes = 4;
  auto shared = make_shared_state(config);
  shared->ledger.lock.lock();
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(5), {}, 1, 1)), "data_record_too_large");
  shared->ledger.lock.unlock();
  EXPECT_EQ(producer_state(*shared), ProducerState::Degraded);
  EXPECT_EQ(counter_value(*shared, Counter::DataDroppedEvents), 1u);
  EXPECT_TRUE(drain_ledger(*shared).empty());
}

TEST(ControlAdmission, EmergencySlotsAboveCapacity) {
  auto shared = make_shared_state();
  for (int i = 0; i < 128; ++i)
    ASSERT_EQ(reason_of(admit_control(*shared, eof_body(), false, false, 1, 1)), "queued");
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), false, false, 1, 1)), "control_event_capacity");
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(reason_of(admit_control(*shared, eof_body(), false, true, 1, 1)), "queued") << i;
  }
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), false, true, 1, 1)), "control_event_capacity");
  EXPECT_EQ(lane_lengths(*shared).control_records, 144u);
  EXPECT_EQ(counter_value(*shared, Counter::ControlDroppedEvents), 2u);
  EXPECT_EQ(counter_value(*shared, Counter::DropsPending), 0u);
}

TEST(ControlAdmission, ControlDropFencesAttributedActions) {
  auto shared = make_shared_state();
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), true, false, 1, 1)), "queued");
  shared->control.lock.lock();
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), false, false, 1, 1)), "control_lane_busy");
  shared->control.lock.unlock();
  EXPECT_TRUE(is_attributed_fenced(*shared));
  EXPECT_EQ(producer_state(*shared), ProducerState::Degraded);

  const std::uint64_t before = next_reserved_sequence(*shared);
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), true, false, 1, 1)),
            "attributed actions are fenced");
  EXPECT_EQ(next_reserved_sequence(*shared), before);
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), false, false, 1, 1)), "queued");
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(1), {}, 1, 1)), "queued");
  // Admissions in progress are counted only while they run.
  EXPECT_EQ(shared->attributed_gate.load() & kGateCountMask, 0u);
}

TEST(ControlAdmission, GateCountAtItsLimitFences) {
  auto shared = make_shared_state();
  shared->attributed_gate.store(kGateCountMask);
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), true, false, 1, 1)),
            "attributed actions are fenced");
  EXPECT_TRUE(is_attributed_fenced(*shared));
  EXPECT_EQ(producer_state(*shared), ProducerState::Degraded);
  EXPECT_EQ(next_reserved_sequence(*shared), 0u);
}

TEST(SequenceReservation, ExhaustionFailsEveryAdmission) {
  auto made = new_producer(testing::kRefs, "capture-activation://a", ProducerConfig{}, kMax);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "terminal trace sequence is exhausted");

  auto shared = make_shared_state({}, kMax - 1);
  EXPECT_EQ(admit_data(*shared, chunk(1), {}, 1, 1)->sequence, kMax - 1);
  EXPECT_EQ(reason_of(admit_data(*shared, chunk(1), {}, 1, 1)), "terminal trace sequence is exhausted");
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), false, false, 1, 1)),
            "terminal trace sequence is exhausted");
  EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), true, false, 1, 1)),
            "terminal trace sequence is exhausted");
  EXPECT_EQ(shared->attributed_gate.load(), 0u);  // the gate count was given back
}

TEST(NewProducer, InvalidConfigurationIsRefused) {
  ProducerConfig config;
  config.max_payload_bytes = 16777217;
  auto made = new_producer(testing::kRefs, "capture-activation://a", config, 0);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "max_payload_bytes must not exceed data_byte_capacity");
}

TEST(PoisonedLane, AbandonsTheProducer) {
  for (IngressLane lane : {IngressLane::Data, IngressLane::Control}) {
    auto shared = make_shared_state();
    (lane == IngressLane::Data ? shared->data : shared->control).poisoned = true;
    auto r = lane == IngressLane::Data ? admit_data(*shared, chunk(1), {}, 1, 1)
                                       : admit_control(*shared, eof_body(), false, false, 1, 1);
    EXPECT_EQ(reason_of(r), std::string(ingress_lane_text(lane)) + " ingress lane is poisoned");
    EXPECT_EQ(producer_state(*shared), ProducerState::Abandoned);
    EXPECT_TRUE(is_attributed_fenced(*shared));
    EXPECT_EQ(reason_of(admit_data(*shared, chunk(1), {}, 1, 1)), "terminal trace producer is abandoned");
    EXPECT_EQ(reason_of(admit_control(*shared, eof_body(), false, false, 1, 1)),
              "terminal trace producer is abandoned");
  }
}

TEST(ProducerStateDerivation, StoredStateWinsOverFlags) {
  auto shared = make_shared_state();
  EXPECT_EQ(producer_state(*shared), ProducerState::Healthy);
  checked_add_counter(*shared, Counter::DropsPending, 1);
  EXPECT_EQ(producer_state(*shared), ProducerState::DropsPending);
  set_store_failing(*shared);
  EXPECT_EQ(producer_state(*shared), ProducerState::StoreRetrying);
  checked_add_counter(*shared, Counter::DropsPending, kMax);  // saturates: unchanged, degraded
  EXPECT_EQ(counter_value(*shared, Counter::DropsPending), 1u);
  EXPECT_EQ(producer_state(*shared), ProducerState::Degraded);
  abandon_producer(*shared);
  degrade_producer(*shared);  // never leaves Abandoned
  EXPECT_EQ(producer_state(*shared), ProducerState::Abandoned);
}

}  // namespace
}  // namespace vorlane::trace
