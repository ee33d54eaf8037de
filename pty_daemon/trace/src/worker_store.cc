#include "pty_trace/worker_store.h"

#include <sqlite3.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "terminal_trace_contract/validation.h"
#include "terminal_trace_store/append.h"
#include "terminal_trace_store/append_group.h"
#include "vorlane/database_file/live_files.h"
#include "vorlane/platform/database_file.h"

namespace vorlane::pty {
namespace {

// The error of an operation on a database file that is no longer at its path: the connections to it
// were closed when a later open found another file there, and the trace ends in the old file.
trace::TraceStoreError replaced_error() {
  return trace::TraceStoreError::UntrustedPath{"database-is-not-a-real-file", "file-was-replaced"};
}

// Whether SQLite answered as it does for a file that is not (or no longer) a whole database.
bool damaged_answer(const trace::TraceStoreError& error) {
  const auto* sqlite = std::get_if<trace::TraceStoreError::Sqlite>(&error.value);
  if (sqlite == nullptr) return false;
  const int primary = sqlite->code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Runs `operation` with the connections of `file` kept open; the replaced error once the file was
// retired. No new connection to the path may be opened inside: its open waits for this use to end. An
// answer of a damaged file has the next look at the path check the file, so that a damaged one is moved
// aside instead of being written again and again.
template <class Operation>
auto while_open(const std::shared_ptr<database_file::LiveFile>& file, Operation&& operation)
    -> decltype(operation()) {
  const database_file::Use use = file->use();
  if (!use) return std::unexpected(trace::TraceStoreError(replaced_error()));
  auto result = operation();
  if (!result && damaged_answer(result.error())) {
    database_file::report_damage(file.get());
    const std::string line = fmt::format("ERROR trace database: {}; the file is checked at the next open\n",
                                         result.error().message());
    std::fputs(line.c_str(), stderr);
  }
  return result;
}

// What opening the file met that the user should know of: a file moved aside, a log kept beside.
void log_open_faults(const std::vector<std::string>& faults) {
  for (const std::string& fault : faults) {
    const std::string line = fmt::format("ERROR trace database: {}\n", fault);
    std::fputs(line.c_str(), stderr);
  }
}

// Opens the database at `path`. A refusal (another process holds side files at the path, say) is said in
// the log once for as long as it lasts, not at every try.
trace::StoreResult<trace::TraceStore> open_store(const std::filesystem::path& path,
                                                 std::uint64_t busy_timeout_ms, std::uint64_t wall_ms) {
  static std::mutex mu;
  static std::string last_refusal;
  auto store = trace::open_trace_store(path, busy_timeout_ms, wall_ms);
  std::lock_guard<std::mutex> lock(mu);
  if (store) {
    last_refusal.clear();
    return store;
  }
  const std::string text = store.error().message();
  if (std::holds_alternative<trace::TraceStoreError::Io>(store.error().value) && text != last_refusal) {
    last_refusal = text;
    const std::string line = fmt::format("ERROR trace database: {}\n", text);
    std::fputs(line.c_str(), stderr);
  }
  return store;
}

trace::TraceStoreError no_receipt() {
  return trace::TraceStoreError::Io{"the append was not answered"};
}

// The producer sees only the reduced kind of a failed append ("trace store is unavailable" for a full
// disk): the cause of one that ends the trace goes to the log.
void log_append_failure(const trace::TraceStoreError& error) {
  const std::string line = fmt::format("ERROR trace database: append failed: {}\n", error.message());
  std::fputs(line.c_str(), stderr);
}

// Every session's worker writes the same database file. SQLite lets one writer in at a time and has the
// others poll (sleeping up to 100 ms a try), so under many busy sessions a worker could wait seconds for
// its turn while the file was free most of that time. The daemon's own writers take turns here instead,
// handed over as soon as a write ends (SQLite's busy wait is left to other processes), and a worker that
// a caller waits on (a command) goes before the ones that only pump output.
class WriteTurns final : public trace::WriteGate {
 public:
  void enter(bool urgent) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (urgent) ++urgent_waiting_;
    turn_.wait(lock, [&] { return !held_ && (urgent || urgent_waiting_ == 0); });
    if (urgent) --urgent_waiting_;
    held_ = true;
  }
  void leave() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::size_t urgent_waiting_ = 0;
  bool held_ = false;
};

WriteTurns& database_writes() {
  static WriteTurns turns;
  return turns;
}

class WriteTurn {
 public:
  explicit WriteTurn(bool urgent) { database_writes().enter(urgent); }
  ~WriteTurn() { database_writes().leave(); }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
};

// Each commit of a database file waits for its sync to disk, so the file commits only a few hundred
// transactions a second: the batches of the daemon's sessions that trace to one file are committed
// together, by one shared connection per file (its writes take their turn with the others above). The
// files are told apart by the process's hold on each (not by inode, which a removed file's successor may
// reuse): a session traced after the file was removed or replaced opens the new file at the path, which
// retired the old one, and so gets the new file's group.
class TraceDatabases {
 public:
  // The process's hold on the file `opened` holds open (opened from `path`).
  trace::StoreResult<std::shared_ptr<TraceDatabase>> for_file(const std::filesystem::path& path,
                                                              const trace::TraceStore& opened,
                                                              std::uint64_t busy_timeout_ms,
                                                              std::uint64_t wall_ms) {
    const std::shared_ptr<database_file::LiveFile> file = opened.live_file();
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(databases_, [](const auto& entry) { return entry.second.expired(); });
    if (auto database = databases_[file].lock()) return database;
    auto shared = open_same_file(path, file, busy_timeout_ms, wall_ms);
    if (!shared) return std::unexpected(shared.error());
    auto lookups = open_same_file(path, file, busy_timeout_ms, wall_ms);
    if (!lookups) return std::unexpected(lookups.error());
    auto appends = std::make_shared<trace::AppendGroup>(std::move(*shared), &database_writes());
    auto database =
        std::make_shared<TraceDatabase>(path, busy_timeout_ms, std::move(appends), std::move(*lookups));
    databases_[file] = database;
    return database;
  }

 private:
  // Another connection to `file`, which the path must still name.
  static trace::StoreResult<trace::TraceStore> open_same_file(
      const std::filesystem::path& path, const std::shared_ptr<database_file::LiveFile>& file,
      std::uint64_t busy_timeout_ms, std::uint64_t wall_ms) {
    auto store = open_store(path, busy_timeout_ms, wall_ms);
    if (store) log_open_faults(store->open_faults());
    if (store && store->live_file() != file) return std::unexpected(trace::TraceStoreError(replaced_error()));
    return store;
  }

  std::mutex mu_;
  std::map<std::weak_ptr<database_file::LiveFile>, std::weak_ptr<TraceDatabase>,
           std::owner_less<std::weak_ptr<database_file::LiveFile>>>
      databases_;
};

TraceDatabases& trace_databases() {
  static TraceDatabases databases;
  return databases;
}

class SessionTraceStore final : public TraceWorkerStore {
 public:
  SessionTraceStore(trace::TraceStoreSession session, std::shared_ptr<TraceDatabase> database)
      : session_(std::move(session)),
        file_(session_.trace_store.live_file()),
        database_(std::move(database)) {}

  void set_urgent(bool urgent) override { urgent_ = urgent; }

  // Committed with the batches other sessions of the file append meanwhile.
  trace::AppendResult append_batch(const trace::PendingBatch& batch) override {
    trace::StoreResult<trace::AppendReceipt> receipt = std::unexpected(no_receipt());
    try {
      receipt = while_open(file_, [&] { return database_->appends()->append(session_, batch, urgent_); });
    } catch (const std::exception& e) {
      // Thrown by whichever worker led the group (out of memory, say): this trace fails, the daemon
      // and the other sessions go on.
      receipt = std::unexpected(trace::TraceStoreError(trace::TraceStoreError::Io{e.what()}));
    }
    if (!receipt) {
      const trace::StoreFailure failure = trace::store_failure(receipt.error());
      if (!failure.transient()) log_append_failure(receipt.error());
      return std::unexpected(failure);
    }
    return *receipt;
  }
  trace::StoreResult<trace::LeaseRenewal> renew_lease() override {
    return while_open(file_, [&] {
      WriteTurn turn(urgent_);
      return trace::renew_lease(session_);
    });
  }
  trace::StoreResult<bool> record_input_action(const trace::TerminalControlAction& action) override {
    return while_open(file_, [&] {
      WriteTurn turn(urgent_);
      return trace::record_input_action(session_, action);
    });
  }
  trace::StoreResult<bool> persist_relations(const trace::TerminalRelation& relation) override {
    return while_open(file_, [&] {
      WriteTurn turn(urgent_);
      return trace::persist_relations(session_, relation);
    });
  }
  trace::StoreResult<bool> action_id_recorded(std::string_view action_id) override {
    return while_open(file_, [&] { return trace::action_id_recorded(session_, action_id); });
  }
  trace::StoreResult<trace::ObservationBundleCommit> commit_observation_bundle(
      const trace::TerminalObservationFactBundleRequest& request) override {
    return while_open(file_, [&] {
      WriteTurn turn(urgent_);
      return trace::commit_observation_bundle(session_, request);
    });
  }
  trace::StoreResult<trace::CommittedGaps> read_committed_gaps() override {
    return while_open(file_, [&] { return trace::read_committed_gaps(session_); });
  }
  trace::StoreResult<trace::SealOutcome> seal_trace(const trace::TraceManifest& final_manifest,
                                                    const trace::GapLedger& ledger,
                                                    const trace::TraceSeal& seal) override {
    return while_open(file_, [&] {
      WriteTurn turn(urgent_);
      return trace::seal_trace(session_, final_manifest, ledger, seal);
    });
  }
  std::shared_ptr<TraceDatabase> database() const override { return database_; }

 private:
  trace::TraceStoreSession session_;
  std::shared_ptr<database_file::LiveFile>
      file_;                                 // the file both the session's and the group's connections hold
  std::shared_ptr<TraceDatabase> database_;  // shared by the sessions of the file
  bool urgent_ = false;
};

// The trust gate made the user's own database folder or file private (others could reach it): said once,
// when it happens.
void log_tightened(const std::vector<std::filesystem::path>& tightened) {
  for (const std::filesystem::path& entry : tightened) {
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(entry, ec);
    const std::string line =
        fmt::format("🔒 Tightened trace database {} to {}: {}\n", folder ? "folder" : "file",
                    folder ? "0700" : "0600", entry.string());
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace

TraceDatabase::TraceDatabase(std::filesystem::path path, std::uint64_t busy_timeout_ms,
                             std::shared_ptr<trace::AppendGroup> appends, trace::TraceStore lookups)
    : path_(std::move(path)),
      busy_timeout_ms_(busy_timeout_ms),
      appends_(std::move(appends)),
      lookups_(std::move(lookups)) {}

trace::StoreResult<std::shared_ptr<TraceDatabase>> TraceDatabase::at_path(std::uint64_t wall_ms) {
  const std::shared_ptr<database_file::LiveFile> file = lookups_.live_file();
  auto state = platform::database_file_state(path_);
  // A path that cannot be looked at now is left be: this file serves.
  const bool here = !state || (*state && (*state)->identity == lookups_.file_identity());
  if (file && !file->retired() && here && !database_file::changed(path_)) return shared_from_this();
  auto store = open_store(path_, busy_timeout_ms_, wall_ms);
  if (!store) return std::unexpected(store.error());
  log_open_faults(store->open_faults());
  return trace_databases().for_file(path_, *store, busy_timeout_ms_, wall_ms);
}

trace::StoreResult<trace::ActionIdReservation> TraceDatabase::reserve_action_id(std::string_view action_id,
                                                                                std::string_view reserved_by,
                                                                                std::uint64_t wall_ms) {
  std::lock_guard<std::mutex> lock(lookups_mu_);
  return while_open(lookups_.live_file(), [&] {
    WriteTurn turn(true);  // a caller waits
    return trace::reserve_action_id(lookups_, action_id, reserved_by, wall_ms);
  });
}

trace::StoreResult<bool> TraceDatabase::release_action_id(std::string_view action_id,
                                                          std::string_view reserved_by) {
  std::lock_guard<std::mutex> lock(lookups_mu_);
  return while_open(lookups_.live_file(), [&] {
    WriteTurn turn(true);
    return trace::release_action_id(lookups_, action_id, reserved_by);
  });
}

trace::StoreResult<std::unique_ptr<TraceWorkerStore>> open_trace_store_session(
    const std::filesystem::path& path, const trace::TraceManifest& manifest, const std::string& lease_ref,
    const std::string& producer_authority_ref, const trace::TraceStoreOptions& options,
    std::shared_ptr<const trace::TraceClock> clock) {
  auto policy = trace::validate_store_options(options);
  if (!policy) return std::unexpected(policy.error());
  if (auto refs = trace::validate_lease_refs(lease_ref, producer_authority_ref); !refs)
    return std::unexpected(refs.error());
  if (auto epoch =
          trace::validate_prefixed_ref("clock.epoch_ref", clock->epoch_ref(), trace::kClockEpochPrefix);
      !epoch)
    return std::unexpected(epoch.error());
  if (auto checked = trace::validate_trace_manifest(manifest); !checked)
    return std::unexpected(trace::TraceStoreError(trace::TraceStoreError::ContractRejected{checked.error()}));
  if (manifest.history_horizon.start_inclusive != manifest.history_horizon.end_exclusive)
    return std::unexpected(trace::TraceStoreError(trace::TraceStoreError::NonEmptyHistoryHorizon{}));
  if (!(manifest.retention_policy == *policy))
    return std::unexpected(trace::TraceStoreError(trace::TraceStoreError::RetentionPolicyMismatch{}));
  auto store = open_store(path, options.busy_timeout_ms, clock->wall_ms());
  if (!store) return std::unexpected(store.error());
  log_tightened(store->tightened());
  log_open_faults(store->open_faults());
  trace::TraceStoreSession session{manifest,  std::move(*policy),     options,          path,
                                   lease_ref, producer_authority_ref, std::move(clock), std::move(*store)};
  if (auto opened = while_open(session.trace_store.live_file(), [&] { return trace::open_trace(session); });
      !opened)
    return std::unexpected(opened.error());
  auto database = trace_databases().for_file(path, session.trace_store, options.busy_timeout_ms,
                                             session.clock->wall_ms());
  if (!database) return std::unexpected(database.error());
  return std::make_unique<SessionTraceStore>(std::move(session), std::move(*database));
}

}  // namespace vorlane::pty
