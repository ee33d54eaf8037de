// Cost of one admit_data call (p50, p99) from one and from four threads, against pushing the same lane
// record into a mutex-guarded FIFO whose room is reserved up front (no allocation per push), measured in
// the same run. Each call is timed on its own; only admissions that queued their record are compared
// with the push, and drops (which return without queuing anything) are counted and timed apart. Between
// rounds the lanes are drained (the producer's by a pump into a store that accepts every batch), outside
// the timed part.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared_state.h"
#include "terminal_trace_producer/ingress.h"
#include "terminal_trace_producer/writer.h"

namespace {

using namespace vorlane::trace;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPerRound = 4096;  // admissions per round, all threads together
constexpr int kRounds = 150;
constexpr std::size_t kChunkBytes = 64;

class AcceptingStore : public TraceStoreAdapter {
 public:
  AppendResult append_batch(const PendingBatch& batch) override {
    return AppendReceipt{batch.coverage, batch.records.size(), batch.byte_count};
  }
};

ProducerConfig bench_config() {
  ProducerConfig c;
  c.data_event_capacity = kPerRound;
  c.reorder_event_capacity = kPerRound;
  c.batch_event_capacity = kPerRound;
  c.max_reorder_distance = kPerRound;
  return c;
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<std::uint32_t>& ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return static_cast<double>(ns[static_cast<std::size_t>(q * (ns.size() - 1))]); };
  return {at(0.50), at(0.99)};
}

std::uint32_t since(Clock::time_point t0) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

struct Samples {
  std::vector<std::uint32_t> queued;   // calls that queued their record
  std::vector<std::uint32_t> dropped;  // calls that returned a drop
};

// Runs `rounds` rounds of `per_thread` timed calls on each of `threads` threads; `call` returns whether
// it dropped its record. `drain` runs alone between rounds.
template <class Call, class Drain>
Samples run(int threads, Call&& call, Drain&& drain) {
  const std::uint64_t per_thread = kPerRound / threads;
  std::vector<Samples> samples(threads);
  for (auto& s : samples) s.queued.reserve(per_thread * kRounds);
  std::barrier sync(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        for (std::uint64_t i = 0; i < per_thread; ++i) {
          const auto t0 = Clock::now();
          const bool dropped = call(i);
          const std::uint32_t ns = since(t0);
          (dropped ? samples[t].dropped : samples[t].queued).push_back(ns);
        }
        sync.arrive_and_wait();
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    drain();
  }
  for (auto& th : pool) th.join();
  Samples all;
  for (auto& s : samples) {
    all.queued.insert(all.queued.end(), s.queued.begin(), s.queued.end());
    all.dropped.insert(all.dropped.end(), s.dropped.begin(), s.dropped.end());
  }
  return all;
}

struct Figures {
  Percentiles admit;  // admissions that queued
  Percentiles push;
  std::uint64_t queued = 0;
  std::uint64_t drops = 0;
  Percentiles drop;  // admissions that dropped (zero when none did)
};

Figures measure(int threads) {
  const auto bytes = std::make_shared<const std::string>(kChunkBytes, 'o');
  Figures f;

  auto made = new_producer(WriterRefs{"trace://bench", "event://bench/", "gap://bench/"},
                           "capture-activation://bench", bench_config(), 0);
  if (!made) {
    std::fprintf(stderr, "producer: %s\n", made.error().message().c_str());
    std::exit(1);
  }
  AcceptingStore store;
  ProducerWriter writer(made->worker, 0, store);
  ProducerShared& shared = *made->ingress;
  std::uint64_t now = 0;
  auto admit_samples = run(
      threads,
      [&](std::uint64_t i) {
        auto r =
            admit_data(shared, Presentation{bytes, i, StreamSemantics::posix_pty_bytes}, std::nullopt, 1, 1);
        if (!r) std::abort();
        return r->dropped;
      },
      [&] {
        // Holes (unledgered drops) are declared at once: every pump is a full wait later.
        for (;;) {
          now += 1000;
          auto r = pump_producer(writer, now);
          if (!r) {
            std::fprintf(stderr, "pump: %s\n", r.error().message().c_str());
            std::exit(1);
          }
          const auto* idle = std::get_if<PumpOutcome::Idle>(&r->value);
          if (idle && !idle->more_work) break;
        }
      });
  f.admit = percentiles(admit_samples.queued);
  f.queued = admit_samples.queued.size();
  f.drops = admit_samples.dropped.size();
  if (f.drops != 0) f.drop = percentiles(admit_samples.dropped);

  // The baseline FIFO has room for a whole round reserved once: a push never allocates.
  std::mutex mutex;
  std::vector<LaneItem> queue;
  queue.reserve(kPerRound);
  std::atomic<std::uint64_t> sequence{0};
  auto push_samples = run(
      threads,
      [&](std::uint64_t i) {
        LaneItem item{IngressLane::Data,
                      false,
                      false,
                      DataItemBody{Presentation{bytes, i, StreamSemantics::posix_pty_bytes}, std::nullopt},
                      sequence.fetch_add(1),
                      1,
                      1,
                      0,
                      kChunkBytes};
        std::lock_guard lock(mutex);
        queue.push_back(std::move(item));
        return false;
      },
      [&] { queue.clear(); });  // keeps the capacity
  f.push = percentiles(push_samples.queued);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // "--threads N" measures one thread count only (for profiling).
  std::vector<int> counts{1, 4};
  if (argc == 3 && std::string(argv[1]) == "--threads") counts = {std::atoi(argv[2])};
  std::printf(
      "admit_data vs push into a mutex-guarded reserved FIFO, %zu-byte chunks, %llu calls per round x %d "
      "rounds\n",
      kChunkBytes, static_cast<unsigned long long>(kPerRound), kRounds);
  for (int threads : counts) {
    const Figures f = measure(threads);
    std::printf(
        "%d thread%s: admit_data (queued) p50 %.0f ns p99 %.0f ns | push p50 %.0f ns p99 %.0f ns | "
        "ratio p50 %.2f p99 %.2f\n",
        threads, threads == 1 ? " " : "s", f.admit.p50, f.admit.p99, f.push.p50, f.push.p99,
        f.admit.p50 / f.push.p50, f.admit.p99 / f.push.p99);
    std::printf("           admissions queued %llu, dropped %llu", static_cast<unsigned long long>(f.queued),
                static_cast<unsigned long long>(f.drops));
    if (f.drops != 0) std::printf(" (drop p50 %.0f ns p99 %.0f ns)", f.drop.p50, f.drop.p99);
    std::printf("\n");
  }
  std::printf("target: one-thread p99 ratio <= 2.00\n");
  return 0;
}
