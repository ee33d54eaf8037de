// Observation bundles: request check, fact ids, building and link check.
#include <set>
#include <utility>

#include "terminal_trace_contract/hashing.h"
#include "terminal_trace_contract/observation_bundle.h"
#include "terminal_trace_contract/range_rules.h"
#include "terminal_trace_contract/text_rules.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using E = TraceContractError;
using Kind = TerminalRelationKind;
using Request = TerminalObservationFactBundleRequest;

constexpr std::array<std::string_view, 9> kResolutionSchemes = {
    "action://", "delivery-request://", "episode://",  "evidence://", "observation://",
    "run://",    "session://",          "terminal://", "trace://"};

constexpr std::string_view kObservationIdPrefix = "observation://terminal-delivery/";
constexpr std::string_view kEpisodeIdPrefix = "episode://terminal-delivery/";
constexpr std::string_view kRelationIdPrefix = "relation://terminal-delivery/";

constexpr std::string_view kObservedKind = "observed";
constexpr std::string_view kDerivedFromKind = "derived_from";
constexpr std::string_view kResolvedToKind = "resolved_to";

std::unexpected<TraceContractError> fail(TraceContractError error) {
  return std::unexpected(std::move(error));
}

ObservationCompleteness settle_completeness(const Request& request, bool crosses_gap,
                                            const GapLedger& ledger) {
  using C = ObservationCompleteness;
  if (request.representation == ObservationRepresentation::summary) return C::summary_only;
  const C proposed = request.proposed_completeness;
  if (proposed == C::replay_complete) return C::partial;
  if (proposed != C::exact_range) return proposed;
  const bool interrupted = request.discontinuity.has_value() || crosses_gap;
  if (interrupted || ledger.completeness != LedgerCompleteness::authoritative) return C::partial;
  return C::exact_range;
}

const PrincipalEvidence& actor_of(const Request& request) {
  return request.on_behalf_of ? *request.on_behalf_of : request.requested_by;
}

}  // namespace

ContractResult validate_observation_discontinuity(const ObservationDiscontinuity& d) {
  if (auto r = require_text_field("observation.discontinuity.code", d.code, kCodeByteLimit); !r) return r;
  if (d.first_unavailable_event_range) {
    if (auto r =
            check_proper_range("observation.discontinuity.event_range", *d.first_unavailable_event_range);
        !r) {
      return r;
    }
  }
  if (d.first_unavailable_source_range) {
    return check_proper_range("observation.discontinuity.source_range", *d.first_unavailable_source_range);
  }
  return {};
}

ContractResult check_resolution_reference(std::string_view field, std::string_view value) {
  if (auto r = require_text_field(field, value, kReferenceByteLimit); !r) return r;
  for (std::string_view scheme : kResolutionSchemes) {
    if (value.starts_with(scheme) && value.size() > scheme.size()) return {};
  }
  return fail(E::Inconsistent{field, "noncanonical-resolution-reference"});
}

ContractResult validate_resolution_target(const ObservationResolutionTarget& target) {
  if (auto r = check_resolution_reference("observation.resolution.source_ref", target.source_ref); !r)
    return r;
  return check_resolution_reference("observation.resolution.target_ref", target.target_ref);
}

ContractResult validate_observation_bundle_request(const Request& q) {
  if (q.schema_version != kTraceSchemaVersion) return fail(E::UnsupportedSchemaVersion{q.schema_version});
  if (auto r = check_contract_ref("observation.delivery_request_ref", q.delivery_request_ref,
                                  "delivery-request://");
      !r) {
    return r;
  }
  if (auto r = check_contract_ref("observation.trace_id", q.trace_id, "trace://"); !r) return r;
  if (auto r = validate_principal_evidence(q.requested_by); !r) return r;
  if (q.on_behalf_of) {
    if (auto r = validate_principal_evidence(*q.on_behalf_of); !r) return r;
  }
  if (auto r = check_proper_range("observation.event_range", q.event_range); !r) return r;
  if (q.source_range) {
    if (auto r = check_proper_range("observation.source_range", *q.source_range); !r) return r;
  }
  if (q.opened_at_ms == 0) return fail(E::Zero{"observation.opened_at_ms"});
  if (q.observed_at_ms == 0) return fail(E::Zero{"observation.observed_at_ms"});
  if (q.observed_at_ms < q.opened_at_ms) {
    return fail(E::Inconsistent{"observation.observed_at_ms", "precedes-opened-at"});
  }
  if (auto r =
          check_contract_ref("observation.observer_attachment_ref", q.observer_attachment_ref, "observer://");
      !r) {
    return r;
  }
  if (q.discontinuity) {
    if (auto r = validate_observation_discontinuity(*q.discontinuity); !r) return r;
  }
  // The derived ids come from the client and are hashed into a relation id; they are bounded like
  // every other list before anything is done with them.
  if (q.derived_observation_ids.size() > kListItemLimit) {
    return fail(E::TooManyItems{"observation.derived_observation_ids", kListItemLimit});
  }
  if (auto r = check_contract_ref_list("observation.derived_observation_ids", q.derived_observation_ids,
                                       "observation://");
      !r) {
    return r;
  }
  if (q.resolution_targets.size() > kListItemLimit) {
    return fail(E::TooManyItems{"observation.resolution_targets", kListItemLimit});
  }
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const ObservationResolutionTarget& target : q.resolution_targets) {
    if (auto r = validate_resolution_target(target); !r) return r;
    if (!pairs.emplace(target.source_ref, target.target_ref).second) {
      return fail(E::Duplicate{"observation.resolution_targets"});
    }
  }
  return {};
}

std::string delivery_code_text(const ObservationDelivery& delivery) {
  using D = ObservationDelivery;
  if (const auto* other = std::get_if<D::Other>(&delivery.value)) return "other:" + other->code;
  if (std::holds_alternative<D::ExpectScreen>(delivery.value)) return "expect_screen";
  if (std::holds_alternative<D::Follow>(delivery.value)) return "follow";
  if (std::holds_alternative<D::Snapshot>(delivery.value)) return "snapshot";
  if (std::holds_alternative<D::ToolResult>(delivery.value)) return "tool_result";
  return "manual_view";
}

std::string derive_fact_digest(std::string_view domain_label, std::span<const std::string_view> parts) {
  Sha256 state;
  hash_length_prefixed(state, domain_label);
  for (std::string_view part : parts) hash_length_prefixed(state, part);
  return hex_lower(state.finish());
}

DeliveryFactKey derive_delivery_fact_key(const Request& q) {
  return DeliveryFactKey{{
      u32_be_bytes(q.schema_version),
      q.trace_id,
      u64_be_bytes(q.event_range.start_inclusive),
      u64_be_bytes(q.event_range.end_exclusive),
      std::string(enum_name(q.representation)),
      delivery_code_text(q.delivery),
      actor_of(q).evidence_ref,
      q.delivery_request_ref,
  }};
}

std::string derive_delivery_fact_id(const DeliveryFactKey& key, std::string_view domain_label) {
  std::array<std::string_view, 8> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = key.parts[i];
  return derive_fact_digest(domain_label, parts);
}

std::string derive_relation_id(const DeliveryFactKey& key, std::string_view kind_name,
                               std::span<const std::string_view> extra_parts) {
  std::vector<std::string_view> parts(key.parts.begin(), key.parts.end());
  parts.push_back(kind_name);
  parts.insert(parts.end(), extra_parts.begin(), extra_parts.end());
  std::string id(kRelationIdPrefix);
  id.append(kind_name).append("/").append(derive_fact_digest(kRelationFactLabel, parts));
  return id;
}

std::expected<ObservationFactBundle, TraceContractError> build_observation_bundle(
    const Request& q, const TraceManifest& manifest, const GapLedger& ledger) {
  if (auto r = validate_observation_bundle_request(q); !r) return fail(r.error());
  if (auto r = validate_trace_manifest(manifest); !r) return fail(r.error());
  if (auto r = validate_gap_ledger(ledger, manifest); !r) return fail(r.error());
  if (q.trace_id != manifest.trace_id) {
    return fail(E::Inconsistent{"observation.trace_id", "manifest-trace-mismatch"});
  }
  if (auto r = check_range_within("observation.event_range", q.event_range, manifest.history_horizon); !r) {
    return fail(r.error());
  }
  std::vector<std::string> crossing;
  for (const TraceGap& gap : ledger.gaps) {
    if (ranges_overlap(gap.range, q.event_range)) crossing.push_back(gap.gap_id);
  }

  const DeliveryFactKey key = derive_delivery_fact_key(q);
  const std::string observation_id =
      std::string(kObservationIdPrefix) + derive_delivery_fact_id(key, kObservationFactLabel);
  const EpisodeRef episode_ref{
      std::string(kEpisodeIdPrefix) + derive_delivery_fact_id(key, kEpisodeFactLabel), manifest.trace_id,
      q.event_range};

  ObservationFactBundle bundle;
  TerminalObservation& o = bundle.observation;
  o.schema_version = kTraceSchemaVersion;
  o.observation_id = observation_id;
  o.trace_id = manifest.trace_id;
  o.observed_at_ms = q.observed_at_ms;
  o.observer = actor_of(q);
  o.range = q.event_range;
  o.representation = q.representation;
  o.delivery = q.delivery;
  o.completeness = settle_completeness(q, !crossing.empty(), ledger);
  o.payload.value = PayloadDescriptor::Metadata{
      PayloadDigest{PayloadDigest::Omitted{DigestOmissionReason::metadata_only_policy}}, q.returned_byte_len,
      SensitivityDisposition{SensitivityDisposition::Unknown{}}};
  o.episode_refs = {episode_ref};
  o.gap_refs = std::move(crossing);

  std::vector<const PrincipalEvidence*> subjects{&q.requested_by};
  if (q.on_behalf_of && q.on_behalf_of->evidence_ref != q.requested_by.evidence_ref) {
    subjects.push_back(&*q.on_behalf_of);
  }

  TerminalEpisode& e = bundle.episode;
  e.schema_version = kTraceSchemaVersion;
  e.episode = episode_ref;
  e.opened_at_ms = q.opened_at_ms;
  e.closed_at_ms = q.observed_at_ms;
  for (const PrincipalEvidence* subject : subjects) e.observed_by.push_back(*subject);
  e.observation_ids = {observation_id};

  auto relation = [&](std::string id, const PrincipalEvidence& subject, Kind kind) {
    TerminalRelation r;
    r.schema_version = kTraceSchemaVersion;
    r.relation_id = std::move(id);
    r.trace_id = manifest.trace_id;
    r.occurred_at_ms = q.observed_at_ms;
    r.terminal = manifest.terminal;
    r.subject = subject;
    r.relation = std::move(kind);
    bundle.relations.push_back(std::move(r));
  };
  for (const PrincipalEvidence* subject : subjects) {
    const std::string_view extra[] = {subject->evidence_ref};
    relation(derive_relation_id(key, kObservedKind, extra), *subject, Kind{Kind::Observed{episode_ref}});
  }
  if (!q.derived_observation_ids.empty()) {
    const std::vector<std::string_view> extra(q.derived_observation_ids.begin(),
                                              q.derived_observation_ids.end());
    relation(derive_relation_id(key, kDerivedFromKind, extra), actor_of(q),
             Kind{Kind::DerivedFrom{episode_ref, q.derived_observation_ids}});
  }
  for (const ObservationResolutionTarget& target : q.resolution_targets) {
    const std::string_view extra[] = {target.source_ref, target.target_ref};
    relation(derive_relation_id(key, kResolvedToKind, extra), q.requested_by,
             Kind{Kind::ResolvedTo{target.source_ref, target.target_ref}});
  }

  if (auto r = validate_observation_bundle_links(bundle, manifest, ledger); !r) return fail(r.error());
  return bundle;
}

ContractResult validate_observation_bundle_links(const ObservationFactBundle& bundle,
                                                 const TraceManifest& manifest, const GapLedger& ledger) {
  const TerminalObservation& o = bundle.observation;
  const TerminalEpisode& e = bundle.episode;
  if (auto r = validate_terminal_observation(o, manifest, ledger, nullptr); !r) return r;
  if (auto r = validate_terminal_episode(e, manifest); !r) return r;
  const bool linked = o.episode_refs.size() == 1 &&
                      o.episode_refs.front().episode_id == e.episode.episode_id &&
                      e.observation_ids.size() == 1 && e.observation_ids.front() == o.observation_id;
  if (!linked) return fail(E::Inconsistent{"observation_bundle.links", "observation-episode-link-mismatch"});
  std::set<std::string_view> ids;
  for (const TerminalRelation& relation : bundle.relations) {
    if (auto r = validate_terminal_relation(relation, manifest); !r) return r;
    if (!ids.insert(relation.relation_id).second)
      return fail(E::Duplicate{"observation_bundle.relation_ids"});
    const Kind& kind = relation.relation;
    if (std::holds_alternative<Kind::Controlled>(kind.value)) {
      return fail(
          E::Inconsistent{"observation_bundle.relation", "read-delivery-cannot-create-controlled-relation"});
    }
    const EpisodeRef* episode = nullptr;
    if (const auto* observed = std::get_if<Kind::Observed>(&kind.value)) episode = &observed->episode;
    if (const auto* derived = std::get_if<Kind::DerivedFrom>(&kind.value)) episode = &derived->episode;
    if (episode != nullptr && episode->episode_id != e.episode.episode_id) {
      return fail(E::Inconsistent{"observation_bundle.relation.episode", "bundle-episode-mismatch"});
    }
  }
  return {};
}

}  // namespace vorlane::trace
