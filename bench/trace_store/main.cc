// Appends batches of 256 metadata-only output events through the trace store (lease check, contract
// checks, canonical JSON, batch digest, chain, events, batch row, state, lease and health updates, with
// the store's pragmas: WAL, synchronous FULL, secure_delete) and, in the same run, inserts the same
// event texts with a bare SQLite loop under the same pragmas, one transaction per batch (3 columns under
// one key), and with a plain SQL loop into the store's own schema (7 columns, its keys, checks, foreign
// key and index) writing the same rows per batch as the store: the events, the batch row, the state,
// lease and health updates (texts made beforehand, so it hashes and serialises nothing). Then the same
// with 8 traces appending to one file at once (one thread and connection each), against 8 bare loops
// on one file. Prints events per second of each side and their ratio, medians of 5 interleaved rounds.
// Last, 8 traces of one file appending small batches: each batch in its own transaction (one thread
// and connection each) against the group commit (one shared connection committing the batches waiting
// together); prints batches per second of each and their ratio.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "terminal_trace_contract/json_codec.h"
#include "terminal_trace_contract/writers.h"
#include "terminal_trace_store/append.h"
#include "terminal_trace_store/append_group.h"
#include "terminal_trace_store/options.h"
#include "terminal_trace_store/schema.h"
#include "terminal_trace_store/store.h"

namespace {

using namespace vorlane::trace;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kBatchSize = 256;
constexpr std::uint64_t kBatches = 100;
// Both sides run this many times, interleaved; the median time of each counts.
constexpr int kRounds = 5;
constexpr int kTraces = 8;
constexpr std::uint64_t kSharedBatches = 25;  // per trace in the shared-file run
// The small batches of the group commit run, per trace.
constexpr std::uint64_t kSmallBatchSize = 16;
constexpr std::uint64_t kSmallBatches = 60;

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

TraceManifest bench_manifest(const std::string& trace_id = "trace://bench") {
  TraceManifest m;
  m.trace_id = trace_id;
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

PreparedRecord output_event(std::uint64_t sequence, const std::string& trace_id = "trace://bench") {
  PayloadDescriptor descriptor{PayloadDescriptor::Metadata{
      PayloadDigest{PayloadDigest::Omitted{DigestOmissionReason::metadata_only_policy}}, 4096,
      SensitivityDisposition{SensitivityDisposition::Unknown{}}}};
  return PreparedRecord{
      MetadataOutputEvent{std::move(descriptor), sequence, StreamSemantics::posix_pty_bytes,
                          EventStamp{"event://" + trace_id.substr(8) + "/" + std::to_string(sequence),
                                     trace_id, sequence, 1'700'000'000'000 + sequence, sequence}}};
}

std::vector<PendingBatch> make_batches(std::uint64_t count = kBatches,
                                       const std::string& trace_id = "trace://bench",
                                       std::uint64_t size = kBatchSize) {
  std::vector<PendingBatch> batches;
  for (std::uint64_t b = 0; b < count; ++b) {
    PendingBatch batch;
    for (std::uint64_t i = 0; i < size; ++i) batch.records.push_back(output_event(b * size + i, trace_id));
    batch.coverage = SequenceRange{b * size, (b + 1) * size};
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Opens the trace of `trace_id` in `file`.
TraceStoreSession open_bench_session(const fs::path& file, const std::string& trace_id) {
  const TraceManifest manifest = bench_manifest(trace_id);
  const TraceStoreOptions options = bench_options();
  auto clock = std::make_shared<BenchClock>();
  auto store = open_trace_store(file, options.busy_timeout_ms, clock->wall_ms());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    std::exit(1);
  }
  TraceStoreSession session{manifest,
                            manifest.retention_policy,
                            options,
                            file,
                            "producer-lease://" + trace_id.substr(8),
                            "trace-producer://bench",
                            clock,
                            std::move(*store)};
  if (auto ok = open_trace(session); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    std::exit(1);
  }
  return session;
}

// Appends every batch; a transient failure (the file stayed busy past the busy timeout) is retried, as
// the trace runtime does, and counted.
std::uint64_t append_all(TraceStoreSession& session, const std::vector<PendingBatch>& batches) {
  std::uint64_t retries = 0;
  for (const PendingBatch& batch : batches) {
    for (;;) {
      auto r = append_batch(session, batch);
      if (r) break;
      if (store_failure_class(r.error()) != StoreFailureClass::Transient) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        std::exit(1);
      }
      ++retries;
    }
  }
  return retries;
}

std::atomic<std::uint64_t> g_busy_retries{0};

double run_store(const fs::path& dir, const std::vector<PendingBatch>& batches) {
  TraceStoreSession session = open_bench_session(dir / "store.db", "trace://bench");
  const auto start = Clock::now();
  append_all(session, batches);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// kTraces sessions on one file, each appending its own batches on its own thread at once.
double run_store_shared(const fs::path& dir, const std::vector<std::vector<PendingBatch>>& per_trace) {
  std::vector<TraceStoreSession> sessions;
  for (int t = 0; t < kTraces; ++t)
    sessions.push_back(open_bench_session(dir / "shared-store.db", "trace://bench-" + std::to_string(t)));
  std::barrier ready(kTraces + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTraces; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      g_busy_retries.fetch_add(append_all(sessions[t], per_trace[t]));
    });
  }
  const auto start = Clock::now();
  ready.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// kTraces sessions on one file appending on their own threads at once through one group commit.
double run_store_grouped(const fs::path& dir, const std::vector<std::vector<PendingBatch>>& per_trace,
                         std::uint64_t& commits) {
  const fs::path file = dir / "grouped-store.db";
  std::vector<TraceStoreSession> sessions;
  for (int t = 0; t < kTraces; ++t)
    sessions.push_back(open_bench_session(file, "trace://bench-" + std::to_string(t)));
  auto store = open_trace_store(file, bench_options().busy_timeout_ms, BenchClock().wall_ms());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    std::exit(1);
  }
  AppendGroup group(std::move(*store));
  std::barrier ready(kTraces + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTraces; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (const PendingBatch& batch : per_trace[t]) {
        auto r = group.append(sessions[t], batch);
        if (!r) {
          std::fprintf(stderr, "%s\n", r.error().message().c_str());
          std::exit(1);
        }
      }
    });
  }
  const auto start = Clock::now();
  ready.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  commits = group.commits();
  return seconds;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// With the store's pragmas; `bare_table` creates the bare loop's table (3 columns under one key).
sqlite3* open_bare(const fs::path& file, bool bare_table = true) {
  sqlite3* db = nullptr;
  // Opened as the store opens its own: one thread at a time, so without SQLite's per-call locking.
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr),
        db);
  sqlite3_busy_timeout(db, 5000);
  check(sqlite3_exec(db,
                     "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                     "PRAGMA secure_delete = ON",
                     nullptr, nullptr, nullptr),
        db);
  if (!bare_table) return db;
  // Creating the table twice (a second connection) is harmless.
  check(sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS events (trace_id TEXT NOT NULL, sequence_key TEXT NOT NULL, "
                     "event_json TEXT NOT NULL, PRIMARY KEY (trace_id, sequence_key))",
                     nullptr, nullptr, nullptr),
        db);
  return db;
}

void insert_all(sqlite3* db, const std::string& trace_id,
                const std::vector<std::vector<std::string>>& texts) {
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO events (trace_id, sequence_key, event_json) VALUES (?1, ?2, ?3)",
                           -1, &insert, nullptr),
        db);
  char key[21];
  std::uint64_t sequence = 0;
  for (const auto& batch : texts) {
    // Busy past the timeout is retried, as the store's appends are.
    int rc = SQLITE_BUSY;
    while ((rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) == SQLITE_BUSY) {
    }
    check(rc, db);
    for (const std::string& text : batch) {
      std::snprintf(key, sizeof key, "%020llu", static_cast<unsigned long long>(sequence++));
      sqlite3_bind_text(insert, 1, trace_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, key, 20, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  sqlite3_finalize(insert);
}

// The store's own schema and rows written by plain SQL: a store creates the file and opens the trace
// (its manifest, state, lease and health rows), then one connection with the same pragmas writes each
// batch as the store does, in one transaction.
double run_same_schema(const fs::path& dir, const std::vector<std::vector<std::string>>& texts,
                       const std::string& event_kind) {
  const fs::path file = dir / "schema.db";
  { TraceStoreSession opened = open_bench_session(file, "trace://bench"); }
  sqlite3* db = open_bare(file, /*bare_table=*/false);
  const std::string trace_id = "trace://bench";
  const std::string now_key = fixed_key(BenchClock().wall_ms());
  const std::string lease_key = fixed_key(1000 + bench_options().lease_duration_ms);
  const std::string digest(64, 'd');
  const std::string root(64, 'r');
  const char* const kSql[] = {
      "INSERT INTO terminal_events (trace_id, sequence_key, event_id, occurred_at_key, event_kind, "
      "event_json, "
      "batch_start_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      "INSERT INTO append_batches (trace_id, start_key, end_key, item_count, stored_bytes, batch_digest, "
      "previous_chain_root, chain_root, committed_at_key) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?6, ?7)",
      "UPDATE trace_state SET committed_end_key = ?2, event_count_key = ?2, gap_count_key = ?3, "
      "dropped_event_count_key = ?3, dropped_byte_count_key = ?3, dropped_byte_count_complete = 1, "
      "last_batch_chain_root = ?4 WHERE trace_id = ?1",
      "UPDATE producer_leases SET expires_at_monotonic_key = ?2, last_heartbeat_wall_key = ?3 WHERE trace_id "
      "= ?1 AND active = 1",
      "UPDATE trace_health SET capture_health = 'healthy', last_error_code = NULL, last_committed_at_key = "
      "?2, updated_at_key = ?2 WHERE trace_id = ?1"};
  std::vector<sqlite3_stmt*> st;
  for (const char* sql : kSql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db);
    st.push_back(s);
  }
  auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  auto run = [db](sqlite3_stmt* s) {
    check(sqlite3_step(s), db);
    sqlite3_reset(s);
  };
  const auto start = Clock::now();
  std::uint64_t sequence = 0;
  for (const auto& batch : texts) {
    int rc = SQLITE_BUSY;
    while ((rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) == SQLITE_BUSY) {
    }
    check(rc, db);
    const std::string start_key = fixed_key(sequence);
    for (const std::string& json : batch) {
      text(st[0], 1, trace_id);
      text(st[0], 2, fixed_key(sequence));
      text(st[0], 3, "event://bench/" + std::to_string(sequence));
      text(st[0], 4, fixed_key(1'700'000'000'000 + sequence));
      text(st[0], 5, event_kind);
      text(st[0], 6, json);
      text(st[0], 7, start_key);
      run(st[0]);
      ++sequence;
    }
    const std::string end_key = fixed_key(sequence);
    text(st[1], 1, trace_id);
    text(st[1], 2, start_key);
    text(st[1], 3, end_key);
    sqlite3_bind_int64(st[1], 4, static_cast<sqlite3_int64>(batch.size()));
    text(st[1], 5, digest);
    text(st[1], 6, root);
    text(st[1], 7, now_key);
    run(st[1]);
    text(st[2], 1, trace_id);
    text(st[2], 2, end_key);
    text(st[2], 3, fixed_key(0));
    text(st[2], 4, root);
    run(st[2]);
    text(st[3], 1, trace_id);
    text(st[3], 2, lease_key);
    text(st[3], 3, now_key);
    run(st[3]);
    text(st[4], 1, trace_id);
    text(st[4], 2, now_key);
    run(st[4]);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (sqlite3_stmt* s : st) sqlite3_finalize(s);
  sqlite3_close(db);
  return seconds;
}

double run_bare(const fs::path& dir, const std::vector<std::vector<std::string>>& texts) {
  sqlite3* db = open_bare(dir / "bare.db");
  const auto start = Clock::now();
  insert_all(db, "trace://bench", texts);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_close(db);
  return seconds;
}

// kTraces bare loops on one file, one connection and thread each, at once.
double run_bare_shared(const fs::path& dir, const std::vector<std::vector<std::string>>& texts) {
  std::vector<sqlite3*> dbs;
  for (int t = 0; t < kTraces; ++t) dbs.push_back(open_bare(dir / "shared-bare.db"));
  std::barrier ready(kTraces + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTraces; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      insert_all(dbs[t], "trace://bench-" + std::to_string(t), texts);
    });
  }
  const auto start = Clock::now();
  ready.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (sqlite3* db : dbs) sqlite3_close(db);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void remove_db(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(file.string() + suffix));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("trace-store-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<PendingBatch> batches = make_batches();
  // The bare loop stores exactly the texts the store writes for the same records.
  TraceManifest manifest = bench_manifest();
  manifest.history_horizon = SequenceRange{0, kBatches * kBatchSize};
  std::vector<std::vector<std::string>> texts;
  std::string event_kind;  // the same for every event here: the store's name of their kind
  for (const PendingBatch& batch : batches) {
    auto& out = texts.emplace_back();
    for (const PreparedRecord& record : batch.records) {
      auto event = materialize_terminal_event(record, manifest);
      if (!event) {
        std::fprintf(stderr, "%s\n", event.error().message().c_str());
        return 1;
      }
      event_kind =
          vorlane::json::Variants<decltype(TerminalEventBody::value)>::names[event->body.value.index()];
      out.push_back(*terminal_event_to_json(*event));
    }
  }
  // One side alone, for a profiler: "store", "schema" or "bare", optionally repeated on fresh files.
  if (argc == 2 || argc == 3) {
    const std::string side = argv[1];
    const int repeats = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
    std::vector<double> times, cpu;
    for (int i = 0; i < repeats; ++i) {
      for (const char* name : {"store.db", "bare.db", "schema.db"}) remove_db(dir / name);
      const double cpu_before = thread_cpu_seconds();
      if (side == "store")
        times.push_back(run_store(dir, batches));
      else if (side == "schema")
        times.push_back(run_same_schema(dir, texts, event_kind));
      else if (side == "bare")
        times.push_back(run_bare(dir, texts));
      else {
        std::fprintf(stderr, "usage: %s [store|schema|bare [repeats]]\n", argv[0]);
        return 2;
      }
      cpu.push_back(thread_cpu_seconds() - cpu_before);
    }
    fs::remove_all(dir);
    // The processor time counts the file's opening too; it is little beside the machine's load.
    std::printf("%s: %.0f events/s, %.0f us of processor time per batch (medians of %d)\n", side.c_str(),
                static_cast<double>(kBatches * kBatchSize) / median(times), median(cpu) * 1e6 / kBatches,
                repeats);
    return 0;
  }
  std::vector<std::vector<PendingBatch>> per_trace;
  for (int t = 0; t < kTraces; ++t)
    per_trace.push_back(make_batches(kSharedBatches, "trace://bench-" + std::to_string(t)));
  const std::vector<std::vector<std::string>> shared_texts(texts.begin(), texts.begin() + kSharedBatches);
  std::vector<std::vector<PendingBatch>> small_per_trace;
  for (int t = 0; t < kTraces; ++t)
    small_per_trace.push_back(
        make_batches(kSmallBatches, "trace://bench-" + std::to_string(t), kSmallBatchSize));

  const double events = static_cast<double>(kBatches * kBatchSize);
  const double shared_events = static_cast<double>(kTraces * kSharedBatches * kBatchSize);
  std::vector<double> store_times, bare_times, schema_times, shared_store_times, shared_bare_times;
  std::vector<double> alone_times, grouped_times;
  std::uint64_t grouped_commits = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* name :
         {"store.db", "bare.db", "schema.db", "shared-store.db", "shared-bare.db", "grouped-store.db"})
      remove_db(dir / name);
    store_times.push_back(run_store(dir, batches));
    bare_times.push_back(run_bare(dir, texts));
    schema_times.push_back(run_same_schema(dir, texts, event_kind));
    shared_store_times.push_back(run_store_shared(dir, per_trace));
    shared_bare_times.push_back(run_bare_shared(dir, shared_texts));
    remove_db(dir / "shared-store.db");
    alone_times.push_back(run_store_shared(dir, small_per_trace));
    std::uint64_t commits = 0;
    grouped_times.push_back(run_store_grouped(dir, small_per_trace, commits));
    grouped_commits += commits;
  }
  fs::remove_all(dir);
  const double store = median(store_times), bare = median(bare_times), schema = median(schema_times);
  const double shared_store = median(shared_store_times), shared_bare = median(shared_bare_times);
  std::printf("one trace, batches of %llu metadata-only output events, medians of %d rounds:\n",
              static_cast<unsigned long long>(kBatchSize), kRounds);
  std::printf("  trace store append: %.0f events/s\n", events / store);
  std::printf(
      "  bare SQLite loop:   %.0f events/s (same event texts, same pragmas, one transaction per batch)\n",
      events / bare);
  std::printf("  same-schema loop:   %.0f events/s (the store's schema and per-batch rows, plain SQL)\n",
              events / schema);
  std::printf("  ratio store/bare:   %.2f (target >= 0.6)\n", bare / store);
  std::printf("  ratio store/schema: %.2f (target >= 0.9)\n", schema / store);
  // What the schema's keys, checks and indexes cost by themselves: store/bare is this times store/schema.
  std::printf("  ratio schema/bare:  %.2f (plain SQL, the store's schema against 3 columns under one key)\n",
              bare / schema);
  std::printf("%d traces appending to one file at once:\n", kTraces);
  std::printf("  trace store append: %.0f events/s in all\n", shared_events / shared_store);
  std::printf("  %d bare loops:       %.0f events/s in all\n", kTraces, shared_events / shared_bare);
  std::printf("  ratio store/bare:   %.2f (appends retried after the busy timeout: %llu)\n",
              shared_bare / shared_store, static_cast<unsigned long long>(g_busy_retries.load()));
  const double small_batches = static_cast<double>(kTraces * kSmallBatches);
  const double alone = median(alone_times), grouped = median(grouped_times);
  std::printf("%d traces appending batches of %llu events to one file at once:\n", kTraces,
              static_cast<unsigned long long>(kSmallBatchSize));
  std::printf("  one transaction per batch: %.0f batches/s\n", small_batches / alone);
  std::printf("  group commit:              %.0f batches/s (%.1f batches per commit)\n",
              small_batches / grouped, small_batches * kRounds / static_cast<double>(grouped_commits));
  std::printf("  ratio grouped/alone:       %.2f\n", alone / grouped);
  return 0;
}
