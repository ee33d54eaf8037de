#include "terminal_trace_contract/observation_bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using testing::Case;
using testing::outcome;
using Request = TerminalObservationFactBundleRequest;
using K = TerminalRelationKind;

// Digests computed with sha256sum over the length-prefixed label and key parts of sample_request():
// u32be(2), "trace://t", u64be(10), u64be(20), "raw_output", "follow", "evidence://agent",
// "delivery-request://d1".
constexpr char kObservationDigest[] = "cdbcec2dbb1076c9d16698d4d5dfedc741cb1f40445b0ee9a174f75100210be0";
constexpr char kEpisodeDigest[] = "4626a91e6696121573f1550d18a70e4806089ce4cc26dee965296246d2f8d026";
// Label "terminal-relation/v1", the key parts, "observed", "evidence://agent".
constexpr char kObservedRelationDigest[] = "d888ab33121c50fe89fd9e9ea31578d277e87262ed3b495fd01e574b8526f308";
// Label "terminal-relation/v1", the key parts, "resolved_to", "session://s", "trace://x".
constexpr char kResolvedRelationDigest[] = "b041c8dbdab250d37cf58199bf71188f75260e74c84b58c741801b2725933ebd";
// Label "terminal-observation/v1", the key parts with the delivery code "other:probe".
constexpr char kOtherDeliveryDigest[] = "cc02f818005ae4ff6b8fc5afe1249e156874bc8eecfa81fa0329118e1355b168";

ObservationFactBundle build_ok(const Request& q, const GapLedger& ledger = testing::sample_ledger()) {
  auto r = build_observation_bundle(q, testing::sample_manifest(), ledger);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ObservationFactBundle{};
}

TEST(FactIdTest, MatchesIndependentDigests) {
  const Request q = testing::sample_request();
  const DeliveryFactKey key = derive_delivery_fact_key(q);
  EXPECT_EQ(key.parts[0], std::string("\0\0\0\2", 4));
  EXPECT_EQ(key.parts[2], std::string("\0\0\0\0\0\0\0\x0a", 8));
  EXPECT_EQ(derive_delivery_fact_id(key, kObservationFactLabel), kObservationDigest);
  EXPECT_EQ(derive_delivery_fact_id(key, kEpisodeFactLabel), kEpisodeDigest);
  const std::string_view extra[] = {"session://s", "trace://x"};
  EXPECT_EQ(derive_relation_id(key, "resolved_to", extra),
            std::string("relation://terminal-delivery/resolved_to/") + kResolvedRelationDigest);

  const ObservationFactBundle bundle = build_ok(q);
  EXPECT_EQ(bundle.observation.observation_id,
            std::string("observation://terminal-delivery/") + kObservationDigest);
  EXPECT_EQ(bundle.episode.episode.episode_id, std::string("episode://terminal-delivery/") + kEpisodeDigest);
  ASSERT_EQ(bundle.relations.size(), 1u);
  EXPECT_EQ(bundle.relations[0].relation_id,
            std::string("relation://terminal-delivery/observed/") + kObservedRelationDigest);

  Request other = q;
  other.delivery.value = ObservationDelivery::Other{"probe"};
  EXPECT_EQ(derive_delivery_fact_key(other).parts[5], "other:probe");
  EXPECT_EQ(derive_delivery_fact_id(derive_delivery_fact_key(other), kObservationFactLabel),
            kOtherDeliveryDigest);
}

TEST(FactIdTest, RelationDigestDiffersFromObservationDigestOfSameKey) {
  const DeliveryFactKey key = derive_delivery_fact_key(testing::sample_request());
  const std::string relation = derive_relation_id(key, "observed", {});
  const std::string observation = derive_delivery_fact_id(key, kObservationFactLabel);
  EXPECT_EQ(relation.substr(0, 38), "relation://terminal-delivery/observed/");
  EXPECT_NE(relation.substr(38), observation);
  // The kind name is hashed too.
  EXPECT_NE(derive_relation_id(key, "observed", {}).substr(38),
            derive_relation_id(key, "resolved_to", {}).substr(41));
}

TEST(FactIdTest, DeliveryCodeTexts) {
  using D = ObservationDelivery;
  EXPECT_EQ(delivery_code_text(D{D::ExpectScreen{}}), "expect_screen");
  EXPECT_EQ(delivery_code_text(D{D::Follow{}}), "follow");
  EXPECT_EQ(delivery_code_text(D{D::Snapshot{}}), "snapshot");
  EXPECT_EQ(delivery_code_text(D{D::ToolResult{}}), "tool_result");
  EXPECT_EQ(delivery_code_text(D{D::ManualView{}}), "manual_view");
  EXPECT_EQ(delivery_code_text(D{D::Other{"x"}}), "other:x");
}

TEST(FactIdTest, EveryKeyPartChangesTheIds) {
  const Request base = testing::sample_request();
  const ObservationFactBundle a = build_ok(base);
  EXPECT_EQ(build_ok(base), a);  // a repeated delivery yields the same facts, ids included

  const std::vector<std::function<void(Request&)>> changes = {
      [](auto& q) { q.delivery_request_ref = "delivery-request://d2"; },
      [](auto& q) {
        q.event_range = {10, 21};
      },
      [](auto& q) {
        q.event_range = {11, 20};
      },
      [](auto& q) { q.representation = ObservationRepresentation::screen_snapshot; },
      [](auto& q) { q.delivery.value = ObservationDelivery::Snapshot{}; },
      [](auto& q) { q.on_behalf_of = testing::exact_human(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Request q = base;
    changes[i](q);
    const ObservationFactBundle b = build_ok(q);
    EXPECT_NE(b.observation.observation_id, a.observation.observation_id) << i;
    EXPECT_NE(b.episode.episode.episode_id, a.episode.episode.episode_id) << i;
    EXPECT_NE(b.relations[0].relation_id, a.relations[0].relation_id) << i;
  }
  // Fields outside the key leave the ids alone.
  Request q = base;
  q.returned_byte_len = 1;
  q.observed_at_ms = 4000;
  EXPECT_EQ(build_ok(q).observation.observation_id, a.observation.observation_id);
}

TEST(BuildObservationBundleTest, ShapeOfTheFacts) {
  Request q = testing::sample_request();
  q.derived_observation_ids = {"observation://earlier-2", "observation://earlier-1"};
  q.resolution_targets = {{"session://s", "trace://x"}, {"run://r", "episode://e"}};
  const ObservationFactBundle b = build_ok(q);
  const TraceManifest manifest = testing::sample_manifest();

  const EpisodeRef episode_ref{b.episode.episode.episode_id, "trace://t", {10, 20}};
  const TerminalObservation& o = b.observation;
  EXPECT_EQ(o.trace_id, "trace://t");
  EXPECT_EQ(o.observed_at_ms, 3000u);
  EXPECT_EQ(o.observer, testing::high_agent());
  EXPECT_EQ(o.range, (SequenceRange{10, 20}));
  EXPECT_EQ(o.completeness, ObservationCompleteness::exact_range);
  EXPECT_EQ(o.payload,
            (PayloadDescriptor{PayloadDescriptor::Metadata{
                testing::omitted_digest(), 512, SensitivityDisposition{SensitivityDisposition::Unknown{}}}}));
  EXPECT_EQ(o.episode_refs, std::vector<EpisodeRef>{episode_ref});
  EXPECT_TRUE(o.gap_refs.empty());

  const TerminalEpisode& e = b.episode;
  EXPECT_EQ(e.opened_at_ms, 2500u);
  EXPECT_EQ(e.closed_at_ms, 3000u);
  EXPECT_TRUE(e.controlled_by.empty());
  EXPECT_EQ(e.observed_by, std::vector<PrincipalEvidence>{testing::high_agent()});
  EXPECT_TRUE(e.action_ids.empty());
  EXPECT_EQ(e.observation_ids, std::vector<std::string>{o.observation_id});

  ASSERT_EQ(b.relations.size(), 4u);
  for (const auto& r : b.relations) {
    EXPECT_EQ(r.terminal, manifest.terminal);
    EXPECT_EQ(r.occurred_at_ms, 3000u);
    EXPECT_EQ(r.subject, testing::high_agent());
  }
  EXPECT_EQ(b.relations[0].relation, (K{K::Observed{episode_ref}}));
  EXPECT_EQ(b.relations[1].relation, (K{K::DerivedFrom{episode_ref, q.derived_observation_ids}}));
  EXPECT_TRUE(b.relations[1].relation_id.starts_with("relation://terminal-delivery/derived_from/"));
  EXPECT_EQ(b.relations[2].relation, (K{K::ResolvedTo{"session://s", "trace://x"}}));
  EXPECT_EQ(b.relations[2].relation_id,
            std::string("relation://terminal-delivery/resolved_to/") + kResolvedRelationDigest);
  EXPECT_EQ(b.relations[3].relation, (K{K::ResolvedTo{"run://r", "episode://e"}}));

  // The derived ids enter their relation's id in request order.
  Request reordered = q;
  std::swap(reordered.derived_observation_ids[0], reordered.derived_observation_ids[1]);
  EXPECT_NE(build_ok(reordered).relations[1].relation_id, b.relations[1].relation_id);
}

TEST(BuildObservationBundleTest, Subjects) {
  Request q = testing::sample_request();
  q.on_behalf_of = testing::exact_human("evidence://agent");  // same evidence as the requester
  ObservationFactBundle same = build_ok(q);
  EXPECT_EQ(same.relations.size(), 1u);
  EXPECT_EQ(same.observation.observer, *q.on_behalf_of);
  EXPECT_EQ(same.episode.observed_by.size(), 1u);

  q.on_behalf_of = testing::exact_human("evidence://alice");
  q.derived_observation_ids = {"observation://before"};
  ObservationFactBundle two = build_ok(q);
  ASSERT_EQ(two.relations.size(), 3u);
  EXPECT_EQ(two.observation.observer, *q.on_behalf_of);
  EXPECT_EQ(two.episode.observed_by, (std::vector<PrincipalEvidence>{q.requested_by, *q.on_behalf_of}));
  EXPECT_EQ(two.relations[0].subject, q.requested_by);
  EXPECT_EQ(two.relations[1].subject, *q.on_behalf_of);
  EXPECT_NE(two.relations[0].relation_id, two.relations[1].relation_id);
  EXPECT_EQ(two.relations[2].subject, *q.on_behalf_of);  // derived_from is the actor's
}

TEST(BuildObservationBundleTest, Completeness) {
  using C = ObservationCompleteness;
  using R = ObservationRepresentation;
  struct Row {
    const char* name;
    R representation;
    C proposed;
    bool discontinuity;
    bool crossing_gap;
    LedgerCompleteness ledger;
    std::string expected;  // a completeness name or an error text
  } rows[] = {
      {"summary always summary only", R::summary, C::exact_range, false, false,
       LedgerCompleteness::authoritative, "summary_only"},
      {"summary under a gap", R::summary, C::partial, true, true, LedgerCompleteness::best_effort,
       "summary_only"},
      {"exact, authoritative", R::raw_output, C::exact_range, false, false, LedgerCompleteness::authoritative,
       "exact_range"},
      {"exact, best effort", R::raw_output, C::exact_range, false, false, LedgerCompleteness::best_effort,
       "partial"},
      {"exact, discontinuity", R::raw_output, C::exact_range, true, false, LedgerCompleteness::authoritative,
       "partial"},
      {"exact, crossing gap", R::raw_output, C::exact_range, false, true, LedgerCompleteness::authoritative,
       "partial"},
      {"replay complete", R::replay_bundle, C::replay_complete, false, false,
       LedgerCompleteness::authoritative, "partial"},
      {"replay complete, gap", R::replay_bundle, C::replay_complete, false, true,
       LedgerCompleteness::authoritative, "partial"},
      {"sampled kept", R::screen_snapshot, C::sampled, true, true, LedgerCompleteness::authoritative,
       "sampled"},
      {"partial kept", R::raw_output, C::partial, false, false, LedgerCompleteness::authoritative, "partial"},
      {"summary only without summary", R::raw_output, C::summary_only, false, false,
       LedgerCompleteness::authoritative,
       "observation.representation is inconsistent: summary-only-requires-summary-representation"},
  };
  for (const auto& row : rows) {
    Request q = testing::sample_request();
    q.representation = row.representation;
    q.proposed_completeness = row.proposed;
    if (row.discontinuity)
      q.discontinuity = ObservationDiscontinuity{"observer-lagged", std::nullopt, std::nullopt};
    GapLedger ledger = testing::sample_ledger();
    ledger.completeness = row.ledger;
    if (row.crossing_gap) ledger.gaps = {testing::sample_gap("gap://g", 15, 25)};
    auto r = build_observation_bundle(q, testing::sample_manifest(), ledger);
    const std::string got = r ? std::string(enum_name(r->observation.completeness)) : r.error().message();
    EXPECT_EQ(got, row.expected) << row.name;
    if (r) {
      EXPECT_EQ(r->observation.gap_refs.size(), row.crossing_gap ? 1u : 0u) << row.name;
    }
  }
}

TEST(BuildObservationBundleTest, GapRefsAreTheCrossingGapsInLedgerOrder) {
  GapLedger ledger = testing::sample_ledger();
  ledger.gaps = {testing::sample_gap("gap://late", 18, 30), testing::sample_gap("gap://before", 2, 10),
                 testing::sample_gap("gap://early", 5, 11)};
  Request q = testing::sample_request();
  q.proposed_completeness = ObservationCompleteness::partial;
  // [5, 11) overlaps [2, 10): the ledger itself is refused.
  EXPECT_EQ(outcome(build_observation_bundle(q, testing::sample_manifest(), ledger)),
            "gap_ledger.gaps is inconsistent: overlapping-gap-ranges");
  ledger.gaps[1].range = {2, 5};
  EXPECT_EQ(build_ok(q, ledger).observation.gap_refs,
            (std::vector<std::string>{"gap://late", "gap://early"}));
}

TEST(BuildObservationBundleTest, Errors) {
  struct Setup {
    Request request = testing::sample_request();
    TraceManifest manifest = testing::sample_manifest();
    GapLedger ledger = testing::sample_ledger();
  };
  const Case<Setup> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"request first",
       [](auto& s) {
         s.request.observer_attachment_ref = "";
         s.manifest.attached_at_ms = 0;
       },
       "observation.observer_attachment_ref must not be empty"},
      {"manifest before ledger",
       [](auto& s) {
         s.manifest.attached_at_ms = 0;
         s.ledger.ledger_ref = "";
       },
       "attached_at_ms must be nonzero"},
      {"ledger", [](auto& s) { s.ledger.ledger_ref = ""; }, "gap_ledger.ledger_ref must not be empty"},
      {"other trace", [](auto& s) { s.request.trace_id = "trace://u"; },
       "observation.trace_id is inconsistent: manifest-trace-mismatch"},
      {"beyond the horizon",
       [](auto& s) {
         s.request.event_range = {90, 101};
       },
       "observation.event_range is outside the trace horizon"},
      {"blank other code caught by the observation check",
       [](auto& s) { s.request.delivery.value = ObservationDelivery::Other{""}; },
       "observation.delivery.code must not be empty"},
      {"event range beyond the ledger",
       [](auto& s) {
         s.ledger.coverage = {0, 15};
       },
       "gap_ledger.coverage is outside the trace horizon"},
  };
  for (const auto& c : cases) {
    Setup s;
    c.change(s);
    EXPECT_EQ(outcome(build_observation_bundle(s.request, s.manifest, s.ledger)), c.expected) << c.name;
  }
}

TEST(ObservationBundleRequestTest, Cases) {
  const std::vector<std::string> ids_1024 = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 1024; ++i) v.push_back("observation://o" + std::to_string(i));
    return v;
  }();
  const std::string noncanonical = "is inconsistent: noncanonical-resolution-reference";
  const Case<Request> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"schema", [](auto& q) { q.schema_version = 1; },
       "unsupported terminal-trace schema version 1; expected 2"},
      {"delivery request", [](auto& q) { q.delivery_request_ref = "delivery://d"; },
       "observation.delivery_request_ref must begin with delivery-request://"},
      {"trace", [](auto& q) { q.trace_id = "trace://"; }, "observation.trace_id must begin with trace://"},
      {"requester", [](auto& q) { q.requested_by.evidence_ref = ""; }, "evidence_ref must not be empty"},
      {"on behalf of",
       [](auto& q) {
         q.on_behalf_of = testing::exact_human();
         q.on_behalf_of->authentication = PrincipalAuthentication::unknown;
       },
       "confidence is inconsistent: exact-requires-authentication"},
      {"event range empty",
       [](auto& q) {
         q.event_range = {10, 10};
       },
       "observation.event_range is inverted or empty"},
      {"source range",
       [](auto& q) {
         q.source_range = SequenceRange{5, 4};
       },
       "observation.source_range is inverted or empty"},
      {"opened at zero", [](auto& q) { q.opened_at_ms = 0; }, "observation.opened_at_ms must be nonzero"},
      {"observed at zero", [](auto& q) { q.observed_at_ms = 0; },
       "observation.observed_at_ms must be nonzero"},
      {"observed before opened", [](auto& q) { q.observed_at_ms = 2499; },
       "observation.observed_at_ms is inconsistent: precedes-opened-at"},
      {"observer", [](auto& q) { q.observer_attachment_ref = "observer:x"; },
       "observation.observer_attachment_ref must begin with observer://"},
      {"discontinuity code",
       [](auto& q) {
         q.discontinuity = ObservationDiscontinuity{" ", {}, {}};
       },
       "observation.discontinuity.code must not be empty"},
      {"discontinuity event range",
       [](auto& q) {
         q.discontinuity = ObservationDiscontinuity{"lag", SequenceRange{3, 3}, SequenceRange{4, 3}};
       },
       "observation.discontinuity.event_range is inverted or empty"},
      {"discontinuity source range",
       [](auto& q) {
         q.discontinuity = ObservationDiscontinuity{"lag", SequenceRange{3, 4}, SequenceRange{4, 3}};
       },
       "observation.discontinuity.source_range is inverted or empty"},
      {"derived id scheme", [](auto& q) { q.derived_observation_ids = {"episode://e"}; },
       "observation.derived_observation_ids must begin with observation://"},
      {"derived id twice",
       [](auto& q) {
         q.derived_observation_ids = {"observation://a", "observation://a"};
       },
       "observation.derived_observation_ids contains a duplicate"},
      {"1024 derived ids", [&](auto& q) { q.derived_observation_ids = ids_1024; }, "ok"},
      {"1025 derived ids",
       [&](auto& q) {
         q.derived_observation_ids = ids_1024;
         q.derived_observation_ids.push_back("observation://o1024");
       },
       "observation.derived_observation_ids exceeds its 1024-item limit"},
      {"1025 targets before any is examined",
       [](auto& q) {
         q.resolution_targets.assign(1025, ObservationResolutionTarget{"gap://x", ""});
       },
       "observation.resolution_targets exceeds its 1024-item limit"},
      {"session source",
       [](auto& q) {
         q.resolution_targets = {{"session://s", "terminal://t"}};
       },
       "ok"},
      {"gap source",
       [&](auto& q) {
         q.resolution_targets = {{"gap://g", "terminal://t"}};
       },
       "observation.resolution.source_ref " + noncanonical},
      {"bare scheme target",
       [&](auto& q) {
         q.resolution_targets = {{"run://r", "session://"}};
       },
       "observation.resolution.target_ref " + noncanonical},
      {"blank source",
       [](auto& q) {
         q.resolution_targets = {{"\u3000", "trace://t"}};
       },
       "observation.resolution.source_ref must not be empty"},
      {"long target",
       [](auto& q) {
         q.resolution_targets = {{"run://r", "trace://" + std::string(2041, 't')}};
       },
       "observation.resolution.target_ref exceeds its 2048-byte limit"},
      {"equal targets",
       [](auto& q) {
         q.resolution_targets = {{"run://r", "trace://t"}, {"run://r", "trace://t"}};
       },
       "observation.resolution_targets contains a duplicate"},
      {"same source, other target",
       [](auto& q) {
         q.resolution_targets = {{"run://r", "trace://t"}, {"run://r", "trace://u"}};
       },
       "ok"},
      {"derived ids before targets",
       [](auto& q) {
         q.derived_observation_ids = {"x"};
         q.resolution_targets = {{"gap://g", "x"}};
       },
       "observation.derived_observation_ids must begin with observation://"},
  };
  for (const auto& c : cases) {
    Request q = testing::sample_request();
    c.change(q);
    EXPECT_EQ(outcome(validate_observation_bundle_request(q)), c.expected) << c.name;
  }
}

TEST(ObservationBundleLinksTest, Cases) {
  const TraceManifest manifest = testing::sample_manifest();
  const GapLedger ledger = testing::sample_ledger();
  const ObservationFactBundle valid = build_ok(testing::sample_request());
  const TerminalRelation observed = valid.relations[0];
  const Case<ObservationFactBundle> cases[] = {
      {"built bundle", [](auto&) {}, "ok"},
      {"observation first",
       [](auto& b) {
         b.observation.observed_at_ms = 0;
         b.episode.opened_at_ms = 0;
       },
       "observed_at_ms must be nonzero"},
      {"episode", [](auto& b) { b.episode.opened_at_ms = 0; }, "episode.opened_at_ms must be nonzero"},
      {"no episode ref", [](auto& b) { b.observation.episode_refs.clear(); },
       "observation_bundle.links is inconsistent: observation-episode-link-mismatch"},
      {"two episode refs",
       [](auto& b) { b.observation.episode_refs.push_back(b.observation.episode_refs[0]); },
       "observation_bundle.links is inconsistent: observation-episode-link-mismatch"},
      {"episode lists another observation",
       [](auto& b) { b.episode.observation_ids = {"observation://other"}; },
       "observation_bundle.links is inconsistent: observation-episode-link-mismatch"},
      {"valid controlled relation",
       [&](auto& b) {
         TerminalRelation r = observed;
         r.relation_id = "relation://c";
         r.relation.value = K::Controlled{"action://a1"};
         b.relations.push_back(r);
       },
       "observation_bundle.relation is inconsistent: read-delivery-cannot-create-controlled-relation"},
      {"two relations with one id", [&](auto& b) { b.relations.push_back(observed); },
       "observation_bundle.relation_ids contains a duplicate"},
      {"relation checked first",
       [&](auto& b) {
         TerminalRelation r = observed;
         r.occurred_at_ms = 0;
         b.relations.push_back(r);
       },
       "relation.occurred_at_ms must be nonzero"},
      {"observed relation of another episode",
       [&](auto& b) {
         TerminalRelation r = observed;
         r.relation_id = "relation://o2";
         r.relation.value = K::Observed{testing::sample_episode_ref()};
         b.relations.push_back(r);
       },
       "observation_bundle.relation.episode is inconsistent: bundle-episode-mismatch"},
      {"spawned and resolved need nothing more",
       [&](auto& b) {
         TerminalRelation r = observed;
         r.relation_id = "relation://s";
         r.relation.value = K::Spawned{};
         b.relations.push_back(r);
         r.relation_id = "relation://x";
         r.relation.value = K::ResolvedTo{"a", "b"};
         b.relations.push_back(r);
       },
       "ok"},
  };
  for (const auto& c : cases) {
    ObservationFactBundle b = valid;
    c.change(b);
    EXPECT_EQ(outcome(validate_observation_bundle_links(b, manifest, ledger)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorlane::trace
