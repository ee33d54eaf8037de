// Admissions against a worker that drains the lanes all the time, at a traced session's rates: one
// output thread at about 3,000 chunks a second and a control client at about 35 attributed actions a
// second. An admission must practically never meet a lane lock held by the worker: no busy drop, and so
// the attributed-action fence is never raised.
//
// The run lasts VORLANE_LANE_SOAK_SECONDS seconds (default 3; the full soak is 60).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "producer_fixtures.h"

namespace vorlane::trace {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDataInterval = std::chrono::microseconds(333);        // ~3,000 chunks/s
constexpr auto kControlInterval = std::chrono::microseconds(28'571);  // ~35 actions/s
constexpr auto kStoreCommit = std::chrono::microseconds(1500);        // one small synchronous commit
constexpr std::size_t kChunkBytes = 4096;

std::chrono::seconds soak_duration() {
  const char* text = std::getenv("VORLANE_LANE_SOAK_SECONDS");
  const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 3);
}

// Accepts every batch after a commit's worth of time.
class SlowStore final : public TraceStoreAdapter {
 public:
  AppendResult append_batch(const PendingBatch& batch) override {
    std::this_thread::sleep_for(kStoreCommit);
    return AppendReceipt{batch.coverage, batch.records.size(), batch.byte_count};
  }
};

struct Tally {
  std::atomic<std::uint64_t> admitted{0};
  std::atomic<std::uint64_t> busy{0};
  std::atomic<std::uint64_t> other_drops{0};
  std::atomic<std::uint64_t> refused{0};

  void count(const std::expected<AdmissionOutcome, IngressError>& r) {
    if (!r) {
      refused.fetch_add(1);
    } else if (!r->dropped) {
      admitted.fetch_add(1);
    } else if (r->reason == DropReason::DataLaneBusy || r->reason == DropReason::ControlLaneBusy) {
      busy.fetch_add(1);
    } else {
      other_drops.fetch_add(1);
    }
  }
};

TEST(LaneContention, AdmissionsAtSessionRatesNeverMeetABusyLane) {
  auto shared = testing::make_shared_state();
  SlowStore store;
  ProducerWriter writer(shared, 0, store);
  const auto start = Clock::now();
  const auto until = start + soak_duration();
  std::atomic<bool> stop{false};
  Tally data;
  Tally control;

  std::thread worker([&] {
    while (!stop.load()) {
      const auto now = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      auto r = pump_producer(writer, now);
      ASSERT_TRUE(r) << r.error().message();
      if (const auto* idle = std::get_if<PumpOutcome::Idle>(&r->value); idle && !idle->more_work)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread output([&] {
    const auto bytes = std::make_shared<const std::string>(kChunkBytes, 'x');
    std::uint64_t source = 0;
    for (auto next = Clock::now(); next < until; next += kDataInterval) {
      std::this_thread::sleep_until(next);
      data.count(
          admit_data(*shared, Presentation{bytes, ++source, StreamSemantics::posix_pty_bytes}, {}, 1, 1));
    }
  });
  std::thread client([&] {
    for (auto next = Clock::now(); next < until; next += kControlInterval) {
      std::this_thread::sleep_until(next);
      control.count(admit_control(*shared, testing::eof_body(), true, false, 1, 1));
    }
  });
  output.join();
  client.join();
  stop.store(true);
  worker.join();

  RecordProperty("data_admitted", std::to_string(data.admitted.load()));
  RecordProperty("control_admitted", std::to_string(control.admitted.load()));
  EXPECT_EQ(data.busy.load(), 0u) << "data admissions dropped as data_lane_busy";
  EXPECT_EQ(control.busy.load(), 0u) << "control admissions dropped as control_lane_busy";
  EXPECT_EQ(control.refused.load(), 0u) << "attributed admissions refused";
  EXPECT_FALSE(is_attributed_fenced(*shared));
  EXPECT_GT(data.admitted.load(), 0u);
  EXPECT_GT(control.admitted.load(), 0u);
}

}  // namespace
}  // namespace vorlane::trace
