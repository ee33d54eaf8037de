#include "terminal_trace_store/schema.h"

#include <charconv>

#include "internal.h"

namespace vorlane::trace {

const char* const kStoreSchemaSql = R"sql(
CREATE TABLE store_meta (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  schema_version INTEGER NOT NULL,
  schema_fingerprint TEXT NOT NULL,
  created_at_key TEXT NOT NULL CHECK (length(created_at_key) = 20)
);
CREATE TABLE trace_manifests (
  trace_id TEXT PRIMARY KEY,
  initial_manifest_json TEXT NOT NULL,
  final_manifest_json TEXT,
  gap_ledger_json TEXT,
  seal_json TEXT,
  retention_policy_json TEXT NOT NULL,
  policy_ref TEXT NOT NULL,
  tombstone_residue TEXT NOT NULL,
  initial_start_key TEXT NOT NULL CHECK (length(initial_start_key) = 20),
  created_at_key TEXT NOT NULL CHECK (length(created_at_key) = 20)
);
CREATE TABLE trace_state (
  trace_id TEXT PRIMARY KEY REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  committed_start_key TEXT NOT NULL CHECK (length(committed_start_key) = 20),
  committed_end_key TEXT NOT NULL CHECK (length(committed_end_key) = 20),
  event_count_key TEXT NOT NULL CHECK (length(event_count_key) = 20),
  gap_count_key TEXT NOT NULL CHECK (length(gap_count_key) = 20),
  dropped_event_count_key TEXT NOT NULL CHECK (length(dropped_event_count_key) = 20),
  dropped_byte_count_key TEXT NOT NULL CHECK (length(dropped_byte_count_key) = 20),
  dropped_byte_count_complete INTEGER NOT NULL CHECK (dropped_byte_count_complete IN (0, 1)),
  last_batch_chain_root TEXT,
  state TEXT NOT NULL CHECK (state IN ('active', 'sealed', 'abrupt')),
  unsealed_reason TEXT,
  terminalized_at_key TEXT CHECK (terminalized_at_key IS NULL OR length(terminalized_at_key) = 20),
  metadata_expires_at_key TEXT CHECK (metadata_expires_at_key IS NULL OR length(metadata_expires_at_key) = 20)
);
CREATE TABLE producer_leases (
  trace_id TEXT PRIMARY KEY REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  lease_ref TEXT NOT NULL UNIQUE,
  producer_authority_ref TEXT NOT NULL,
  clock_epoch_ref TEXT NOT NULL,
  expires_at_monotonic_key TEXT NOT NULL CHECK (length(expires_at_monotonic_key) = 20),
  last_heartbeat_wall_key TEXT NOT NULL CHECK (length(last_heartbeat_wall_key) = 20),
  active INTEGER NOT NULL CHECK (active IN (0, 1))
);
CREATE TABLE append_batches (
  trace_id TEXT NOT NULL REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  start_key TEXT NOT NULL CHECK (length(start_key) = 20),
  end_key TEXT NOT NULL CHECK (length(end_key) = 20),
  item_count INTEGER NOT NULL,
  stored_bytes INTEGER NOT NULL,
  batch_digest TEXT NOT NULL,
  previous_chain_root TEXT,
  chain_root TEXT NOT NULL,
  committed_at_key TEXT NOT NULL CHECK (length(committed_at_key) = 20),
  PRIMARY KEY (trace_id, start_key, end_key)
);
CREATE TABLE terminal_events (
  trace_id TEXT NOT NULL REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  sequence_key TEXT NOT NULL CHECK (length(sequence_key) = 20),
  event_id TEXT NOT NULL UNIQUE,
  occurred_at_key TEXT NOT NULL CHECK (length(occurred_at_key) = 20),
  event_kind TEXT NOT NULL,
  event_json TEXT NOT NULL,
  batch_start_key TEXT NOT NULL CHECK (length(batch_start_key) = 20),
  PRIMARY KEY (trace_id, sequence_key)
);
CREATE TABLE trace_gaps (
  trace_id TEXT NOT NULL REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  start_key TEXT NOT NULL CHECK (length(start_key) = 20),
  end_key TEXT NOT NULL CHECK (length(end_key) = 20),
  gap_id TEXT NOT NULL UNIQUE,
  reason_code TEXT NOT NULL,
  dropped_event_count_key TEXT NOT NULL CHECK (length(dropped_event_count_key) = 20),
  dropped_byte_count_key TEXT CHECK (dropped_byte_count_key IS NULL OR length(dropped_byte_count_key) = 20),
  gap_json TEXT NOT NULL,
  batch_start_key TEXT NOT NULL CHECK (length(batch_start_key) = 20),
  PRIMARY KEY (trace_id, start_key, end_key)
);
CREATE TABLE trace_payloads (
  payload_ref TEXT PRIMARY KEY,
  trace_id TEXT NOT NULL,
  sequence_key TEXT NOT NULL CHECK (length(sequence_key) = 20),
  descriptor_json TEXT NOT NULL,
  descriptor_digest TEXT NOT NULL,
  key_epoch_ref TEXT NOT NULL,
  ciphertext BLOB NOT NULL,
  ciphertext_len INTEGER NOT NULL,
  expires_at_key TEXT NOT NULL CHECK (length(expires_at_key) = 20),
  created_at_key TEXT NOT NULL CHECK (length(created_at_key) = 20),
  FOREIGN KEY (trace_id, sequence_key) REFERENCES terminal_events(trace_id, sequence_key) ON DELETE CASCADE
);
CREATE TABLE payload_tombstones (
  trace_id TEXT NOT NULL,
  sequence_key TEXT NOT NULL CHECK (length(sequence_key) = 20),
  payload_ref TEXT NOT NULL,
  descriptor_digest TEXT NOT NULL,
  byte_len INTEGER NOT NULL,
  expired_at_key TEXT NOT NULL CHECK (length(expired_at_key) = 20),
  PRIMARY KEY (trace_id, sequence_key),
  FOREIGN KEY (trace_id, sequence_key) REFERENCES terminal_events(trace_id, sequence_key) ON DELETE CASCADE
);
CREATE TABLE trace_health (
  trace_id TEXT PRIMARY KEY REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  capture_health TEXT NOT NULL,
  last_error_code TEXT,
  last_committed_at_key TEXT CHECK (last_committed_at_key IS NULL OR length(last_committed_at_key) = 20),
  retention_backlog_since_key TEXT
    CHECK (retention_backlog_since_key IS NULL OR length(retention_backlog_since_key) = 20),
  updated_at_key TEXT NOT NULL CHECK (length(updated_at_key) = 20)
);
CREATE TABLE terminal_actions (
  action_id TEXT PRIMARY KEY,
  trace_id TEXT NOT NULL REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  action_json TEXT NOT NULL,
  inserted_at_key TEXT NOT NULL CHECK (length(inserted_at_key) = 20)
);
CREATE TABLE terminal_observations (
  observation_id TEXT PRIMARY KEY,
  trace_id TEXT NOT NULL REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  observation_json TEXT NOT NULL,
  inserted_at_key TEXT NOT NULL CHECK (length(inserted_at_key) = 20)
);
CREATE TABLE terminal_episodes (
  episode_id TEXT PRIMARY KEY,
  trace_id TEXT NOT NULL REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  episode_json TEXT NOT NULL,
  inserted_at_key TEXT NOT NULL CHECK (length(inserted_at_key) = 20)
);
CREATE TABLE terminal_relations (
  relation_id TEXT PRIMARY KEY,
  trace_id TEXT NOT NULL REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  relation_json TEXT NOT NULL,
  inserted_at_key TEXT NOT NULL CHECK (length(inserted_at_key) = 20)
);
CREATE TABLE trace_checkpoints (
  checkpoint_ref TEXT PRIMARY KEY,
  trace_id TEXT NOT NULL REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  sequence_key TEXT NOT NULL CHECK (length(sequence_key) = 20),
  checkpoint_json TEXT NOT NULL,
  inserted_at_key TEXT NOT NULL CHECK (length(inserted_at_key) = 20)
);
CREATE TABLE projection_state (
  projection_name TEXT NOT NULL,
  trace_id TEXT NOT NULL REFERENCES trace_manifests(trace_id) ON DELETE CASCADE,
  committed_end_key TEXT NOT NULL CHECK (length(committed_end_key) = 20),
  health TEXT NOT NULL,
  last_error_code TEXT,
  updated_at_key TEXT NOT NULL CHECK (length(updated_at_key) = 20),
  PRIMARY KEY (projection_name, trace_id)
);
CREATE TABLE trace_retention_tombstones (
  tombstone_id INTEGER PRIMARY KEY AUTOINCREMENT,
  deleted_at_key TEXT NOT NULL CHECK (length(deleted_at_key) = 20),
  policy_ref TEXT NOT NULL,
  trace_id_hash TEXT NOT NULL,
  final_chain_root TEXT,
  final_start_key TEXT NOT NULL CHECK (length(final_start_key) = 20),
  final_end_key TEXT NOT NULL CHECK (length(final_end_key) = 20),
  event_count_key TEXT NOT NULL CHECK (length(event_count_key) = 20),
  gap_count_key TEXT NOT NULL CHECK (length(gap_count_key) = 20),
  dropped_event_count_key TEXT NOT NULL CHECK (length(dropped_event_count_key) = 20),
  dropped_byte_count_key TEXT,
  CHECK (length(trace_id_hash) = 64),
  CHECK (dropped_byte_count_key IS NULL OR length(dropped_byte_count_key) = 20)
);
CREATE TABLE retention_runs (
  run_id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_at_key TEXT NOT NULL CHECK (length(run_at_key) = 20),
  payloads_deleted INTEGER NOT NULL,
  traces_deleted INTEGER NOT NULL,
  minimal_audit_traces INTEGER NOT NULL,
  metadata_hash_traces INTEGER NOT NULL
);
CREATE INDEX idx_events_trace_order ON terminal_events(trace_id, sequence_key);
CREATE INDEX idx_gaps_trace_order ON trace_gaps(trace_id, start_key);
CREATE INDEX idx_payload_expiry ON trace_payloads(expires_at_key);
CREATE INDEX idx_trace_metadata_expiry ON trace_state(metadata_expires_at_key);
CREATE INDEX idx_lease_expiry ON producer_leases(active, expires_at_monotonic_key);
)sql";

namespace store_detail {

FixedKeyText::FixedKeyText(std::uint64_t value) {
  digits_.fill('0');
  for (std::size_t i = kFixedKeyWidth; value != 0; value /= 10)
    digits_[--i] = static_cast<char>('0' + value % 10);
}

}  // namespace store_detail

std::string fixed_key(std::uint64_t value) {
  return std::string(store_detail::FixedKeyText(value).view());
}

StoreResult<std::uint64_t> parse_fixed_key(std::string_view column, std::string_view key) {
  bool digits = key.size() == kFixedKeyWidth;
  for (char c : key) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    return std::unexpected(TraceStoreError::Integrity{std::string(column) + " is not a fixed-width u64 key"});
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size()) {
    return std::unexpected(TraceStoreError::Integrity{std::string(column) + " does not decode as u64"});
  }
  return value;
}

}  // namespace vorlane::trace
