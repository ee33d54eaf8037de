// Checks of observations, episodes and relations.
#include <set>
#include <string>

#include "terminal_trace_contract/range_rules.h"
#include "terminal_trace_contract/text_rules.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using E = TraceContractError;
using Kind = TerminalRelationKind;

std::unexpected<TraceContractError> fail(TraceContractError error) {
  return std::unexpected(std::move(error));
}

bool is_exact(ObservationCompleteness c) {
  return c == ObservationCompleteness::exact_range || c == ObservationCompleteness::replay_complete;
}

ContractResult validate_gap_refs(const TerminalObservation& observation, const GapLedger& ledger) {
  const auto& refs = observation.gap_refs;
  if (refs.size() > kListItemLimit) return fail(E::TooManyItems{"gap_refs", kListItemLimit});
  const std::set<std::string_view> declared(refs.begin(), refs.end());
  if (declared.size() != refs.size()) return fail(E::Duplicate{"gap_refs"});
  for (const std::string& ref : refs) {
    if (auto r = check_contract_ref("gap_ref", ref, "gap://"); !r) return r;
  }
  std::set<std::string_view> crossing;
  for (const TraceGap& gap : ledger.gaps) {
    if (ranges_overlap(gap.range, observation.range)) crossing.insert(gap.gap_id);
  }
  if (declared != crossing) return fail(E::GapReferenceMismatch{});
  return {};
}

bool crosses_any_gap(const SequenceRange& range, const GapLedger& ledger) {
  for (const TraceGap& gap : ledger.gaps) {
    if (ranges_overlap(gap.range, range)) return true;
  }
  return false;
}

ContractResult validate_replay_complete(const TerminalObservation& observation, const TraceManifest& manifest,
                                        const TraceSeal* seal) {
  if (seal == nullptr || seal->completeness != SealCompleteness::complete) {
    return fail(E::Inconsistent{"observation.completeness", "replay-complete-requires-complete-trace-seal"});
  }
  if (auto r = check_range_within("observation.range", observation.range, seal->sealed_horizon); !r) return r;
  if (observation.representation != ObservationRepresentation::replay_bundle) {
    return fail(E::Inconsistent{"observation.representation", "replay-complete-requires-replay-bundle"});
  }
  if (manifest.capture_class != CaptureClass::owned_replay ||
      !is_complete_capability_vector(manifest.capabilities)) {
    return fail(
        E::Inconsistent{"observation.completeness", "replay-complete-requires-owned-replay-capabilities"});
  }
  const auto* kept = std::get_if<PayloadDescriptor::Retained>(&observation.payload.value);
  if (kept == nullptr || kept->representation != PayloadRepresentation::exact ||
      manifest.retention_policy.replay != ReplayPolicy::scoped_grant) {
    return fail(E::Inconsistent{"observation.payload", "replay-complete-requires-exact-scoped-payload"});
  }
  return {};
}

}  // namespace

ContractResult validate_observation_delivery(const ObservationDelivery& delivery) {
  if (const auto* other = std::get_if<ObservationDelivery::Other>(&delivery.value)) {
    return require_text_field("observation.delivery.code", other->code, kCodeByteLimit);
  }
  return {};
}

ContractResult validate_terminal_observation(const TerminalObservation& o, const TraceManifest& manifest,
                                             const GapLedger& ledger, const TraceSeal* seal) {
  if (o.schema_version != kTraceSchemaVersion) return fail(E::UnsupportedSchemaVersion{o.schema_version});
  if (auto r = validate_trace_manifest(manifest); !r) return r;
  if (auto r = validate_gap_ledger(ledger, manifest); !r) return r;
  if (auto r = check_contract_ref("observation_id", o.observation_id, "observation://"); !r) return r;
  if (o.trace_id != manifest.trace_id) {
    return fail(E::Inconsistent{"observation.trace_id", "manifest-trace-mismatch"});
  }
  if (o.observed_at_ms == 0) return fail(E::Zero{"observed_at_ms"});
  if (auto r = validate_principal_evidence(o.observer); !r) return r;
  if (auto r = check_proper_range("observation.range", o.range); !r) return r;
  if (auto r = check_range_within("observation.range", o.range, manifest.history_horizon); !r) return r;
  if (auto r = check_range_within("gap_ledger.coverage", o.range, ledger.coverage); !r) return r;
  if (auto r = validate_observation_delivery(o.delivery); !r) return r;
  if (o.episode_refs.size() > kListItemLimit) return fail(E::TooManyItems{"episode_refs", kListItemLimit});
  for (const EpisodeRef& episode : o.episode_refs) {
    if (auto r = validate_episode_ref(episode, manifest); !r) return r;
    if (!ranges_overlap(episode.range, o.range)) {
      return fail(E::Inconsistent{"episode_refs", "episode-does-not-intersect-observation"});
    }
  }
  if (auto r = validate_gap_refs(o, ledger); !r) return r;
  const bool summary = o.representation == ObservationRepresentation::summary;
  const bool summary_only = o.completeness == ObservationCompleteness::summary_only;
  if (summary && !summary_only) {
    return fail(E::Inconsistent{"observation.completeness", "summary-representation-requires-summary-only"});
  }
  if (summary_only && !summary) {
    return fail(
        E::Inconsistent{"observation.representation", "summary-only-requires-summary-representation"});
  }
  if (is_exact(o.completeness)) {
    if (ledger.completeness != LedgerCompleteness::authoritative) {
      return fail(
          E::Inconsistent{"gap_ledger.completeness", "exact-observation-requires-authoritative-gap-ledger"});
    }
    if (crosses_any_gap(o.range, ledger)) {
      return fail(E::Inconsistent{"observation.completeness", "exact-observation-cannot-cross-gap"});
    }
  }
  if (auto r = validate_payload_descriptor(o.payload, manifest, o.observed_at_ms, nullptr); !r) return r;
  if (const auto* kept = std::get_if<PayloadDescriptor::Retained>(&o.payload.value)) {
    if (const auto* scope = std::get_if<PayloadScope::Episode>(&kept->authorization.scope.value)) {
      bool linked = false;
      for (const EpisodeRef& episode : o.episode_refs) linked = linked || episode == scope->episode;
      if (!linked) {
        return fail(
            E::Inconsistent{"payload_authorization.scope", "episode-grant-not-linked-to-observation"});
      }
    }
  }
  if (o.completeness == ObservationCompleteness::replay_complete)
    return validate_replay_complete(o, manifest, seal);
  return {};
}

ContractResult validate_terminal_episode(const TerminalEpisode& e, const TraceManifest& manifest) {
  if (e.schema_version != kTraceSchemaVersion) return fail(E::UnsupportedSchemaVersion{e.schema_version});
  if (auto r = validate_trace_manifest(manifest); !r) return r;
  if (auto r = validate_episode_ref(e.episode, manifest); !r) return r;
  if (e.opened_at_ms == 0) return fail(E::Zero{"episode.opened_at_ms"});
  if (e.closed_at_ms && *e.closed_at_ms < e.opened_at_ms) {
    return fail(E::Inconsistent{"episode.closed_at_ms", "precedes-opened-at"});
  }
  if (e.controlled_by.size() > kListItemLimit) return fail(E::TooManyItems{"controlled_by", kListItemLimit});
  if (e.observed_by.size() > kListItemLimit) return fail(E::TooManyItems{"observed_by", kListItemLimit});
  if (e.action_ids.size() > kListItemLimit) return fail(E::TooManyItems{"action_ids", kListItemLimit});
  if (e.observation_ids.size() > kListItemLimit)
    return fail(E::TooManyItems{"observation_ids", kListItemLimit});
  for (const PrincipalEvidence& p : e.controlled_by) {
    if (auto r = validate_principal_evidence(p); !r) return r;
  }
  for (const PrincipalEvidence& p : e.observed_by) {
    if (auto r = validate_principal_evidence(p); !r) return r;
  }
  if (auto r = check_contract_ref_list("action_ids", e.action_ids, "action://"); !r) return r;
  if (auto r = check_contract_ref_list("observation_ids", e.observation_ids, "observation://"); !r) return r;
  if (e.action_ids.empty() && e.observation_ids.empty()) {
    return fail(E::Inconsistent{"episode", "requires-action-or-observation"});
  }
  return {};
}

ContractResult validate_terminal_relation(const TerminalRelation& rel, const TraceManifest& manifest) {
  if (rel.schema_version != kTraceSchemaVersion) return fail(E::UnsupportedSchemaVersion{rel.schema_version});
  if (auto r = validate_trace_manifest(manifest); !r) return r;
  if (auto r = check_contract_ref("relation_id", rel.relation_id, "relation://"); !r) return r;
  if (rel.trace_id != manifest.trace_id) {
    return fail(E::Inconsistent{"relation.trace_id", "manifest-trace-mismatch"});
  }
  if (!same_terminal(rel.terminal, manifest.terminal)) {
    return fail(E::Inconsistent{"relation.terminal", "manifest-terminal-mismatch"});
  }
  if (rel.occurred_at_ms == 0) return fail(E::Zero{"relation.occurred_at_ms"});
  if (auto r = validate_principal_evidence(rel.subject); !r) return r;
  const Kind& kind = rel.relation;
  if (const auto* controlled = std::get_if<Kind::Controlled>(&kind.value)) {
    return check_contract_ref("relation.action_id", controlled->action_id, "action://");
  }
  if (const auto* observed = std::get_if<Kind::Observed>(&kind.value)) {
    return validate_episode_ref(observed->episode, manifest);
  }
  if (const auto* derived = std::get_if<Kind::DerivedFrom>(&kind.value)) {
    if (auto r = validate_episode_ref(derived->episode, manifest); !r) return r;
    if (derived->observation_ids.empty()) return fail(E::Empty{"relation.observation_ids"});
    if (derived->observation_ids.size() > kListItemLimit) {
      return fail(E::TooManyItems{"relation.observation_ids", kListItemLimit});
    }
    return check_contract_ref_list("relation.observation_ids", derived->observation_ids, "observation://");
  }
  if (const auto* resolved = std::get_if<Kind::ResolvedTo>(&kind.value)) {
    if (auto r = require_text_field("relation.source_ref", resolved->source_ref, kReferenceByteLimit); !r)
      return r;
    return require_text_field("relation.target_ref", resolved->target_ref, kReferenceByteLimit);
  }
  return {};
}

}  // namespace vorlane::trace
