// Writes a trace database for the checks that run outside C++:
//   trace_store_writer fill DB    two traces of mixed batches (events, payloads, gaps, holes), then exit
//   trace_store_writer loop DB    resume trace://t and append mixed batches until killed
//   trace_store_writer group DB   resume trace://t and three more traces and append mixed batches from
//                                 one thread each, committed together, until killed
//   trace_store_writer check DB   resume trace://t and print its committed end
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"
#include "terminal_trace_store/append_group.h"

namespace vorlane::trace::testing {
namespace {

// A clock that a restarted writer shares: the system's monotonic clock under one fixed epoch.
class SystemClock final : public TraceClock {
 public:
  std::uint64_t wall_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::uint64_t monotonic_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::string epoch_ref() const override { return "clock-epoch://trace-store-writer/host"; }
};

// Batch `index` of a trace, from `start`: output events, a resize, and by turns a retained payload,
// a classified gap and an unknown hole.
PendingBatch mixed_batch(std::uint64_t start, std::uint64_t index, const std::string& trace_id) {
  std::vector<PreparedRecord> records;
  std::uint64_t s = start;
  std::uint64_t bytes = 0;
  for (int i = 0; i < 6; ++i) records.push_back(output_record(s++, 50 + index, trace_id));
  records.push_back(control_record(
      s++, TerminalEventBody{TerminalEventBody::Resize{80, 24, ResizeResult{ResizeResult::Applied{80, 24}}}},
      trace_id));
  if (index % 3 == 1 && trace_id == "trace://t") {
    std::string cipher;
    for (std::uint64_t i = 0; i < 16 + index % 7; ++i)
      cipher.push_back(static_cast<char>((s * 31 + i * 7) & 0xff));
    bytes += cipher.size();
    records.push_back(retained_record(s++, std::move(cipher)));
  }
  if (index % 4 == 2) {
    records.push_back(gap_record(s, s + 3, index, trace_id));
    s += 3;
  }
  if (index % 5 == 3) {
    records.push_back(
        hole_record(s, s + 2, index % 2 ? DropReason::ReorderTimeout : DropReason::ReorderCapacity));
    s += 2;
  }
  for (int i = 0; i < 4; ++i) records.push_back(output_record(s++, 10, trace_id));
  return batch_of(std::move(records), bytes);
}

TraceStoreOptions writer_options(const TraceManifest& m) {
  TraceStoreOptions o = options_for(m);
  o.lease_duration_ms = 60000;
  return o;
}

StoreResult<TraceStoreSession> open_writer(const char* path, const std::string& trace_id) {
  TraceManifest m = initial_manifest(trace_id);
  auto clock = std::make_shared<SystemClock>();
  auto policy = validate_store_options(writer_options(m));
  if (!policy) return std::unexpected(policy.error());
  auto store = open_trace_store(path, 5000, clock->wall_ms());
  if (!store) return std::unexpected(store.error());
  TraceStoreSession session{m,
                            *policy,
                            writer_options(m),
                            path,
                            "producer-lease://writer/" + trace_id.substr(8),
                            "trace-producer://writer",
                            clock,
                            std::move(*store)};
  if (auto ok = open_trace(session); !ok) return std::unexpected(ok.error());
  return session;
}

int fail(const TraceStoreError& e) {
  std::fprintf(stderr, "trace_store_writer: %s\n", e.message().c_str());
  return 1;
}

int fill(const char* path) {
  for (const std::string trace_id : {"trace://t", "trace://u"}) {
    auto session = open_writer(path, trace_id);
    if (!session) return fail(session.error());
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < 40; ++i) {
      PendingBatch batch = mixed_batch(end, i, trace_id);
      auto receipt = append_batch(*session, batch);
      if (!receipt) return fail(receipt.error());
      // Every few batches the same batch comes again, as a producer retrying after a lost reply would.
      if (i % 7 == 0) {
        auto again = append_batch(*session, batch);
        if (!again) return fail(again.error());
      }
      end = batch.coverage.end_exclusive;
    }
  }
  return 0;
}

int loop(const char* path) {
  auto session = open_writer(path, "trace://t");
  if (!session) return fail(session.error());
  auto committed = read_committed_state(*session);
  if (!committed) return fail(committed.error());
  std::uint64_t end = committed->end_exclusive;
  for (std::uint64_t i = end;; ++i) {
    PendingBatch batch = mixed_batch(end, i, "trace://t");
    auto receipt = append_batch(*session, batch);
    if (!receipt) return fail(receipt.error());
    end = batch.coverage.end_exclusive;
  }
}

constexpr int kGroupTraces = 4;

int group(const char* path) {
  std::vector<TraceStoreSession> sessions;
  for (int t = 0; t < kGroupTraces; ++t) {
    auto session = open_writer(path, t == 0 ? "trace://t" : "trace://g" + std::to_string(t));
    if (!session) return fail(session.error());
    sessions.push_back(std::move(*session));
  }
  auto store = open_trace_store(path, 5000, sessions[0].clock->wall_ms());
  if (!store) return fail(store.error());
  AppendGroup appends(std::move(*store));
  std::vector<std::thread> threads;
  for (TraceStoreSession& session : sessions) {
    threads.emplace_back([&appends, &session] {
      auto committed = read_committed_state(session);
      if (!committed) std::exit(fail(committed.error()));
      std::uint64_t end = committed->end_exclusive;
      for (std::uint64_t i = end;; ++i) {
        PendingBatch batch = mixed_batch(end, i, session.manifest.trace_id);
        auto receipt = appends.append(session, batch);
        if (!receipt) std::exit(fail(receipt.error()));
        end = batch.coverage.end_exclusive;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}

int check(const char* path) {
  auto session = open_writer(path, "trace://t");
  if (!session) return fail(session.error());
  auto committed = read_committed_state(*session);
  if (!committed) return fail(committed.error());
  std::printf("%llu\n", static_cast<unsigned long long>(committed->end_exclusive));
  return 0;
}

}  // namespace
}  // namespace vorlane::trace::testing

int main(int argc, char** argv) {
  using namespace vorlane::trace::testing;
  if (argc == 3 && std::strcmp(argv[1], "fill") == 0) return fill(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "loop") == 0) return loop(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "group") == 0) return group(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "check") == 0) return check(argv[2]);
  std::fprintf(stderr, "usage: trace_store_writer fill|loop|group|check DB\n");
  return 2;
}
