#include "store_fixture.h"

#include <stdexcept>

#include "terminal_trace_store/options.h"

namespace vorlane::trace::testing {

StoreResult<TraceStoreSession> open_session(const std::filesystem::path& path,
                                            std::shared_ptr<FakeClock> clock, TraceManifest manifest,
                                            std::string lease_ref, std::string authority,
                                            std::optional<TraceStoreOptions> options) {
  TraceStoreOptions o = options ? *options : options_for(manifest);
  auto policy = validate_store_options(o);
  if (!policy) return std::unexpected(policy.error());
  auto store = open_trace_store(path, o.busy_timeout_ms, clock->wall_ms());
  if (!store) return std::unexpected(store.error());
  TraceStoreSession session{
      std::move(manifest), std::move(*policy), o, path, std::move(lease_ref), std::move(authority),
      std::move(clock),    std::move(*store)};
  if (auto ok = open_trace(session); !ok) return std::unexpected(ok.error());
  return session;
}

namespace {

EventStamp stamp(std::uint64_t sequence, std::uint64_t wall_ms, const std::string& trace_id) {
  std::string prefix = "event://" + trace_id.substr(std::string("trace://").size()) + "/";
  return EventStamp{prefix + std::to_string(sequence), trace_id, sequence, wall_ms, sequence};
}

}  // namespace

PreparedRecord output_record(std::uint64_t sequence, std::uint64_t bytes, std::string trace_id) {
  return PreparedRecord{MetadataOutputEvent{metadata_payload(bytes), sequence,
                                            StreamSemantics::conpty_utf8_vt_presentation,
                                            stamp(sequence, 2000 + sequence, trace_id)}};
}

PreparedRecord control_record(std::uint64_t sequence, TerminalEventBody body, std::string trace_id) {
  return PreparedRecord{ControlEvent{std::move(body), stamp(sequence, 2000 + sequence, trace_id)}};
}

PreparedRecord gap_record(std::uint64_t start, std::uint64_t end, std::uint64_t bytes, std::string trace_id) {
  std::string id = "gap://" + trace_id.substr(std::string("trace://").size()) + "/" + std::to_string(start) +
                   "-" + std::to_string(end);
  return PreparedRecord{ProducerGap{std::move(id), trace_id, start, end, end - start, bytes,
                                    IngressLane::Data, DropReason::DataLaneBusy}};
}

PreparedRecord hole_record(std::uint64_t start, std::uint64_t end, DropReason reason) {
  return PreparedRecord{UnknownHole{start, end, reason}};
}

PreparedRecord retained_record(std::uint64_t sequence, std::string ciphertext, std::string key_epoch_ref,
                               std::uint64_t wall_ms) {
  PayloadDescriptor::Retained r = retained_exact();
  r.payload_ref = "payload://t/" + std::to_string(sequence);
  r.byte_len = ciphertext.size();
  r.authorization.expires_at_ms = 1ULL << 60;
  ProtectedPayload payload{PayloadDescriptor{std::move(r)}, std::move(key_epoch_ref), std::move(ciphertext)};
  return PreparedRecord{RetainedOutputEvent{std::move(payload), sequence,
                                            StreamSemantics::conpty_utf8_vt_presentation,
                                            stamp(sequence, wall_ms, "trace://t")}};
}

PendingBatch batch_of(std::vector<PreparedRecord> records, std::uint64_t byte_count) {
  PendingBatch b;
  if (!records.empty()) {
    b.coverage = SequenceRange{record_range(records.front()).start_inclusive,
                               record_range(records.back()).end_exclusive};
  }
  b.records = std::move(records);
  b.byte_count = byte_count;
  return b;
}

PendingBatch output_batch(std::uint64_t start, std::uint64_t count, std::string trace_id) {
  std::vector<PreparedRecord> records;
  for (std::uint64_t s = start; s < start + count; ++s) records.push_back(output_record(s, 100, trace_id));
  return batch_of(std::move(records));
}

RawDb::RawDb(const std::filesystem::path& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + path.string());
  }
  sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() {
  sqlite3_close_v2(db_);
}

std::vector<std::string> RawDb::column(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
  }
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(st, 0);
    out.push_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(st);
  return out;
}

std::string RawDb::one(const std::string& sql) {
  auto rows = column(sql);
  return rows.empty() ? "<no row>" : rows.front();
}

std::int64_t RawDb::count(const std::string& table) {
  return std::stoll(one("SELECT COUNT(*) FROM " + table));
}

void RawDb::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(text + " in " + sql);
  }
}

}  // namespace vorlane::trace::testing
