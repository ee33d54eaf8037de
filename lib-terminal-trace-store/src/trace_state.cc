// The trace_state row and the stored gaps of a trace.
#include "internal.h"
#include "terminal_trace_contract/readers.h"
#include "terminal_trace_store/schema.h"

namespace vorlane::trace::store_detail {

StoreResult<TraceState> load_trace_state(Connection& c, std::string_view trace_id) {
  STORE_ASSIGN(auto st,
               c.prepare("SELECT committed_start_key, committed_end_key, event_count_key, gap_count_key, "
                         "dropped_event_count_key, dropped_byte_count_key, dropped_byte_count_complete, "
                         "last_batch_chain_root, state FROM trace_state WHERE trace_id = ?1"));
  STORE_TRY(st.bind(trace_id));
  STORE_TRY(st.single_row());
  static constexpr std::string_view kColumns[] = {"committed_start_key",     "committed_end_key",
                                                  "event_count_key",         "gap_count_key",
                                                  "dropped_event_count_key", "dropped_byte_count_key"};
  std::string keys[6];
  for (int i = 0; i < 6; ++i) {
    STORE_ASSIGN(keys[i], st.text(i));
  }
  STORE_ASSIGN(std::int64_t complete, st.integer(6));
  TraceState s;
  STORE_ASSIGN(s.last_batch_chain_root, st.optional_text(7));
  STORE_ASSIGN(s.state, st.text(8));
  std::uint64_t* targets[] = {&s.committed_start, &s.committed_end,       &s.event_count,
                              &s.gap_count,       &s.dropped_event_count, &s.dropped_byte_count};
  for (int i = 0; i < 6; ++i) {
    STORE_ASSIGN(*targets[i], parse_fixed_key(kColumns[i], keys[i]));
  }
  s.dropped_byte_count_complete = complete != 0;
  return s;
}

StoreStatus store_trace_state(Connection& c, std::string_view trace_id, const TraceState& s) {
  STORE_ASSIGN(auto st,
               c.prepare("UPDATE trace_state SET committed_end_key = ?2, event_count_key = ?3, "
                         "gap_count_key = ?4, dropped_event_count_key = ?5, dropped_byte_count_key = ?6, "
                         "dropped_byte_count_complete = ?7, last_batch_chain_root = ?8 WHERE trace_id = ?1"));
  STORE_TRY(st.bind(trace_id, fixed_key(s.committed_end), fixed_key(s.event_count), fixed_key(s.gap_count),
                    fixed_key(s.dropped_event_count), fixed_key(s.dropped_byte_count),
                    static_cast<std::int64_t>(s.dropped_byte_count_complete ? 1 : 0),
                    s.last_batch_chain_root));
  return st.run();
}

TraceManifest manifest_with_horizon(const TraceManifest& manifest, std::uint64_t start, std::uint64_t end) {
  TraceManifest m = manifest;
  m.history_horizon = SequenceRange{start, end};
  return m;
}

StoreResult<std::vector<TraceGap>> read_gap_rows(Statement& st) {
  std::vector<TraceGap> gaps;
  for (;;) {
    STORE_ASSIGN(bool row, st.step());
    if (!row) break;
    STORE_ASSIGN(std::string json, st.text(0));
    auto gap = trace_gap_from_json(json);
    if (!gap) return serialization(gap.error());
    gaps.push_back(std::move(*gap));
  }
  return gaps;
}

StoreResult<std::vector<TraceGap>> load_gaps(Connection& c, std::string_view trace_id) {
  STORE_ASSIGN(auto st,
               c.prepare("SELECT gap_json FROM trace_gaps WHERE trace_id = ?1 ORDER BY start_key, end_key"));
  STORE_TRY(st.bind(trace_id));
  return read_gap_rows(st);
}

StoreResult<PayloadState> read_payload_states(Connection& c, std::string_view trace_id,
                                              std::uint64_t sequence, const TerminalEvent& event) {
  const std::string key = fixed_key(sequence);
  {
    STORE_ASSIGN(auto st, c.prepare("SELECT payload_ref, key_epoch_ref, ciphertext_len, expires_at_key FROM "
                                    "trace_payloads WHERE trace_id = ?1 AND sequence_key = ?2"));
    STORE_TRY(st.bind(trace_id, key));
    STORE_ASSIGN(bool row, st.step());
    if (row) {
      PayloadState::Stored stored;
      STORE_ASSIGN(stored.payload_ref, st.text(0));
      STORE_ASSIGN(stored.key_epoch_ref, st.text(1));
      STORE_ASSIGN(std::int64_t len, st.integer(2));
      STORE_ASSIGN(std::string expires, st.text(3));
      if (len < 0) return integrity("negative ciphertext length");
      stored.ciphertext_len = static_cast<std::uint64_t>(len);
      STORE_ASSIGN(stored.expires_at_ms, parse_fixed_key("payload.expires_at_key", expires));
      return PayloadState{std::move(stored)};
    }
  }
  {
    STORE_ASSIGN(auto st,
                 c.prepare("SELECT payload_ref, expired_at_key FROM payload_tombstones WHERE trace_id = ?1 "
                           "AND sequence_key = ?2"));
    STORE_TRY(st.bind(trace_id, key));
    STORE_ASSIGN(bool row, st.step());
    if (row) {
      PayloadState::Tombstoned tomb;
      STORE_ASSIGN(tomb.payload_ref, st.text(0));
      STORE_ASSIGN(std::string expired, st.text(1));
      STORE_ASSIGN(tomb.expired_at_ms, parse_fixed_key("payload.expired_at_key", expired));
      return PayloadState{std::move(tomb)};
    }
  }
  if (const auto* chunk = std::get_if<TerminalEventBody::OutputChunk>(&event.body.value)) {
    if (const auto* retained = std::get_if<PayloadDescriptor::Retained>(&chunk->payload.value)) {
      return PayloadState{PayloadState::Missing{retained->payload_ref}};
    }
  }
  return PayloadState{PayloadState::NotRetained{}};
}

}  // namespace vorlane::trace::store_detail
