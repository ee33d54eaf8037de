// Appends batches of 256 metadata-only output events through the trace store (lease check, contract
// checks, canonical JSON, batch digest, chain, events, batch row, state, lease and health updates, with
// the store's pragmas: WAL, synchronous FULL, secure_delete) and, in the same run, inserts the same
// event texts with a bare SQLite loop under the same pragmas, one transaction per batch. Prints events
// per second of both and their ratio.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "terminal_trace_contract/writers.h"
#include "terminal_trace_store/append.h"
#include "terminal_trace_store/options.h"
#include "terminal_trace_store/store.h"

namespace {

using namespace vorlane::trace;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kBatchSize = 256;
constexpr std::uint64_t kBatches = 100;
// Both sides run this many times, interleaved; the best time of each counts (fsync times vary a lot).
constexpr int kRounds = 5;

class BenchClock final : public TraceClock {
 public:
  std::uint64_t wall_ms() const override { return 1'700'000'000'000; }
  std::uint64_t monotonic_ms() const override { return 1000; }
  std::string epoch_ref() const override { return "clock-epoch://bench/1"; }
};

TraceStoreOptions bench_options() {
  TraceStoreOptions options;
  options.retention.value = RetentionClass::PrivateMetadata24h;
  return options;
}

TraceManifest bench_manifest() {
  TraceManifest m;
  m.trace_id = "trace://bench";
  m.terminal.machine_ref = "machine://m1";
  m.terminal.host = TerminalHost{HostKind::daemon_session, "host://pty-daemon/s-1",
                                 "boot://pty-daemon/b-1",  1,
                                 AdapterKind::posix_pty,   "adapter://pty",
                                 "terminal://s-1",         PtySessionRef{"s-1", "b-1", 1}};
  m.recorded_by =
      PrincipalEvidence{PrincipalRef{PrincipalRef::Service{"service://pty-daemon"}}, "evidence://daemon",
                        PrincipalAuthentication::local_capability, EvidenceConfidence::exact};
  m.capture_class = CaptureClass::prospective_stream;
  m.capabilities.output = OutputCapability::prospective;
  m.sequence_domain = "pty-output";
  m.clock_domain = "wall";
  m.attached_at_ms = 1'700'000'000'000;
  m.retention_policy = *validate_store_options(bench_options());
  return m;
}

PreparedRecord output_event(std::uint64_t sequence) {
  PayloadDescriptor descriptor{PayloadDescriptor::Metadata{
      PayloadDigest{PayloadDigest::Omitted{DigestOmissionReason::metadata_only_policy}}, 4096,
      SensitivityDisposition{SensitivityDisposition::Unknown{}}}};
  return PreparedRecord{
      MetadataOutputEvent{std::move(descriptor), sequence, StreamSemantics::posix_pty_bytes,
                          EventStamp{"event://bench/" + std::to_string(sequence), "trace://bench", sequence,
                                     1'700'000'000'000 + sequence, sequence}}};
}

std::vector<PendingBatch> make_batches() {
  std::vector<PendingBatch> batches;
  for (std::uint64_t b = 0; b < kBatches; ++b) {
    PendingBatch batch;
    for (std::uint64_t i = 0; i < kBatchSize; ++i) batch.records.push_back(output_event(b * kBatchSize + i));
    batch.coverage = SequenceRange{b * kBatchSize, (b + 1) * kBatchSize};
    batches.push_back(std::move(batch));
  }
  return batches;
}

double run_store(const fs::path& dir, const std::vector<PendingBatch>& batches) {
  const TraceManifest manifest = bench_manifest();
  const TraceStoreOptions options = bench_options();
  const RetentionPolicy policy = manifest.retention_policy;
  auto clock = std::make_shared<BenchClock>();
  auto store = open_trace_store(dir / "store.db", options.busy_timeout_ms, clock->wall_ms());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    std::exit(1);
  }
  TraceStoreSession session{manifest,
                            policy,
                            options,
                            dir / "store.db",
                            "producer-lease://bench",
                            "trace-producer://bench",
                            clock,
                            std::move(*store)};
  if (auto ok = open_trace(session); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    std::exit(1);
  }
  const auto start = Clock::now();
  for (const PendingBatch& batch : batches) {
    if (auto r = append_batch(session, batch); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

double run_bare(const fs::path& dir, const std::vector<std::vector<std::string>>& texts) {
  sqlite3* db = nullptr;
  check(sqlite3_open((dir / "bare.db").c_str(), &db), db);
  check(sqlite3_exec(
            db,
            "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
            "PRAGMA secure_delete = ON; CREATE TABLE events (trace_id TEXT NOT NULL, sequence_key TEXT "
            "NOT NULL, event_json TEXT NOT NULL, PRIMARY KEY (trace_id, sequence_key))",
            nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO events (trace_id, sequence_key, event_json) VALUES (?1, ?2, ?3)",
                           -1, &insert, nullptr),
        db);
  char key[21];
  std::uint64_t sequence = 0;
  const auto start = Clock::now();
  for (const auto& batch : texts) {
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (const std::string& text : batch) {
      std::snprintf(key, sizeof key, "%020llu", static_cast<unsigned long long>(sequence++));
      sqlite3_bind_text(insert, 1, "trace://bench", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, key, 20, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("trace-store-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<PendingBatch> batches = make_batches();
  // The bare loop stores exactly the texts the store writes for the same records.
  TraceManifest manifest = bench_manifest();
  manifest.history_horizon = SequenceRange{0, kBatches * kBatchSize};
  std::vector<std::vector<std::string>> texts;
  for (const PendingBatch& batch : batches) {
    auto& out = texts.emplace_back();
    for (const PreparedRecord& record : batch.records) {
      auto event = materialize_terminal_event(record, manifest);
      if (!event) {
        std::fprintf(stderr, "%s\n", event.error().message().c_str());
        return 1;
      }
      out.push_back(*terminal_event_to_json(*event));
    }
  }
  const double events = static_cast<double>(kBatches * kBatchSize);
  double store_best = 1e9, bare_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(dir / "store.db");
    fs::remove_all(dir / "store.db-wal");
    fs::remove_all(dir / "store.db-shm");
    fs::remove_all(dir / "bare.db");
    fs::remove_all(dir / "bare.db-wal");
    fs::remove_all(dir / "bare.db-shm");
    store_best = std::min(store_best, run_store(dir, batches));
    bare_best = std::min(bare_best, run_bare(dir, texts));
  }
  fs::remove_all(dir);
  std::printf("trace store append: %.0f events/s (%llu batches of %llu metadata-only output events)\n",
              events / store_best, static_cast<unsigned long long>(kBatches),
              static_cast<unsigned long long>(kBatchSize));
  std::printf(
      "bare SQLite loop:   %.0f events/s (same event texts, same pragmas, one transaction per batch)\n",
      events / bare_best);
  std::printf("ratio store/bare:   %.2f (target >= 0.5)\n", bare_best / store_best);
  return 0;
}
