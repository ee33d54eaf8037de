// Reads and checks shared by the store's operations; all run inside the caller's transaction.
#ifndef TERMINAL_TRACE_STORE_INTERNAL_H_
#define TERMINAL_TRACE_STORE_INTERNAL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection.h"
#include "terminal_trace_records/prepared.h"
#include "terminal_trace_records/store_adapter.h"
#include "terminal_trace_store/schema.h"
#include "terminal_trace_store/store.h"
#include "vorlane/json/error.h"

namespace vorlane::trace::store_detail {

// The fixed key of a value (as fixed_key gives it) held in place, for keys written once per row.
class FixedKeyText {
 public:
  explicit FixedKeyText(std::uint64_t value);
  std::string_view view() const { return {digits_.data(), digits_.size()}; }

 private:
  std::array<char, kFixedKeyWidth> digits_;
};

// One producer_leases row.
struct StoredLease {
  std::string lease_ref;
  std::string producer_authority_ref;
  std::string clock_epoch_ref;
  std::uint64_t expires_at_monotonic_ms = 0;
  bool active = false;
};

// One trace_state row.
struct TraceState {
  std::string state;
  std::optional<std::string> last_batch_chain_root;
  std::uint64_t committed_start = 0;
  std::uint64_t committed_end = 0;
  std::uint64_t event_count = 0;
  std::uint64_t gap_count = 0;
  std::uint64_t dropped_event_count = 0;
  std::uint64_t dropped_byte_count = 0;
  bool dropped_byte_count_complete = true;
};

StoreResult<StoredLease> load_lease(Connection& c, std::string_view trace_id);
// Epoch, active flag, expiry, then the two names. Reads only.
StoreStatus check_live_lease(Connection& c, std::string_view trace_id, std::string_view lease_ref,
                             std::string_view producer_authority_ref, std::string_view epoch_ref,
                             std::uint64_t monotonic_now);
// The session's lease, checked at the clock's current monotonic time.
StoreStatus check_session_lease(TraceStoreSession& session, std::string_view epoch_ref,
                                std::uint64_t monotonic_now);

// Checks, chains and writes one batch of the session's trace on `c`, inside the caller's write
// transaction (which may hold other traces' batches too); commits nothing.
StoreResult<AppendReceipt> append_in_transaction(Connection& c, const TraceStoreSession& session,
                                                 const PendingBatch& batch);

StoreResult<TraceState> load_trace_state(Connection& c, std::string_view trace_id);
StoreStatus store_trace_state(Connection& c, std::string_view trace_id, const TraceState& state);

// The session's initial manifest with the given history horizon: records are checked against what
// the trace has (or, while appending, is about to have) committed.
TraceManifest manifest_with_horizon(const TraceManifest& manifest, std::uint64_t start, std::uint64_t end);

// The gaps of every row of a statement whose first column is gap_json.
StoreResult<std::vector<TraceGap>> read_gap_rows(Statement& st);
// Every stored gap of a trace, by start then end.
StoreResult<std::vector<TraceGap>> load_gaps(Connection& c, std::string_view trace_id);

// The PayloadState of one committed event.
StoreResult<PayloadState> read_payload_states(Connection& c, std::string_view trace_id,
                                              std::uint64_t sequence, const TerminalEvent& event);

// A contract error as the store's error.
inline std::unexpected<TraceStoreError> rejected(const TraceContractError& e) {
  return std::unexpected<TraceStoreError>(TraceStoreError::ContractRejected{e});
}
inline std::unexpected<TraceStoreError> serialization(const json::Error& e) {
  return std::unexpected<TraceStoreError>(TraceStoreError::Serialization{e.display()});
}
inline std::unexpected<TraceStoreError> integrity(std::string message) {
  return std::unexpected<TraceStoreError>(TraceStoreError::Integrity{std::move(message)});
}

}  // namespace vorlane::trace::store_detail

#endif  // TERMINAL_TRACE_STORE_INTERNAL_H_
