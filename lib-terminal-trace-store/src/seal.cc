// Sealing a trace, and reading committed ranges back.
#include <algorithm>

#include "internal.h"
#include "terminal_trace_contract/readers.h"
#include "terminal_trace_contract/validation.h"
#include "terminal_trace_contract/writers.h"
#include "terminal_trace_store/schema.h"

namespace vorlane::trace {

using namespace store_detail;

namespace {

// Runs one UPDATE of the seal, which must change exactly one row.
template <class... Args>
StoreStatus seal_update(Connection& c, std::string_view sql, std::string_view table, const Args&... args) {
  STORE_ASSIGN(auto st, c.prepare(sql));
  STORE_TRY(st.bind(args...));
  STORE_TRY(st.run());
  if (c.changes() != 1) return integrity("seal did not update exactly one " + std::string(table) + " row");
  return {};
}

StoreResult<json::Value> gaps_value(std::vector<TraceGap> gaps) {
  std::stable_sort(gaps.begin(), gaps.end(), [](const TraceGap& a, const TraceGap& b) {
    return std::pair(a.range.start_inclusive, a.range.end_exclusive) <
           std::pair(b.range.start_inclusive, b.range.end_exclusive);
  });
  json::Value::Array values;
  values.reserve(gaps.size());
  for (const TraceGap& gap : gaps) {
    auto value = trace_gap_to_value(gap);
    if (!value) return serialization(value.error());
    values.push_back(std::move(*value));
  }
  return json::Value(std::move(values));
}

StoreStatus verify_final_gap_ledger(Connection& c, std::string_view trace_id, const GapLedger& ledger) {
  STORE_ASSIGN(std::vector<TraceGap> stored, load_gaps(c, trace_id));
  STORE_ASSIGN(json::Value stored_value, gaps_value(std::move(stored)));
  STORE_ASSIGN(json::Value ledger_value, gaps_value(ledger.gaps));
  if (!(stored_value == ledger_value)) return integrity("final gap ledger does not equal stored gap facts");
  return {};
}

}  // namespace

StoreResult<SealOutcome> seal_trace(TraceStoreSession& session, const TraceManifest& final_manifest,
                                    const GapLedger& ledger, const TraceSeal& seal) {
  Connection& c = session.trace_store.connection();
  const std::uint64_t monotonic = session.clock->monotonic_ms();
  const std::string epoch = session.clock->epoch_ref();
  const std::string& trace_id = session.manifest.trace_id;
  auto manifest_json = trace_manifest_to_json(final_manifest);
  if (!manifest_json) return serialization(manifest_json.error());
  auto ledger_json = gap_ledger_to_json(ledger);
  if (!ledger_json) return serialization(ledger_json.error());
  auto seal_json = trace_seal_to_json(seal);
  if (!seal_json) return serialization(seal_json.error());

  STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kImmediate));
  STORE_ASSIGN(TraceState state, load_trace_state(c, trace_id));
  STORE_TRY(check_session_lease(session, epoch, monotonic));
  if (state.state != "active") return std::unexpected(TraceStoreError::AlreadySealed{});

  auto expected = trace_manifest_to_value(
      manifest_with_horizon(session.manifest, state.committed_start, state.committed_end));
  if (!expected) return serialization(expected.error());
  auto given = trace_manifest_to_value(final_manifest);
  if (!given) return serialization(given.error());
  if (!(*expected == *given))
    return integrity("final manifest differs from initial evidence beyond the final horizon");
  if (ledger.completeness != LedgerCompleteness::authoritative)
    return integrity("final gap ledger is not authoritative");
  if (auto ok = validate_gap_ledger(ledger, final_manifest); !ok) return rejected(ok.error());
  if (auto ok = validate_trace_seal(seal, final_manifest, ledger); !ok) return rejected(ok.error());
  STORE_TRY(verify_final_gap_ledger(c, trace_id, ledger));

  std::uint64_t metadata_ms = 0;
  std::uint64_t expires = 0;
  if (__builtin_mul_overflow(session.retention_policy.metadata_seconds, std::uint64_t{1000}, &metadata_ms) ||
      __builtin_add_overflow(seal.sealed_at_ms, metadata_ms, &expires)) {
    return std::unexpected(TraceStoreError::NumericOverflow{"metadata seal expiry"});
  }
  const std::string sealed_at = fixed_key(seal.sealed_at_ms);
  STORE_TRY(
      seal_update(c,
                  "UPDATE trace_manifests SET final_manifest_json = ?2, gap_ledger_json = ?3, seal_json = ?4 "
                  "WHERE trace_id = ?1 AND final_manifest_json IS NULL",
                  "trace_manifests", trace_id, *manifest_json, *ledger_json, *seal_json));
  STORE_TRY(seal_update(
      c,
      "UPDATE trace_state SET state = 'sealed', unsealed_reason = NULL, terminalized_at_key = ?2, "
      "metadata_expires_at_key = ?3 WHERE trace_id = ?1",
      "trace_state", trace_id, sealed_at, fixed_key(expires)));
  STORE_TRY(seal_update(c, "UPDATE producer_leases SET active = 0 WHERE trace_id = ?1", "producer_leases",
                        trace_id));
  STORE_TRY(seal_update(
      c, "UPDATE trace_health SET capture_health = 'sealed', updated_at_key = ?2 WHERE trace_id = ?1",
      "trace_health", trace_id, sealed_at));
  STORE_TRY(tx.commit());
  return SealOutcome{SequenceRange{state.committed_start, state.committed_end}, expires};
}

StoreResult<TraceRangeRead> read_range(TraceStoreSession& session, std::uint64_t start, std::uint64_t end) {
  if (start >= end) return rejected(TraceContractError::InvertedRange{"store.read_range"});
  Connection& c = session.trace_store.connection();
  const std::string& trace_id = session.manifest.trace_id;
  STORE_ASSIGN(TraceState state, load_trace_state(c, trace_id));
  if (start < state.committed_start || end > state.committed_end) {
    return integrity("requested range exceeds committed horizon");
  }
  TraceRangeRead read;
  read.committed = SequenceRange{state.committed_start, state.committed_end};
  const std::string start_key = fixed_key(start);
  const std::string end_key = fixed_key(end);
  {
    std::vector<std::pair<std::uint64_t, TerminalEvent>> events;
    {
      STORE_ASSIGN(auto st,
                   c.prepare("SELECT sequence_key, event_json FROM terminal_events WHERE trace_id = ?1 AND "
                             "sequence_key >= ?2 AND sequence_key < ?3 ORDER BY sequence_key"));
      STORE_TRY(st.bind(trace_id, start_key, end_key));
      for (;;) {
        STORE_ASSIGN(bool row, st.step());
        if (!row) break;
        STORE_ASSIGN(std::string key, st.text(0));
        STORE_ASSIGN(std::string json, st.text(1));
        STORE_ASSIGN(std::uint64_t sequence, parse_fixed_key("terminal_events.sequence_key", key));
        auto event = terminal_event_from_json(json);
        if (!event) return serialization(event.error());
        events.emplace_back(sequence, std::move(*event));
      }
    }
    // Payload lookups run once the event statement is back in the cache.
    for (auto& [sequence, event] : events) {
      STORE_ASSIGN(PayloadState payload, read_payload_states(c, trace_id, sequence, event));
      read.items.push_back(RangeItem{RangeEvent{std::move(event), std::move(payload)}});
    }
  }
  {
    STORE_ASSIGN(auto st,
                 c.prepare("SELECT gap_json FROM trace_gaps WHERE trace_id = ?1 AND start_key < ?3 AND "
                           "end_key > ?2 ORDER BY start_key"));
    STORE_TRY(st.bind(trace_id, start_key, end_key));
    STORE_ASSIGN(std::vector<TraceGap> gaps, read_gap_rows(st));
    for (TraceGap& gap : gaps) read.items.push_back(RangeItem{std::move(gap)});
  }
  auto sort_key = [](const RangeItem& item) {
    if (const auto* e = std::get_if<RangeEvent>(&item.value)) return e->event.sequence;
    return std::get<TraceGap>(item.value).range.start_inclusive;
  };
  std::stable_sort(read.items.begin(), read.items.end(),
                   [&](const RangeItem& a, const RangeItem& b) { return sort_key(a) < sort_key(b); });
  return read;
}

StoreResult<CommittedGaps> read_committed_gaps(TraceStoreSession& session) {
  Connection& c = session.trace_store.connection();
  STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kDeferred));
  STORE_ASSIGN(TraceState state, load_trace_state(c, session.manifest.trace_id));
  STORE_ASSIGN(std::vector<TraceGap> gaps, load_gaps(c, session.manifest.trace_id));
  STORE_TRY(tx.commit());
  return CommittedGaps{SequenceRange{state.committed_start, state.committed_end}, std::move(gaps)};
}

StoreResult<SequenceRange> read_committed_state(TraceStoreSession& session) {
  STORE_ASSIGN(TraceState state,
               load_trace_state(session.trace_store.connection(), session.manifest.trace_id));
  return SequenceRange{state.committed_start, state.committed_end};
}

}  // namespace vorlane::trace
