// The producer against the real trace store: admitting threads, a pumping worker and small capacities.
// Afterwards every reserved sequence is in the store exactly once, as an event, a gap or a hole, and the
// status counters agree with what the admitters were told and what the store holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "producer_fixtures.h"
#include "store_fixture.h"
#include "terminal_trace_store/append.h"

namespace vorlane::trace {
namespace {

using Clock = std::chrono::steady_clock;

constexpr StreamSemantics kSemantics = StreamSemantics::conpty_utf8_vt_presentation;

struct Admitted {
  IngressLane lane = IngressLane::Data;
  bool dropped = false;
  std::optional<DropReason> reason;
  std::uint64_t bytes = 0;
};

// What the admitting threads were told, by sequence.
class Ledger {
 public:
  void add(const AdmissionOutcome& o, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(by_sequence_.emplace(o.sequence, Admitted{o.lane, o.dropped, o.reason, bytes}).second)
        << "sequence handed out twice: " << o.sequence;
  }
  const std::map<std::uint64_t, Admitted>& all() const { return by_sequence_; }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, Admitted> by_sequence_;
};

ProducerConfig small_config() {
  ProducerConfig c;
  c.data_event_capacity = 8;
  c.data_byte_capacity = 4096;
  c.control_event_capacity = 4;
  c.control_emergency_capacity = 2;
  c.drop_segment_capacity = 16;
  c.reorder_event_capacity = 32;
  c.reorder_byte_capacity = 32 * 1024;  // no reorder byte drops: every drop is an admission's
  c.max_reorder_distance = 16;
  c.max_reorder_wait_ms = 5;
  c.batch_event_capacity = 8;
  c.batch_byte_capacity = 4096;
  c.max_payload_bytes = 1024;
  c.max_redacted_bytes = 1024;
  c.max_protected_bytes = 1024;
  return c;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ProducerWithStore, EveryReservedSequenceIsStoredExactlyOnce) {
  testing::TempDir dir;
  auto clock = std::make_shared<testing::FakeClock>();
  auto session = testing::open_session(dir.path() / "trace.db", clock);
  ASSERT_TRUE(session) << session.error().message();
  SessionStoreAdapter adapter(*session);

  auto made = new_producer(testing::kRefs, "capture-activation://a", small_config(), 0);
  ASSERT_TRUE(made);
  ProducerWriter writer(made->worker, made->initial_sequence, adapter);
  ProducerShared& ingress = *made->ingress;

  Ledger ledger;
  std::atomic<int> running{0};
  std::atomic<std::uint64_t> fenced{0};
  constexpr int kDataThreads = 3;
  constexpr int kDataPerThread = 1500;
  constexpr int kControlRecords = 600;

  std::vector<std::thread> admitters;
  for (int t = 0; t < kDataThreads; ++t) {
    running.fetch_add(1);
    admitters.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kDataPerThread; ++i) {
        const std::size_t bytes = rng() % 100 == 0 ? 1500 : rng() % 512;  // a few too large
        Presentation p{std::make_shared<const std::string>(bytes, 'o'), static_cast<std::uint64_t>(i),
                       kSemantics};
        auto r = admit_data(ingress, std::move(p), std::nullopt, 5000, 1);
        ASSERT_TRUE(r) << r.error().message();
        ledger.add(*r, bytes);
        if (i % 64 == 0) std::this_thread::yield();
      }
      running.fetch_sub(1);
    });
  }
  running.fetch_add(1);
  admitters.emplace_back([&] {
    for (int i = 0; i < kControlRecords; ++i) {
      const bool attributed = i % 5 == 0;
      TerminalEventBody body{TerminalEventBody::Resize{80, 24, ResizeResult{ResizeResult::Requested{}}}};
      auto r = admit_control(ingress, std::move(body), attributed, i % 7 == 0, 5000, 1);
      if (!r) {
        ASSERT_EQ(r.error().message(), "attributed actions are fenced");
        fenced.fetch_add(1);
        continue;
      }
      ledger.add(*r, 0);
      // Control records come now and then, as a terminal's resizes and lease changes do: one burst of all
      // of them ahead of the worker's first pump (a busy machine) would find the small lane full and
      // leave the test nothing to check of control records stored.
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    running.fetch_sub(1);
  });

  const auto start = Clock::now();
  std::thread worker([&] {
    for (;;) {
      ASSERT_LT(elapsed_ms(start), 20000u) << "the worker did not drain in time";
      auto r = pump_producer(writer, elapsed_ms(start));
      ASSERT_TRUE(r) << r.error().message();
      if (const auto* idle = std::get_if<PumpOutcome::Idle>(&r->value)) {
        if (running.load() == 0 && !idle->more_work) {
          // One more pump after the admitters are gone catches anything they queued meanwhile.
          auto last = pump_producer(writer, elapsed_ms(start));
          ASSERT_TRUE(last) << last.error().message();
          const auto* again = std::get_if<PumpOutcome::Idle>(&last->value);
          if (again && !again->more_work) return;
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  for (auto& t : admitters) t.join();
  worker.join();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  const std::uint64_t reserved = next_reserved_sequence(ingress);
  const auto& told = ledger.all();
  ASSERT_EQ(told.size(), reserved);  // every sequence handed out once, none lost to a failure
  ASSERT_EQ(told.rbegin()->first, reserved - 1);

  auto read = read_range(*session, 0, reserved);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->committed, (SequenceRange{0, reserved}));

  std::uint64_t next = 0;
  std::uint64_t output_events = 0, control_events = 0, gap_events = 0, gap_bytes = 0;
  std::uint64_t queued_in_holes = 0, drops_in_holes = 0, data_drops_in_holes = 0;
  for (const RangeItem& item : read->items) {
    if (const auto* e = std::get_if<RangeEvent>(&item.value)) {
      const TerminalEvent& event = e->event;
      ASSERT_EQ(event.sequence, next);
      const Admitted& a = told.at(event.sequence);
      EXPECT_FALSE(a.dropped) << event.sequence;
      const bool output = std::holds_alternative<TerminalEventBody::OutputChunk>(event.body.value);
      EXPECT_EQ(output, a.lane == IngressLane::Data) << event.sequence;
      if (output) {
        const auto& meta = std::get<PayloadDescriptor::Metadata>(
            std::get<TerminalEventBody::OutputChunk>(event.body.value).payload.value);
        EXPECT_EQ(meta.byte_len, a.bytes);
      }
      ++(output ? output_events : control_events);
      next = event.sequence + 1;
      continue;
    }
    const TraceGap& gap = std::get<TraceGap>(item.value);
    ASSERT_EQ(gap.range.start_inclusive, next) << gap.gap_id;
    ASSERT_EQ(gap.dropped_event_count, gap.range.end_exclusive - gap.range.start_inclusive);
    const bool hole = gap.gap_id.starts_with("gap://unknown/");
    std::uint64_t bytes = 0;
    for (std::uint64_t s = gap.range.start_inclusive; s < gap.range.end_exclusive; ++s) {
      const Admitted& a = told.at(s);
      if (hole) {
        ++(a.dropped ? drops_in_holes : queued_in_holes);
        if (a.dropped && a.lane == IngressLane::Data) ++data_drops_in_holes;
        continue;
      }
      // A classified gap holds only drops of its own reason.
      ASSERT_TRUE(a.dropped) << gap.gap_id << " holds queued sequence " << s;
      EXPECT_EQ(drop_reason_name(*a.reason), gap.reason_code) << s;
      bytes += a.bytes;
    }
    if (!hole) {
      EXPECT_EQ(gap.dropped_byte_count, bytes) << gap.gap_id;
      gap_events += gap.dropped_event_count;
      gap_bytes += *gap.dropped_byte_count;
    }
    next = gap.range.end_exclusive;
  }
  EXPECT_EQ(next, reserved);

  std::uint64_t data_drops = 0, control_drops = 0, dropped_bytes = 0;
  for (const auto& [sequence, a] : told) {
    if (!a.dropped) continue;
    ++(a.lane == IngressLane::Data ? data_drops : control_drops);
    if (a.lane == IngressLane::Data) dropped_bytes += a.bytes;
  }

  const ProducerStatus status = producer_status(writer);
  EXPECT_EQ(status.cursor, reserved);
  EXPECT_EQ(status.committed_horizon_end, reserved);
  EXPECT_EQ(status.data_lane_records + status.control_lane_records + status.reorder_records, 0u);
  EXPECT_EQ(status.drop_segments_waiting, 0u);
  EXPECT_EQ(status.data_dropped_events, data_drops);
  EXPECT_EQ(status.control_dropped_events, control_drops);
  EXPECT_EQ(status.dropped_bytes, dropped_bytes);
  EXPECT_EQ(status.committed_metadata_output_records, output_events);
  EXPECT_EQ(status.committed_gap_events, gap_events);
  EXPECT_EQ(status.committed_gap_bytes, gap_bytes);
  EXPECT_EQ(status.store_append_failures, 0u);
  // Every drop is in a classified gap or, when it could not be ledgered or came late, in a hole.
  EXPECT_EQ(data_drops + control_drops, gap_events + drops_in_holes);
  // Queued records inside holes came late and were discarded; late drop segments are drops in holes.
  EXPECT_GE(status.late_arrivals, queued_in_holes);
  EXPECT_LE(status.late_arrivals, queued_in_holes + drops_in_holes);
  // Data drops never committed as gaps are those in holes.
  EXPECT_LE(counter_value(ingress, Counter::DropsPending), data_drops_in_holes);
  EXPECT_GT(data_drops, 0u);
  EXPECT_GT(output_events, 0u);
  EXPECT_GT(control_events, 0u);
  if (control_drops > 0) {
    EXPECT_TRUE(status.attributed_fenced);
  }
  RecordProperty("reserved", std::to_string(reserved));
  RecordProperty("fenced", std::to_string(fenced.load()));
  RecordProperty("gap_events", std::to_string(gap_events));
  RecordProperty("drops_in_holes", std::to_string(drops_in_holes));
  RecordProperty("queued_in_holes", std::to_string(queued_in_holes));
  RecordProperty("late_arrivals", std::to_string(status.late_arrivals));
}

TEST(ProducerWithStore, StoreErrorsReachTheWriterAsKinds) {
  struct Case {
    std::function<void(TraceStoreSession&, testing::FakeClock&)> fault;
    StoreErrorKind kind;
    std::string text;
  } cases[] = {
      // The session no longer names the lease holder: another writer holds it.
      {[](TraceStoreSession& s, testing::FakeClock&) { s.lease_ref = "producer-lease://someone-else"; },
       StoreErrorKind::LeaseHeld, "atomic trace append failed: another writer holds the trace lease"},
      // The lease renewal overflows.
      {[](TraceStoreSession&, testing::FakeClock& c) { c.monotonic = UINT64_MAX - 10; },
       StoreErrorKind::FactSerializationFailed,
       "atomic trace append failed: trace fact serialization failed"},
      {[](TraceStoreSession&, testing::FakeClock& c) { c.monotonic += 40'000; }, StoreErrorKind::LeaseExpired,
       "atomic trace append failed: the trace writer lease expired"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto clock = std::make_shared<testing::FakeClock>();
    auto session = testing::open_session(dir.path() / "trace.db", clock);
    ASSERT_TRUE(session) << session.error().message();
    SessionStoreAdapter adapter(*session);
    auto made = new_producer(testing::kRefs, "capture-activation://a", ProducerConfig{}, 0);
    ASSERT_TRUE(made);
    ProducerWriter writer(made->worker, 0, adapter);
    ASSERT_FALSE(admit_data(*made->ingress, testing::chunk(5), {}, 5000, 1)->dropped);

    c.fault(*session, *clock);
    auto r = pump_producer(writer, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(writer.last_store_error(), c.kind);
    // None of these goes away by retrying the same append.
    EXPECT_EQ(writer.last_store_failure(), StoreFailure(c.kind, StoreFailureClass::Permanent));
    EXPECT_EQ(producer_status(writer).state, ProducerState::StoreRetrying);
    EXPECT_EQ(producer_status(writer).pending_batch_records, 1u);
  }
}

// Another connection (as another process would) holds the database's write lock past the busy timeout:
// the append fails as transient, the batch stays pending, and the retry after the lock is released
// commits it.
TEST(ProducerWithStore, ADatabaseHeldByAnotherWriterIsATransientFailure) {
  testing::TempDir dir;
  auto clock = std::make_shared<testing::FakeClock>();
  TraceStoreOptions options = testing::options_for(testing::initial_manifest());
  options.busy_timeout_ms = 50;
  auto session = testing::open_session(dir.path() / "trace.db", clock, testing::initial_manifest(),
                                       "producer-lease://p1", "trace-producer://p1", options);
  ASSERT_TRUE(session) << session.error().message();
  SessionStoreAdapter adapter(*session);
  auto made = new_producer(testing::kRefs, "capture-activation://a", ProducerConfig{}, 0);
  ASSERT_TRUE(made);
  ProducerWriter writer(made->worker, 0, adapter);
  Presentation chunk{std::make_shared<const std::string>("hello"), 1, kSemantics};
  ASSERT_FALSE(admit_data(*made->ingress, chunk, {}, 5000, 1)->dropped);

  testing::RawDb other(dir.path() / "trace.db");
  other.exec("BEGIN IMMEDIATE");
  auto busy = pump_producer(writer, 0);
  ASSERT_FALSE(busy);
  // A transient failure carries no cause: it is not the trace's end.
  EXPECT_EQ(busy.error(), (ProducerError{ProducerError::AppendFailed{StoreErrorKind::Unavailable,
                                                                     StoreFailureClass::Transient, ""}}));
  EXPECT_EQ(writer.last_store_failure(),
            StoreFailure(StoreErrorKind::Unavailable, StoreFailureClass::Transient));
  EXPECT_EQ(producer_status(writer).state, ProducerState::StoreRetrying);

  other.exec("ROLLBACK");
  auto retried = pump_producer(writer, 1);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(std::get<PumpOutcome::Committed>(retried->value).coverage, (SequenceRange{0, 1}));
  EXPECT_EQ(writer.last_store_failure(), std::nullopt);
  EXPECT_EQ(producer_status(writer).state, ProducerState::Healthy);
}

}  // namespace
}  // namespace vorlane::trace
