#include "pty_trace/worker_store.h"

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "terminal_trace_contract/validation.h"
#include "terminal_trace_store/append.h"
#include "terminal_trace_store/append_group.h"

namespace vorlane::pty {
namespace {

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
// files are told apart by identity: a session traced after the file was removed or moved aside opens the
// new file at the path and so gets the new file's group.
class TraceDatabases {
 public:
  // The process's hold on the file `opened` holds open (opened from `path`).
  trace::StoreResult<std::shared_ptr<TraceDatabase>> for_file(const std::filesystem::path& path,
                                                              const trace::TraceStore& opened,
                                                              std::uint64_t busy_timeout_ms,
                                                              std::uint64_t wall_ms) {
    const platform::FileIdentity identity = opened.file_identity();
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(databases_, [](const auto& entry) { return entry.second.expired(); });
    if (auto database = databases_[identity].lock()) return database;
    auto shared = open_same_file(path, identity, busy_timeout_ms, wall_ms);
    if (!shared) return std::unexpected(shared.error());
    auto lookups = open_same_file(path, identity, busy_timeout_ms, wall_ms);
    if (!lookups) return std::unexpected(lookups.error());
    auto appends = std::make_shared<trace::AppendGroup>(std::move(*shared), &database_writes());
    auto database = std::make_shared<TraceDatabase>(std::move(appends), std::move(*lookups));
    databases_[identity] = database;
    return database;
  }

 private:
  // Another connection to the file of `identity`, which the path must still name.
  static trace::StoreResult<trace::TraceStore> open_same_file(const std::filesystem::path& path,
                                                              const platform::FileIdentity& identity,
                                                              std::uint64_t busy_timeout_ms,
                                                              std::uint64_t wall_ms) {
    auto store = trace::open_trace_store(path, busy_timeout_ms, wall_ms);
    if (store && store->file_identity() != identity)
      return std::unexpected(trace::TraceStoreError(
          trace::TraceStoreError::UntrustedPath{"database-is-not-a-real-file", "file-was-replaced"}));
    return store;
  }

  std::mutex mu_;
  std::map<platform::FileIdentity, std::weak_ptr<TraceDatabase>> databases_;
};

TraceDatabases& trace_databases() {
  static TraceDatabases databases;
  return databases;
}

class SessionTraceStore final : public TraceWorkerStore {
 public:
  SessionTraceStore(trace::TraceStoreSession session, std::shared_ptr<TraceDatabase> database)
      : session_(std::move(session)), database_(std::move(database)) {}

  void set_urgent(bool urgent) override { urgent_ = urgent; }

  // Committed with the batches other sessions of the file append meanwhile.
  trace::AppendResult append_batch(const trace::PendingBatch& batch) override {
    auto receipt = database_->appends()->append(session_, batch, urgent_);
    if (!receipt) return std::unexpected(trace::store_failure(receipt.error()));
    return *receipt;
  }
  trace::StoreResult<trace::LeaseRenewal> renew_lease() override {
    WriteTurn turn(urgent_);
    return trace::renew_lease(session_);
  }
  trace::StoreResult<bool> record_input_action(const trace::TerminalControlAction& action) override {
    WriteTurn turn(urgent_);
    return trace::record_input_action(session_, action);
  }
  trace::StoreResult<bool> persist_relations(const trace::TerminalRelation& relation) override {
    WriteTurn turn(urgent_);
    return trace::persist_relations(session_, relation);
  }
  trace::StoreResult<bool> action_id_recorded(std::string_view action_id) override {
    return trace::action_id_recorded(session_, action_id);
  }
  trace::StoreResult<trace::ObservationBundleCommit> commit_observation_bundle(
      const trace::TerminalObservationFactBundleRequest& request) override {
    WriteTurn turn(urgent_);
    return trace::commit_observation_bundle(session_, request);
  }
  trace::StoreResult<trace::CommittedGaps> read_committed_gaps() override {
    return trace::read_committed_gaps(session_);
  }
  trace::StoreResult<trace::SealOutcome> seal_trace(const trace::TraceManifest& final_manifest,
                                                    const trace::GapLedger& ledger,
                                                    const trace::TraceSeal& seal) override {
    WriteTurn turn(urgent_);
    return trace::seal_trace(session_, final_manifest, ledger, seal);
  }
  std::shared_ptr<TraceDatabase> database() const override { return database_; }

 private:
  trace::TraceStoreSession session_;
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

TraceDatabase::TraceDatabase(std::shared_ptr<trace::AppendGroup> appends, trace::TraceStore lookups)
    : appends_(std::move(appends)), lookups_(std::move(lookups)) {}

trace::StoreResult<trace::ActionIdReservation> TraceDatabase::reserve_action_id(std::string_view action_id,
                                                                                std::string_view reserved_by,
                                                                                std::uint64_t wall_ms) {
  std::lock_guard<std::mutex> lock(lookups_mu_);
  WriteTurn turn(true);  // a caller waits
  return trace::reserve_action_id(lookups_, action_id, reserved_by, wall_ms);
}

trace::StoreResult<bool> TraceDatabase::release_action_id(std::string_view action_id,
                                                          std::string_view reserved_by) {
  std::lock_guard<std::mutex> lock(lookups_mu_);
  WriteTurn turn(true);
  return trace::release_action_id(lookups_, action_id, reserved_by);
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
  auto store = trace::open_trace_store(path, options.busy_timeout_ms, clock->wall_ms());
  if (!store) return std::unexpected(store.error());
  log_tightened(store->tightened());
  trace::TraceStoreSession session{manifest,  std::move(*policy),     options,          path,
                                   lease_ref, producer_authority_ref, std::move(clock), std::move(*store)};
  if (auto opened = trace::open_trace(session); !opened) return std::unexpected(opened.error());
  auto database = trace_databases().for_file(path, session.trace_store, options.busy_timeout_ms,
                                             session.clock->wall_ms());
  if (!database) return std::unexpected(database.error());
  return std::make_unique<SessionTraceStore>(std::move(session), std::move(*database));
}

}  // namespace vorlane::pty
