// Shared pieces of the store tests: a settable clock, sessions on real files in a temporary folder,
// record builders and a raw SQL reader for assertions.
#ifndef TERMINAL_TRACE_STORE_TESTS_STORE_FIXTURE_H_
#define TERMINAL_TRACE_STORE_TESTS_STORE_FIXTURE_H_

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "terminal_trace_records/prepared.h"
#include "terminal_trace_store/append.h"
#include "terminal_trace_store/store.h"
#include "test_util.h"

namespace vorlane::trace::testing {

using platform::testing::TempDir;

class FakeClock final : public TraceClock {
 public:
  std::uint64_t wall_ms() const override { return wall.load(); }
  std::uint64_t monotonic_ms() const override { return monotonic.load(); }
  std::string epoch_ref() const override { return epoch; }

  std::atomic<std::uint64_t> wall{1'000'000};
  std::atomic<std::uint64_t> monotonic{10'000};
  std::string epoch = "clock-epoch://test/boot-1";
};

// "ok" or the store error's display text, so tables compare texts.
template <class T>
std::string outcome(const StoreResult<T>& r) {
  return r ? "ok" : r.error().message();
}

// The contract's sample manifest as a new trace starts it: empty horizon at 0.
inline TraceManifest initial_manifest(std::string trace_id = "trace://t") {
  TraceManifest m = sample_manifest();
  m.trace_id = std::move(trace_id);
  m.history_horizon = SequenceRange{0, 0};
  return m;
}

inline TraceStoreOptions options_for(const TraceManifest& m) {
  TraceStoreOptions o;
  o.retention.value = m.retention_policy;
  return o;
}

// Opens the store at `path` and the trace of `manifest` under the default lease names.
StoreResult<TraceStoreSession> open_session(const std::filesystem::path& path,
                                            std::shared_ptr<FakeClock> clock,
                                            TraceManifest manifest = initial_manifest(),
                                            std::string lease_ref = "producer-lease://p1",
                                            std::string authority = "trace-producer://p1",
                                            std::optional<TraceStoreOptions> options = std::nullopt);

// Records of trace `trace_id`.
PreparedRecord output_record(std::uint64_t sequence, std::uint64_t bytes = 100,
                             std::string trace_id = "trace://t");
PreparedRecord control_record(std::uint64_t sequence, TerminalEventBody body,
                              std::string trace_id = "trace://t");
PreparedRecord gap_record(std::uint64_t start, std::uint64_t end, std::uint64_t bytes = 7,
                          std::string trace_id = "trace://t");
PreparedRecord hole_record(std::uint64_t start, std::uint64_t end,
                           DropReason reason = DropReason::ReorderTimeout);
// A retained payload whose grant is active from 1000 on.
PreparedRecord retained_record(std::uint64_t sequence, std::string ciphertext,
                               std::string key_epoch_ref = "key-epoch://k1", std::uint64_t wall_ms = 2000);

// A batch of the records, its coverage from the first start to the last end.
PendingBatch batch_of(std::vector<PreparedRecord> records, std::uint64_t byte_count = 0);
// `count` metadata-only output events from `start`.
PendingBatch output_batch(std::uint64_t start, std::uint64_t count, std::string trace_id = "trace://t");

// Reads a database with plain SQL, beside the store's own connection.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql);
  std::string one(const std::string& sql);
  std::int64_t count(const std::string& table);
  void exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vorlane::trace::testing

#endif  // TERMINAL_TRACE_STORE_TESTS_STORE_FIXTURE_H_
