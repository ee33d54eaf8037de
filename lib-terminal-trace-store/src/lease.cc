// Producer leases, trace opening and the heartbeat.
#include "internal.h"
#include "terminal_trace_contract/writers.h"
#include "terminal_trace_store/schema.h"

namespace vorlane::trace {

using namespace store_detail;

namespace store_detail {

StoreResult<StoredLease> load_lease(Connection& c, std::string_view trace_id) {
  STORE_ASSIGN(auto st,
               c.prepare("SELECT lease_ref, producer_authority_ref, clock_epoch_ref, "
                         "expires_at_monotonic_key, active FROM producer_leases WHERE trace_id = ?1"));
  STORE_TRY(st.bind(trace_id));
  STORE_TRY(st.single_row());
  StoredLease lease;
  STORE_ASSIGN(lease.lease_ref, st.text(0));
  STORE_ASSIGN(lease.producer_authority_ref, st.text(1));
  STORE_ASSIGN(lease.clock_epoch_ref, st.text(2));
  STORE_ASSIGN(std::string expiry, st.text(3));
  STORE_ASSIGN(std::int64_t active, st.integer(4));
  STORE_ASSIGN(lease.expires_at_monotonic_ms, parse_fixed_key("expires_at_monotonic_key", expiry));
  lease.active = active != 0;
  return lease;
}

StoreStatus check_live_lease(Connection& c, std::string_view trace_id, std::string_view lease_ref,
                             std::string_view producer_authority_ref, std::string_view epoch_ref,
                             std::uint64_t monotonic_now) {
  STORE_ASSIGN(StoredLease lease, load_lease(c, trace_id));
  if (lease.clock_epoch_ref != epoch_ref) return std::unexpected(TraceStoreError::ClockEpochMismatch{});
  if (!lease.active) return std::unexpected(TraceStoreError::TraceAbandoned{});
  if (monotonic_now >= lease.expires_at_monotonic_ms) return std::unexpected(TraceStoreError::LeaseExpired{});
  if (lease.lease_ref != lease_ref || lease.producer_authority_ref != producer_authority_ref) {
    return std::unexpected(TraceStoreError::LeaseHeld{});
  }
  return {};
}

StoreStatus check_session_lease(TraceStoreSession& session, std::string_view epoch_ref,
                                std::uint64_t monotonic_now) {
  return check_live_lease(session.trace_store.connection(), session.manifest.trace_id, session.lease_ref,
                          session.producer_authority_ref, epoch_ref, monotonic_now);
}

}  // namespace store_detail

namespace {

std::string_view tombstone_residue(TombstonePolicy p) {
  return p == TombstonePolicy::minimal_audit ? "minimal_audit" : "metadata_and_hash";
}

// The four rows of a new trace.
StoreStatus insert_new_trace(Connection& c, const TraceStoreSession& s, const std::string& manifest_json,
                             const std::string& policy_json, std::string_view epoch_ref, std::uint64_t wall,
                             std::uint64_t expiry) {
  const std::string& id = s.manifest.trace_id;
  const std::string start = fixed_key(s.manifest.history_horizon.start_inclusive);
  const std::string now = fixed_key(wall);
  const std::string zero = fixed_key(0);
  {
    STORE_ASSIGN(auto st,
                 c.prepare("INSERT INTO trace_manifests (trace_id, initial_manifest_json, "
                           "retention_policy_json, policy_ref, tombstone_residue, initial_start_key, "
                           "created_at_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    STORE_TRY(st.bind(id, manifest_json, policy_json, s.retention_policy.policy_ref,
                      tombstone_residue(s.retention_policy.tombstone), start, now));
    STORE_TRY(st.run());
  }
  {
    STORE_ASSIGN(auto st,
                 c.prepare("INSERT INTO trace_state (trace_id, committed_start_key, committed_end_key, "
                           "event_count_key, gap_count_key, dropped_event_count_key, "
                           "dropped_byte_count_key, dropped_byte_count_complete, state) "
                           "VALUES (?1, ?2, ?2, ?3, ?3, ?3, ?3, 1, 'active')"));
    STORE_TRY(st.bind(id, start, zero));
    STORE_TRY(st.run());
  }
  {
    STORE_ASSIGN(auto st,
                 c.prepare("INSERT INTO producer_leases (trace_id, lease_ref, producer_authority_ref, "
                           "clock_epoch_ref, expires_at_monotonic_key, last_heartbeat_wall_key, active) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1)"));
    STORE_TRY(st.bind(id, s.lease_ref, s.producer_authority_ref, epoch_ref, fixed_key(expiry), now));
    STORE_TRY(st.run());
  }
  STORE_ASSIGN(auto st, c.prepare("INSERT INTO trace_health (trace_id, capture_health, updated_at_key) "
                                  "VALUES (?1, 'healthy', ?2)"));
  STORE_TRY(st.bind(id, now));
  return st.run();
}

StoreStatus move_lease_expiry(Connection& c, std::string_view trace_id, std::uint64_t expiry,
                              std::uint64_t wall, bool live_only) {
  STORE_ASSIGN(auto st,
               c.prepare(live_only ? "UPDATE producer_leases SET expires_at_monotonic_key = ?2, "
                                     "last_heartbeat_wall_key = ?3 WHERE trace_id = ?1 AND active = 1"
                                   : "UPDATE producer_leases SET expires_at_monotonic_key = ?2, "
                                     "last_heartbeat_wall_key = ?3 WHERE trace_id = ?1"));
  STORE_TRY(st.bind(trace_id, fixed_key(expiry), fixed_key(wall)));
  return st.run();
}

struct TraceRow {
  std::string initial_manifest_json;
  std::optional<std::string> final_manifest_json;
  std::string state;
};

StoreResult<std::optional<TraceRow>> read_trace_row(Connection& c, std::string_view trace_id) {
  STORE_ASSIGN(auto st,
               c.prepare("SELECT m.initial_manifest_json, m.final_manifest_json, s.state FROM "
                         "trace_manifests m JOIN trace_state s USING(trace_id) WHERE m.trace_id = ?1"));
  STORE_TRY(st.bind(trace_id));
  STORE_ASSIGN(bool found, st.step());
  if (!found) return std::optional<TraceRow>{};
  TraceRow row;
  STORE_ASSIGN(row.initial_manifest_json, st.text(0));
  STORE_ASSIGN(row.final_manifest_json, st.optional_text(1));
  STORE_ASSIGN(row.state, st.text(2));
  return row;
}

}  // namespace

StoreStatus open_trace(TraceStoreSession& session) {
  Connection& c = session.trace_store.connection();
  auto manifest_json = trace_manifest_to_json(session.manifest);
  if (!manifest_json) return serialization(manifest_json.error());
  auto policy_json = retention_policy_to_json(session.retention_policy);
  if (!policy_json) return serialization(policy_json.error());
  const std::string& trace_id = session.manifest.trace_id;
  const std::string epoch = session.clock->epoch_ref();
  const std::uint64_t wall = session.clock->wall_ms();
  const std::uint64_t monotonic = session.clock->monotonic_ms();
  std::uint64_t expiry = 0;
  if (__builtin_add_overflow(monotonic, session.options.lease_duration_ms, &expiry)) {
    return std::unexpected(TraceStoreError::NumericOverflow{"initial lease"});
  }

  STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kImmediate));
  STORE_ASSIGN(std::optional<TraceRow> row, read_trace_row(c, trace_id));
  if (!row) {
    STORE_TRY(insert_new_trace(c, session, *manifest_json, *policy_json, epoch, wall, expiry));
    return tx.commit();
  }
  if (row->initial_manifest_json != *manifest_json) {
    return integrity("existing initial manifest differs byte-for-byte");
  }
  if (row->final_manifest_json || row->state == "sealed")
    return std::unexpected(TraceStoreError::AlreadySealed{});
  if (row->state != "active") return std::unexpected(TraceStoreError::TraceAbandoned{});
  STORE_ASSIGN(StoredLease lease, load_lease(c, trace_id));
  if (lease.clock_epoch_ref != epoch) return std::unexpected(TraceStoreError::ClockEpochMismatch{});
  if (monotonic >= lease.expires_at_monotonic_ms) return std::unexpected(TraceStoreError::LeaseExpired{});
  if (!lease.active || lease.lease_ref != session.lease_ref ||
      lease.producer_authority_ref != session.producer_authority_ref) {
    return std::unexpected(TraceStoreError::LeaseHeld{});
  }
  STORE_TRY(move_lease_expiry(c, trace_id, expiry, wall, /*live_only=*/false));
  return tx.commit();
}

StoreResult<LeaseRenewal> renew_lease(TraceStoreSession& session) {
  Connection& c = session.trace_store.connection();
  const std::string epoch = session.clock->epoch_ref();
  const std::uint64_t wall = session.clock->wall_ms();
  const std::uint64_t monotonic = session.clock->monotonic_ms();
  std::uint64_t expiry = 0;
  if (__builtin_add_overflow(monotonic, session.options.lease_duration_ms, &expiry)) {
    return std::unexpected(TraceStoreError::NumericOverflow{"lease heartbeat renewal"});
  }
  STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kImmediate));
  STORE_TRY(check_session_lease(session, epoch, monotonic));
  STORE_TRY(move_lease_expiry(c, session.manifest.trace_id, expiry, wall, /*live_only=*/true));
  if (c.changes() != 1) return integrity("producer lease heartbeat did not update exactly one live lease");
  STORE_TRY(tx.commit());
  return LeaseRenewal{wall, expiry};
}

}  // namespace vorlane::trace
