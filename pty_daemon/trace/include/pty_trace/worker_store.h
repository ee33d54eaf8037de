// What a trace worker does with its store session: the producer's appends plus the lease heartbeat,
// facts, the committed state and the seal. The worker thread is its only user. The appends of all the
// process's sessions of one database file go through one shared connection that commits the batches
// waiting at the same time together (terminal_trace_store/append_group.h); the rest uses the session's
// own connection. The process holds one TraceDatabase per database file, found by the file's identity
// (not its path): a file removed or moved aside keeps serving the sessions that opened it, and a new file
// at the path gets its own.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "terminal_trace_records/store_adapter.h"
#include "terminal_trace_store/action_ids.h"
#include "terminal_trace_store/append_group.h"
#include "terminal_trace_store/store.h"

namespace vorlane::pty {

// One trace database file as the daemon's sessions share it. Action ids are unique across the file,
// whichever process uses them: an attributed write reserves its id in the file itself before its first
// byte is written (terminal_trace_store/action_ids.h), and the reservation stays. Thread-safe.
class TraceDatabase : public std::enable_shared_from_this<TraceDatabase> {
 public:
  TraceDatabase(std::filesystem::path path, std::uint64_t busy_timeout_ms,
                std::shared_ptr<trace::AppendGroup> appends, trace::TraceStore lookups);

  // This file while `path` still names it; once another file (or none) is there, the database of the
  // file a session traced now would use (opening it lets this one go). Ids are reserved where later
  // writers look for them.
  trace::StoreResult<std::shared_ptr<TraceDatabase>> at_path(std::uint64_t wall_ms);

  // Reserves the id for `reserved_by`, or finds it reserved or stored before (by anyone).
  trace::StoreResult<trace::ActionIdReservation> reserve_action_id(std::string_view action_id,
                                                                   std::string_view reserved_by,
                                                                   std::uint64_t wall_ms);
  // Gives back an id reserved for `reserved_by` under which nothing was applied.
  trace::StoreResult<bool> release_action_id(std::string_view action_id, std::string_view reserved_by);
  const std::shared_ptr<trace::AppendGroup>& appends() const { return appends_; }

 private:
  const std::filesystem::path path_;
  const std::uint64_t busy_timeout_ms_;
  std::shared_ptr<trace::AppendGroup> appends_;
  std::mutex lookups_mu_;
  trace::TraceStore lookups_;
};

class TraceWorkerStore : public trace::TraceStoreAdapter {
 public:
  // While set, this store's writes go before those of stores that only pump output (a caller waits).
  virtual void set_urgent(bool) {}
  virtual trace::StoreResult<trace::LeaseRenewal> renew_lease() = 0;
  virtual trace::StoreResult<bool> record_input_action(const trace::TerminalControlAction& action) = 0;
  virtual trace::StoreResult<bool> persist_relations(const trace::TerminalRelation& relation) = 0;
  // Whether the database holds an action under this id, in any trace.
  virtual trace::StoreResult<bool> action_id_recorded(std::string_view action_id) = 0;
  virtual trace::StoreResult<trace::ObservationBundleCommit> commit_observation_bundle(
      const trace::TerminalObservationFactBundleRequest& request) = 0;
  virtual trace::StoreResult<trace::CommittedGaps> read_committed_gaps() = 0;
  virtual trace::StoreResult<trace::SealOutcome> seal_trace(const trace::TraceManifest& final_manifest,
                                                            const trace::GapLedger& ledger,
                                                            const trace::TraceSeal& seal) = 0;
  // The file the trace is stored in (null for a store that is not a database file of the process).
  virtual std::shared_ptr<TraceDatabase> database() const { return nullptr; }
};

// Checks the options, references, clock epoch and manifest, opens the database and opens (or resumes)
// the trace under its lease.
trace::StoreResult<std::unique_ptr<TraceWorkerStore>> open_trace_store_session(
    const std::filesystem::path& path, const trace::TraceManifest& manifest, const std::string& lease_ref,
    const std::string& producer_authority_ref, const trace::TraceStoreOptions& options,
    std::shared_ptr<const trace::TraceClock> clock);

}  // namespace vorlane::pty
