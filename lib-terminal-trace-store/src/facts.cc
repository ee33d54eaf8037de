// Facts (actions, observations, episodes, relations), observation bundles and the committed horizon.
#include "internal.h"
#include "terminal_trace_contract/hashing.h"
#include "terminal_trace_contract/observation_bundle.h"
#include "terminal_trace_contract/readers.h"
#include "terminal_trace_contract/validation.h"
#include "terminal_trace_contract/writers.h"
#include "terminal_trace_store/schema.h"

namespace vorlane::trace {

using namespace store_detail;

namespace {

// The fact tables; each statement text is built once.
struct FactTable {
  std::string by_id;     // SELECT trace_id, {json} FROM {table} WHERE {id} = ?1
  std::string presence;  // SELECT 1 FROM {table} WHERE {id} = ?1 AND trace_id = ?2
  std::string insert;    // INSERT INTO {table} ({id}, trace_id, {json}, inserted_at_key) VALUES (...)
};

enum class FactKind { kAction, kObservation, kEpisode, kRelation };

FactTable make_table(std::string_view table, std::string_view id, std::string_view json) {
  const std::string t(table), i(id), j(json);
  return FactTable{
      "SELECT trace_id, " + j + " FROM " + t + " WHERE " + i + " = ?1",
      "SELECT 1 FROM " + t + " WHERE " + i + " = ?1 AND trace_id = ?2",
      "INSERT INTO " + t + " (" + i + ", trace_id, " + j + ", inserted_at_key) VALUES (?1, ?2, ?3, ?4)"};
}

const FactTable& fact_table(FactKind kind) {
  static const FactTable kTables[] = {
      make_table("terminal_actions", "action_id", "action_json"),
      make_table("terminal_observations", "observation_id", "observation_json"),
      make_table("terminal_episodes", "episode_id", "episode_json"),
      make_table("terminal_relations", "relation_id", "relation_json"),
  };
  return kTables[static_cast<int>(kind)];
}

enum class Presence { kAbsent, kSame, kDifferent };

StoreResult<Presence> fact_presence(Connection& c, FactKind kind, std::string_view id,
                                    std::string_view trace_id, std::string_view json) {
  STORE_ASSIGN(auto st, c.prepare(fact_table(kind).by_id));
  STORE_TRY(st.bind(id));
  STORE_ASSIGN(bool row, st.step());
  if (!row) return Presence::kAbsent;
  STORE_ASSIGN(std::string stored_trace, st.text(0));
  STORE_ASSIGN(std::string stored_json, st.text(1));
  return stored_trace == trace_id && stored_json == json ? Presence::kSame : Presence::kDifferent;
}

StoreResult<bool> insert_fact_idempotent(Connection& c, FactKind kind, std::string_view id,
                                         std::string_view trace_id, std::string_view json,
                                         std::uint64_t now) {
  STORE_ASSIGN(Presence presence, fact_presence(c, kind, id, trace_id, json));
  if (presence == Presence::kSame) return true;
  if (presence == Presence::kDifferent)
    return integrity("fact id already exists with different trace or content");
  STORE_ASSIGN(auto st, c.prepare(fact_table(kind).insert));
  STORE_TRY(st.bind(id, trace_id, json, fixed_key(now)));
  STORE_TRY(st.run());
  return false;
}

StoreResult<bool> bundle_fact_present(Connection& c, FactKind kind, std::string_view id,
                                      std::string_view trace_id, std::string_view json) {
  STORE_ASSIGN(Presence presence, fact_presence(c, kind, id, trace_id, json));
  if (presence == Presence::kDifferent) return std::unexpected(TraceStoreError::ConflictingCoverage{});
  return presence == Presence::kSame;
}

StoreStatus require_stored_fact(Connection& c, FactKind kind, std::string_view id, std::string_view trace_id,
                                std::string_view message) {
  STORE_ASSIGN(auto st, c.prepare(fact_table(kind).presence));
  STORE_TRY(st.bind(id, trace_id));
  STORE_ASSIGN(bool row, st.step());
  if (!row) return integrity(std::string(message));
  return {};
}

constexpr std::string_view kDerivedMissing =
    "derived relation references an observation not stored in this trace";

// The shared frame of the fact writers: the clock, one write transaction, the lease, the committed
// horizon; `body` gets the manifest with that horizon and the wall-clock time of the call.
template <class T, class Body>
StoreResult<T> in_fact_frame(TraceStoreSession& session, Body&& body) {
  Connection& c = session.trace_store.connection();
  const std::string epoch = session.clock->epoch_ref();
  const std::uint64_t monotonic = session.clock->monotonic_ms();
  const std::uint64_t wall = session.clock->wall_ms();
  STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kImmediate));
  STORE_TRY(check_session_lease(session, epoch, monotonic));
  STORE_ASSIGN(TraceState state, load_trace_state(c, session.manifest.trace_id));
  const TraceManifest manifest =
      manifest_with_horizon(session.manifest, state.committed_start, state.committed_end);
  STORE_ASSIGN(T result, body(c, manifest, wall));
  STORE_TRY(tx.commit());
  return result;
}

}  // namespace

StoreResult<bool> record_input_action(TraceStoreSession& session, const TerminalControlAction& action) {
  auto json = terminal_control_action_to_json(action);
  if (!json) return serialization(json.error());
  const std::string& trace_id = session.manifest.trace_id;
  return in_fact_frame<bool>(
      session, [&](Connection& c, const TraceManifest& manifest, std::uint64_t wall) -> StoreResult<bool> {
        if (auto ok = validate_control_action(action, manifest); !ok) return rejected(ok.error());
        std::string event_json;
        {
          STORE_ASSIGN(
              auto st,
              c.prepare("SELECT event_json FROM terminal_events WHERE trace_id = ?1 AND sequence_key = ?2"));
          STORE_TRY(st.bind(trace_id, fixed_key(action.sequence)));
          STORE_ASSIGN(bool row, st.step());
          if (!row) return integrity("action sequence has no durable terminal event in the current trace");
          STORE_ASSIGN(event_json, st.text(0));
        }
        auto event = terminal_event_from_json(event_json);
        if (!event) return serialization(event.error());
        if (auto ok = validate_terminal_event(*event, manifest); !ok) return rejected(ok.error());
        const auto* input = std::get_if<TerminalEventBody::InputAction>(&event->body.value);
        if (input == nullptr || input->action_id != action.action_id) {
          return integrity("action does not match the InputAction event at its sequence");
        }
        return insert_fact_idempotent(c, FactKind::kAction, action.action_id, trace_id, *json, wall);
      });
}

StoreResult<bool> action_id_recorded(TraceStoreSession& session, std::string_view action_id) {
  return action_id_recorded(session.trace_store, action_id);
}

StoreResult<bool> action_id_recorded(TraceStore& store, std::string_view action_id) {
  Connection& c = store.connection();
  STORE_ASSIGN(auto st, c.prepare("SELECT 1 FROM terminal_actions WHERE action_id = ?1"));
  STORE_TRY(st.bind(action_id));
  STORE_ASSIGN(bool row, st.step());
  return row;
}

StoreResult<bool> persist_relations(TraceStoreSession& session, const TerminalRelation& relation) {
  auto json = terminal_relation_to_json(relation);
  if (!json) return serialization(json.error());
  const std::string& trace_id = session.manifest.trace_id;
  return in_fact_frame<bool>(
      session, [&](Connection& c, const TraceManifest& manifest, std::uint64_t wall) -> StoreResult<bool> {
        if (auto ok = validate_terminal_relation(relation, manifest); !ok) return rejected(ok.error());
        if (const auto* controlled =
                std::get_if<TerminalRelationKind::Controlled>(&relation.relation.value)) {
          STORE_TRY(require_stored_fact(c, FactKind::kAction, controlled->action_id, trace_id,
                                        "controlled relation references an action not stored in this trace"));
        } else if (const auto* derived =
                       std::get_if<TerminalRelationKind::DerivedFrom>(&relation.relation.value)) {
          for (const std::string& id : derived->observation_ids) {
            STORE_TRY(require_stored_fact(c, FactKind::kObservation, id, trace_id, kDerivedMissing));
          }
        }
        return insert_fact_idempotent(c, FactKind::kRelation, relation.relation_id, trace_id, *json, wall);
      });
}

StoreResult<ObservationBundleCommit> commit_observation_bundle(
    TraceStoreSession& session, const TerminalObservationFactBundleRequest& request) {
  const std::string& trace_id = session.manifest.trace_id;
  return in_fact_frame<ObservationBundleCommit>(
      session,
      [&](Connection& c, const TraceManifest& manifest,
          std::uint64_t wall) -> StoreResult<ObservationBundleCommit> {
        STORE_ASSIGN(std::vector<TraceGap> gaps, load_gaps(c, trace_id));
        GapLedger ledger;
        ledger.schema_version = manifest.schema_version;
        ledger.ledger_ref = "gap-ledger://store-projection/" + sha256_hex(trace_id);
        ledger.trace_id = trace_id;
        ledger.coverage = manifest.history_horizon;
        ledger.completeness = LedgerCompleteness::best_effort;
        ledger.produced_by = manifest.recorded_by;
        ledger.gaps = std::move(gaps);
        auto bundle = build_observation_bundle(request, manifest, ledger);
        if (!bundle) return rejected(bundle.error());
        for (const TerminalRelation& r : bundle->relations) {
          if (const auto* derived = std::get_if<TerminalRelationKind::DerivedFrom>(&r.relation.value)) {
            for (const std::string& id : derived->observation_ids) {
              STORE_TRY(require_stored_fact(c, FactKind::kObservation, id, trace_id, kDerivedMissing));
            }
          }
        }
        auto observation_json = terminal_observation_to_json(bundle->observation);
        if (!observation_json) return serialization(observation_json.error());
        auto episode_json = terminal_episode_to_json(bundle->episode);
        if (!episode_json) return serialization(episode_json.error());
        std::vector<std::string> relation_jsons;
        for (const TerminalRelation& r : bundle->relations) {
          auto j = terminal_relation_to_json(r);
          if (!j) return serialization(j.error());
          relation_jsons.push_back(std::move(*j));
        }

        struct Fact {
          FactKind kind;
          std::string_view id;
          std::string_view json;
        };
        std::vector<Fact> facts{
            {FactKind::kObservation, bundle->observation.observation_id, *observation_json},
            {FactKind::kEpisode, bundle->episode.episode.episode_id, *episode_json}};
        for (std::size_t i = 0; i < bundle->relations.size(); ++i) {
          facts.push_back({FactKind::kRelation, bundle->relations[i].relation_id, relation_jsons[i]});
        }
        std::size_t present = 0;
        for (const Fact& f : facts) {
          STORE_ASSIGN(bool here, bundle_fact_present(c, f.kind, f.id, trace_id, f.json));
          present += here ? 1 : 0;
        }
        if (present != 0 && present != facts.size()) {
          return std::unexpected(TraceStoreError::PartialObservationBundle{});
        }
        if (present == 0) {
          for (const Fact& f : facts)
            STORE_TRY(insert_fact_idempotent(c, f.kind, f.id, trace_id, f.json, wall));
        }
        ObservationBundleCommit commit;
        commit.observation_id = bundle->observation.observation_id;
        commit.episode_id = bundle->episode.episode.episode_id;
        for (const TerminalRelation& r : bundle->relations) commit.relation_ids.push_back(r.relation_id);
        commit.gap_refs = bundle->observation.gap_refs;
        commit.already_present = present != 0;
        commit.completeness = bundle->observation.completeness;
        commit.representation = bundle->observation.representation;
        return commit;
      });
}

}  // namespace vorlane::trace
