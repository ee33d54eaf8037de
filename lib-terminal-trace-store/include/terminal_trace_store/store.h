// The terminal trace store: one SQLite file holding many traces, each written by one producer under a
// lease, appended in hash-chained batches (append.h), sealed once, and read back by range.
//
// One TraceStoreSession per traced terminal session. It owns its own connection and is used by one
// thread at a time; several sessions (and processes) may hold connections to the same file. Every
// operation that writes runs in one `BEGIN IMMEDIATE` transaction, checks the producer lease first
// (open_trace takes it), and leaves nothing behind when it fails.
//
// Trust gate of open_trace_store: the folder is created 0700 and a new file 0600; the file is opened
// without following links and must then be a regular file owned by the user, the same file SQLite
// holds open. Anything else is UntrustedPath with one of two reasons, and the rule that failed:
//   "missing-parent-directory"     the folder cannot hold the database:
//                                  "path-names-no-file", "folder-is-a-link", "folder-is-not-a-folder",
//                                  "folder-owned-by-another-user"
//   "database-is-not-a-real-file"  the file is not one to trust:
//                                  "file-is-a-link", "file-is-not-regular" (a folder, FIFO, device or
//                                  socket), "file-owned-by-another-user", "file-was-replaced"
#ifndef TERMINAL_TRACE_STORE_STORE_H_
#define TERMINAL_TRACE_STORE_STORE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "terminal_trace_contract/records.h"
#include "terminal_trace_records/clock.h"
#include "terminal_trace_store/errors.h"
#include "terminal_trace_store/options.h"
#include "vorlane/database_file/live_files.h"
#include "vorlane/platform/secure_paths.h"

namespace vorlane::trace {

namespace store_detail {
class Connection;
}

// One connection to a trace database, with its statement cache. Move-only; closes on destruction.
class TraceStore {
 public:
  explicit TraceStore(std::unique_ptr<store_detail::Connection> connection);
  TraceStore(TraceStore&&) noexcept;
  TraceStore& operator=(TraceStore&&) noexcept;
  ~TraceStore();

  store_detail::Connection& connection() { return *connection_; }
  // The transactions committed on this connection so far.
  std::uint64_t commit_count() const;

  // The folder and file (by real path) whose group and other access the gate removed on this open, for
  // the caller to log; empty when both were private already.
  const std::vector<std::filesystem::path>& tightened() const { return tightened_; }
  void set_tightened(std::vector<std::filesystem::path> paths) { tightened_ = std::move(paths); }

  // The file this connection holds open (the one its path named when it was opened).
  const platform::FileIdentity& file_identity() const { return file_identity_; }
  void set_file_identity(platform::FileIdentity identity) { file_identity_ = identity; }

  // The process's hold on that file: when the file is replaced at its path, the next open there closes
  // this connection, so use it only under a Use of it. Null for a store not opened by open_trace_store.
  std::shared_ptr<database_file::LiveFile> live_file() const;
  void set_member(std::unique_ptr<database_file::Member> member);
  // Faults met while opening (a file moved aside as unreadable, a log that could not be written back),
  // for the caller to log as errors.
  const std::vector<std::string>& open_faults() const { return open_faults_; }
  void set_open_faults(std::vector<std::string> faults) { open_faults_ = std::move(faults); }

 private:
  std::unique_ptr<store_detail::Connection> connection_;
  std::vector<std::filesystem::path> tightened_;
  platform::FileIdentity file_identity_;
  std::vector<std::string> open_faults_;
  // Declared after the connection: unregistered before the connection closes.
  std::unique_ptr<database_file::Member> member_;
};

// Trust gate, open, busy timeout, schema ladder (create or verify), pragmas. `created_at_wall_ms` is
// stored only when the schema is created.
StoreResult<TraceStore> open_trace_store(const std::filesystem::path& path, std::uint64_t busy_timeout_ms,
                                         std::uint64_t created_at_wall_ms);

struct TraceStoreSession {
  TraceManifest manifest;  // the initial manifest; its trace_id names the trace
  RetentionPolicy retention_policy;
  TraceStoreOptions options;
  std::filesystem::path path;
  std::string lease_ref;               // "producer-lease://"
  std::string producer_authority_ref;  // "trace-producer://"
  std::shared_ptr<const TraceClock> clock;
  TraceStore trace_store;
};

// Creates the trace with its first lease, or lets the same producer resume it.
StoreStatus open_trace(TraceStoreSession& session);

struct LeaseRenewal {
  std::uint64_t heartbeat_wall_ms = 0;
  std::uint64_t expires_at_monotonic_ms = 0;
  bool operator==(const LeaseRenewal&) const = default;
};

// The heartbeat: moves the lease expiry to now + lease_duration_ms. A lapsed lease stays lapsed.
StoreResult<LeaseRenewal> renew_lease(TraceStoreSession& session);

// ---- Sealing and reads ----

struct SealOutcome {
  SequenceRange committed;
  std::uint64_t metadata_expires_at_ms = 0;
  bool operator==(const SealOutcome&) const = default;
};

// Accepts the final documents only when they describe what was committed: the initial manifest with
// the committed horizon, an authoritative ledger equal to the stored gaps, and a valid seal.
StoreResult<SealOutcome> seal_trace(TraceStoreSession& session, const TraceManifest& final_manifest,
                                    const GapLedger& ledger, const TraceSeal& seal);

// What is known of one event's payload.
struct PayloadState {
  struct Stored {
    std::string payload_ref;
    std::string key_epoch_ref;
    std::uint64_t ciphertext_len = 0;
    std::uint64_t expires_at_ms = 0;
    bool operator==(const Stored&) const = default;
  };
  struct Tombstoned {
    std::string payload_ref;
    std::uint64_t expired_at_ms = 0;
    bool operator==(const Tombstoned&) const = default;
  };
  struct Missing {
    std::string payload_ref;
    bool operator==(const Missing&) const = default;
  };
  struct NotRetained {
    bool operator==(const NotRetained&) const = default;
  };
  std::variant<Stored, Tombstoned, Missing, NotRetained> value;
  bool operator==(const PayloadState&) const = default;
};

struct RangeEvent {
  TerminalEvent event;
  PayloadState payload;
  bool operator==(const RangeEvent&) const = default;
};

struct RangeItem {
  std::variant<RangeEvent, TraceGap> value;
  bool operator==(const RangeItem&) const = default;
};

struct TraceRangeRead {
  std::vector<RangeItem> items;  // ascending; an event before a gap of the same start
  SequenceRange committed;
};

// Events in [start, end) and the gaps overlapping it (whole), inside the committed horizon.
StoreResult<TraceRangeRead> read_range(TraceStoreSession& session, std::uint64_t start, std::uint64_t end);

struct CommittedGaps {
  SequenceRange committed;
  std::vector<TraceGap> gaps;  // every stored gap of the trace, by start then end
};

// The stored gaps alone, without reading events: what a final gap ledger must list.
StoreResult<CommittedGaps> read_committed_gaps(TraceStoreSession& session);

// The committed horizon [committed_start, committed_end).
StoreResult<SequenceRange> read_committed_state(TraceStoreSession& session);

// ---- Facts ----

// Each returns already_present: true when the same fact (id, trace and JSON bytes) was stored before.
StoreResult<bool> record_input_action(TraceStoreSession& session, const TerminalControlAction& action);
StoreResult<bool> persist_relations(TraceStoreSession& session, const TerminalRelation& relation);

// Whether an action with this id is stored in the database, in any trace (a read; no lease needed).
StoreResult<bool> action_id_recorded(TraceStoreSession& session, std::string_view action_id);
StoreResult<bool> action_id_recorded(TraceStore& store, std::string_view action_id);

struct ObservationBundleCommit {
  std::string observation_id;
  std::string episode_id;
  std::vector<std::string> relation_ids;
  std::vector<std::string> gap_refs;
  bool already_present = false;
  ObservationCompleteness completeness = ObservationCompleteness::exact_range;
  ObservationRepresentation representation = ObservationRepresentation::raw_output;
  bool operator==(const ObservationBundleCommit&) const = default;
};

// Stores the observation, episode and relations of one request, all or nothing.
StoreResult<ObservationBundleCommit> commit_observation_bundle(
    TraceStoreSession& session, const TerminalObservationFactBundleRequest& request);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_STORE_STORE_H_
