// Admissions against a worker that drains the lanes all the time, at a traced session's rates: one
// output thread at about 3,000 chunks a second and a control client at about 35 attributed actions a
// second. The worker holds a lane only to take its queue out, so an admission meets the lock held only
// when the worker lost the processor inside that hold (a busy machine, or an interrupt: a data
// admission's spin is a few microseconds): no admission is dropped as busy while the worker keeps the
// processor, bar one a thousand for interrupts, and without a drop the attributed-action fence stays down.
//
// The run lasts VORLANE_LANE_SOAK_SECONDS seconds (default 3; the full soak is 60).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "producer_fixtures.h"

namespace vorlane::trace {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// How often the calling thread lost the processor to another one (involuntary context switches).
std::uint64_t processor_losses() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<std::uint64_t>(usage.ru_nivcsw);
}

// The worker's processor losses, published before its first turn and after every turn of its loop: entry
// i is the count after turn i.
class WorkerTurns {
 public:
  void publish(std::uint64_t losses) {
    std::lock_guard lock(mutex_);
    losses_.push_back(losses);
    turns_.store(losses_.size());
  }
  std::uint64_t turns() const { return turns_.load(); }
  // Whether the worker lost the processor between the end of turn `from` - 1 and the end of turn `to`
  // (the turn it was in when an admission met its hold, which ended before that turn's count).
  bool lost_processor(std::uint64_t from, std::uint64_t to) const {
    std::lock_guard lock(mutex_);
    if (to >= losses_.size()) return true;  // the worker never finished that turn: no telling
    return losses_[to] > losses_[from - 1];
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> losses_;
  std::atomic<std::uint64_t> turns_{0};
};

struct Tally {
  std::atomic<std::uint64_t> admitted{0};
  std::atomic<std::uint64_t> other_drops{0};
  std::atomic<std::uint64_t> refused{0};
  // The worker's turns around every admission dropped as busy: (before, after).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> busy;

  template <class Admit>
  void admit(const WorkerTurns& worker, Admit&& admission) {
    const auto before = worker.turns();
    const std::expected<AdmissionOutcome, IngressError> r = admission();
    if (!r) {
      refused.fetch_add(1);
    } else if (!r->dropped) {
      admitted.fetch_add(1);
    } else if (r->reason == DropReason::DataLaneBusy || r->reason == DropReason::ControlLaneBusy) {
      busy.emplace_back(before, worker.turns());
    } else {
      other_drops.fetch_add(1);
    }
  }

  // The busy drops met while the worker kept the processor all along.
  std::size_t busy_with_worker_running(const WorkerTurns& worker) const {
    std::size_t n = 0;
    for (const auto& [before, after] : busy) n += worker.lost_processor(before, after) ? 0 : 1;
    return n;
  }
};

TEST(LaneContention, AdmissionsAtSessionRatesNeverMeetABusyLane) {
  auto shared = testing::make_shared_state();
  SlowStore store;
  ProducerWriter writer(shared, 0, store);
  const auto start = Clock::now();
  const auto until = start + soak_duration();
  std::atomic<bool> stop{false};
  WorkerTurns turns;
  Tally data;
  Tally control;

  std::thread worker([&] {
    turns.publish(processor_losses());
    while (!stop.load()) {
      const auto now = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      auto r = pump_producer(writer, now);
      turns.publish(processor_losses());
      ASSERT_TRUE(r) << r.error().message();
      if (const auto* idle = std::get_if<PumpOutcome::Idle>(&r->value); idle && !idle->more_work)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  while (turns.turns() == 0) std::this_thread::sleep_for(1ms);  // the worker's count before its first turn
  std::thread output([&] {
    const auto bytes = std::make_shared<const std::string>(kChunkBytes, 'x');
    std::uint64_t source = 0;
    for (auto next = Clock::now(); next < until; next += kDataInterval) {
      std::this_thread::sleep_until(next);
      data.admit(turns, [&] {
        return admit_data(*shared, Presentation{bytes, ++source, StreamSemantics::posix_pty_bytes}, {}, 1, 1);
      });
    }
  });
  std::thread client([&] {
    for (auto next = Clock::now(); next < until; next += kControlInterval) {
      std::this_thread::sleep_until(next);
      control.admit(turns, [&] { return admit_control(*shared, testing::eof_body(), true, false, 1, 1); });
    }
  });
  output.join();
  client.join();
  // A few more turns, so that every turn an admission met has finished.
  const auto seen = turns.turns();
  for (const auto give_up = Clock::now() + 60s; turns.turns() < seen + 2 && Clock::now() < give_up;)
    std::this_thread::sleep_for(1ms);
  stop.store(true);
  worker.join();

  RecordProperty("data_admitted", std::to_string(data.admitted.load()));
  RecordProperty("control_admitted", std::to_string(control.admitted.load()));
  RecordProperty("busy_drops", std::to_string(data.busy.size() + control.busy.size()));
  // An interrupt or a page fault on the worker's processor inside its hold switches no thread and holds
  // the lane past a data admission's spin all the same: a drop in thousands at most. A worker that kept
  // a lane through its processing would meet most of the admissions of that time busy.
  const std::uint64_t interrupted_holds = (data.admitted.load() + data.busy.size()) / 1000;
  EXPECT_LE(data.busy_with_worker_running(turns), interrupted_holds)
      << "data admissions dropped as data_lane_busy while the worker had the processor (of "
      << data.busy.size() << " busy drops, " << data.admitted.load() << " admitted)";
  EXPECT_EQ(control.busy_with_worker_running(turns), 0u)
      << "control admissions dropped as control_lane_busy while the worker had the processor (of "
      << control.busy.size() << " busy drops)";
  // Without a drop the fence stays down, and only the fence refuses an attributed admission.
  const bool any_drop = !data.busy.empty() || !control.busy.empty() || data.other_drops.load() > 0 ||
                        control.other_drops.load() > 0;
  if (!any_drop) {
    EXPECT_FALSE(is_attributed_fenced(*shared));
  }
  if (!is_attributed_fenced(*shared)) {
    EXPECT_EQ(control.refused.load(), 0u) << "attributed admissions refused";
  }
  EXPECT_GT(data.admitted.load(), 0u);
  EXPECT_GT(control.admitted.load(), 0u);
}

}  // namespace
}  // namespace vorlane::trace
