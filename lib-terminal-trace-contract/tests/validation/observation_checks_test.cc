#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using testing::Case;
using testing::outcome;
using testing::sample_gap;
using C = ObservationCompleteness;
using R = ObservationRepresentation;

struct ObservationSetup {
  TerminalObservation observation = testing::sample_observation();
  TraceManifest manifest = testing::sample_manifest();
  GapLedger ledger = testing::sample_ledger();
  std::optional<TraceSeal> seal;

  // Everything a replay_complete observation needs, on top of which each case breaks one thing.
  void replayable() {
    manifest.capture_class = CaptureClass::owned_replay;
    manifest.capabilities = testing::strongest_capabilities();
    observation.completeness = C::replay_complete;
    observation.representation = R::replay_bundle;
    observation.payload = PayloadDescriptor{testing::retained_exact()};
    seal = testing::sample_seal();
  }
};

TEST(TerminalObservationTest, Cases) {
  const std::string replay_seal =
      "observation.completeness is inconsistent: replay-complete-requires-complete-trace-seal";
  const Case<ObservationSetup> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"schema", [](auto& s) { s.observation.schema_version = 0; },
       "unsupported terminal-trace schema version 0; expected 2"},
      {"manifest", [](auto& s) { s.manifest.sequence_domain = ""; }, "sequence_domain must not be empty"},
      {"ledger", [](auto& s) { s.ledger.ledger_ref = ""; }, "gap_ledger.ledger_ref must not be empty"},
      {"id", [](auto& s) { s.observation.observation_id = "obs://o"; },
       "observation_id must begin with observation://"},
      {"trace", [](auto& s) { s.observation.trace_id = "trace://u"; },
       "observation.trace_id is inconsistent: manifest-trace-mismatch"},
      {"observed at zero", [](auto& s) { s.observation.observed_at_ms = 0; },
       "observed_at_ms must be nonzero"},
      {"observer", [](auto& s) { s.observation.observer.evidence_ref = ""; },
       "evidence_ref must not be empty"},
      {"empty range",
       [](auto& s) {
         s.observation.range = {10, 10};
       },
       "observation.range is inverted or empty"},
      {"beyond horizon",
       [](auto& s) {
         s.observation.range = {90, 101};
       },
       "observation.range is outside the trace horizon"},
      {"beyond coverage",
       [](auto& s) {
         s.ledger.coverage = {0, 15};
       },
       "gap_ledger.coverage is outside the trace horizon"},
      {"delivery code", [](auto& s) { s.observation.delivery.value = ObservationDelivery::Other{""}; },
       "observation.delivery.code must not be empty"},
      {"too many episodes",
       [](auto& s) { s.observation.episode_refs.assign(1025, testing::sample_episode_ref()); },
       "episode_refs exceeds its 1024-item limit"},
      {"episode",
       [](auto& s) {
         s.observation.episode_refs = {EpisodeRef{"episode://e", "trace://u", {10, 20}}};
       },
       "episode.trace_id is inconsistent: manifest-trace-mismatch"},
      {"episode elsewhere",
       [](auto& s) {
         s.observation.episode_refs = {EpisodeRef{"episode://e", "trace://t", {20, 30}}};
       },
       "episode_refs is inconsistent: episode-does-not-intersect-observation"},
      {"episode overlapping",
       [](auto& s) {
         s.observation.episode_refs = {EpisodeRef{"episode://e", "trace://t", {19, 30}}};
       },
       "ok"},
      {"crossing gap not listed", [](auto& s) { s.ledger.gaps = {sample_gap("gap://g", 15, 25)}; },
       "declared gap references do not match the range"},
      {"crossing gap listed",
       [](auto& s) {
         s.ledger.gaps = {sample_gap("gap://g", 15, 25)};
         s.observation.gap_refs = {"gap://g"};
       },
       "ok"},
      {"crossing gap listed twice",
       [](auto& s) {
         s.ledger.gaps = {sample_gap("gap://g", 15, 25)};
         s.observation.gap_refs = {"gap://g", "gap://g"};
       },
       "gap_refs contains a duplicate"},
      {"gap ending at the start does not cross",
       [](auto& s) { s.ledger.gaps = {sample_gap("gap://g", 5, 10)}; }, "ok"},
      {"gap ending at the start listed",
       [](auto& s) {
         s.ledger.gaps = {sample_gap("gap://g", 5, 10)};
         s.observation.gap_refs = {"gap://g"};
       },
       "declared gap references do not match the range"},
      {"gap ref scheme", [](auto& s) { s.observation.gap_refs = {"gap:/g"}; },
       "gap_ref must begin with gap://"},
      {"too many gap refs", [](auto& s) { s.observation.gap_refs.assign(1025, "gap://g"); },
       "gap_refs exceeds its 1024-item limit"},
      {"summary only, snapshot",
       [](auto& s) {
         s.observation.completeness = C::summary_only;
         s.observation.representation = R::screen_snapshot;
       },
       "observation.representation is inconsistent: summary-only-requires-summary-representation"},
      {"summary, partial", [](auto& s) { s.observation.representation = R::summary; },
       "observation.completeness is inconsistent: summary-representation-requires-summary-only"},
      {"summary, summary only",
       [](auto& s) {
         s.observation.completeness = C::summary_only;
         s.observation.representation = R::summary;
       },
       "ok"},
      {"exact, authoritative, no gap", [](auto& s) { s.observation.completeness = C::exact_range; }, "ok"},
      {"exact, best effort",
       [](auto& s) {
         s.observation.completeness = C::exact_range;
         s.ledger.completeness = LedgerCompleteness::best_effort;
       },
       "gap_ledger.completeness is inconsistent: exact-observation-requires-authoritative-gap-ledger"},
      {"exact across a gap",
       [](auto& s) {
         s.observation.completeness = C::exact_range;
         s.ledger.gaps = {sample_gap("gap://g", 15, 25)};
         s.observation.gap_refs = {"gap://g"};
       },
       "observation.completeness is inconsistent: exact-observation-cannot-cross-gap"},
      {"payload",
       [](auto& s) {
         s.observation.payload = PayloadDescriptor{PayloadDescriptor::Metadata{
             PayloadDigest{PayloadDigest::ContentSha256{testing::hex64(), testing::exact_human()}}, 1, {}}};
       },
       "payload.digest is inconsistent: content-sha256-requires-retained-payload-grant"},
      {"payload grant checked at observation time",
       [](auto& s) {
         s.observation.payload = PayloadDescriptor{testing::retained_exact()};
         s.observation.observed_at_ms = 999;
       },
       "payload_authorization is inconsistent: grant-not-active-at-record-time"},
      {"episode grant linked",
       [](auto& s) {
         auto kept = testing::retained_exact();
         kept.authorization.scope.value = PayloadScope::Episode{testing::sample_episode_ref()};
         s.observation.payload = PayloadDescriptor{kept};
         s.observation.episode_refs = {testing::sample_episode_ref()};
       },
       "ok"},
      {"episode grant not linked",
       [](auto& s) {
         auto kept = testing::retained_exact();
         kept.authorization.scope.value = PayloadScope::Episode{testing::sample_episode_ref()};
         s.observation.payload = PayloadDescriptor{kept};
         s.observation.episode_refs = {EpisodeRef{"episode://e2", "trace://t", {10, 20}}};
       },
       "payload_authorization.scope is inconsistent: episode-grant-not-linked-to-observation"},
      {"replay complete", [](auto& s) { s.replayable(); }, "ok"},
      {"replay complete without seal",
       [](auto& s) {
         s.replayable();
         s.seal.reset();
       },
       replay_seal},
      {"replay complete under partial seal",
       [](auto& s) {
         s.replayable();
         s.seal->completeness = SealCompleteness::partial;
       },
       replay_seal},
      {"replay complete beyond sealed horizon",
       [](auto& s) {
         s.replayable();
         s.seal->sealed_horizon = {0, 15};
       },
       "observation.range is outside the trace horizon"},
      {"replay complete, raw output",
       [](auto& s) {
         s.replayable();
         s.observation.representation = R::raw_output;
       },
       "observation.representation is inconsistent: replay-complete-requires-replay-bundle"},
      {"replay complete, capabilities",
       [](auto& s) {
         s.replayable();
         s.manifest.capture_class = CaptureClass::discovery;
       },
       "observation.completeness is inconsistent: replay-complete-requires-owned-replay-capabilities"},
      {"replay complete, metadata payload",
       [](auto& s) {
         s.replayable();
         s.observation.payload = testing::metadata_payload();
       },
       "observation.payload is inconsistent: replay-complete-requires-exact-scoped-payload"},
      {"replay complete, redacted payload",
       [](auto& s) {
         s.replayable();
         std::get<PayloadDescriptor::Retained>(s.observation.payload.value).representation =
             PayloadRepresentation::redacted;
       },
       "observation.payload is inconsistent: replay-complete-requires-exact-scoped-payload"},
  };
  for (const auto& c : cases) {
    ObservationSetup s;
    c.change(s);
    EXPECT_EQ(outcome(validate_terminal_observation(s.observation, s.manifest, s.ledger,
                                                    s.seal ? &*s.seal : nullptr)),
              c.expected)
        << c.name;
  }
}

TEST(TerminalEpisodeTest, Cases) {
  const TraceManifest manifest = testing::sample_manifest();
  const Case<TerminalEpisode> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"schema", [](auto& e) { e.schema_version = 3; },
       "unsupported terminal-trace schema version 3; expected 2"},
      {"episode ref",
       [](auto& e) {
         e.episode.range = {20, 10};
       },
       "episode.range is inverted or empty"},
      {"opened at zero", [](auto& e) { e.opened_at_ms = 0; }, "episode.opened_at_ms must be nonzero"},
      {"closed before opened", [](auto& e) { e.closed_at_ms = 2499; },
       "episode.closed_at_ms is inconsistent: precedes-opened-at"},
      {"closed when opened", [](auto& e) { e.closed_at_ms = 2500; }, "ok"},
      {"still open", [](auto& e) { e.closed_at_ms.reset(); }, "ok"},
      {"too many controllers", [](auto& e) { e.controlled_by.assign(1025, testing::high_agent()); },
       "controlled_by exceeds its 1024-item limit"},
      {"too many observers", [](auto& e) { e.observed_by.assign(1025, testing::high_agent()); },
       "observed_by exceeds its 1024-item limit"},
      {"too many actions", [](auto& e) { e.action_ids.assign(1025, "action://a"); },
       "action_ids exceeds its 1024-item limit"},
      {"too many observations", [](auto& e) { e.observation_ids.assign(1025, "observation://o"); },
       "observation_ids exceeds its 1024-item limit"},
      {"counts before members",
       [](auto& e) {
         e.controlled_by = {PrincipalEvidence{}};
         e.observation_ids.assign(1025, "observation://o");
       },
       "observation_ids exceeds its 1024-item limit"},
      {"controller", [](auto& e) { e.controlled_by = {testing::exact_human("evidence:x")}; },
       "evidence_ref must begin with evidence://"},
      {"observer", [](auto& e) { e.observed_by[0].principal.value = PrincipalRef::Service{""}; },
       "principal_ref must not be empty"},
      {"duplicate action",
       [](auto& e) {
         e.action_ids = {"action://a", "action://a"};
       },
       "action_ids contains a duplicate"},
      {"observation scheme", [](auto& e) { e.observation_ids = {"observation:/o"}; },
       "observation_ids must begin with observation://"},
      {"actions only",
       [](auto& e) {
         e.observation_ids.clear();
         e.action_ids = {"action://a"};
       },
       "ok"},
      {"neither actions nor observations", [](auto& e) { e.observation_ids.clear(); },
       "episode is inconsistent: requires-action-or-observation"},
      {"other lists first",
       [](auto& e) {
         e.observation_ids.clear();
         e.observed_by[0].evidence_ref = "";
       },
       "evidence_ref must not be empty"},
  };
  for (const auto& c : cases) {
    TerminalEpisode e = testing::sample_episode();
    c.change(e);
    EXPECT_EQ(outcome(validate_terminal_episode(e, manifest)), c.expected) << c.name;
  }
}

TEST(TerminalRelationTest, Cases) {
  using K = TerminalRelationKind;
  const TraceManifest manifest = testing::sample_manifest();
  const EpisodeRef episode = testing::sample_episode_ref();
  const Case<TerminalRelation> cases[] = {
      {"spawned", [](auto&) {}, "ok"},
      {"schema", [](auto& r) { r.schema_version = 3; },
       "unsupported terminal-trace schema version 3; expected 2"},
      {"id", [](auto& r) { r.relation_id = "rel://r"; }, "relation_id must begin with relation://"},
      {"trace", [](auto& r) { r.trace_id = "trace://u"; },
       "relation.trace_id is inconsistent: manifest-trace-mismatch"},
      {"terminal", [](auto& r) { r.terminal.machine_ref = "machine://m2"; },
       "relation.terminal is inconsistent: manifest-terminal-mismatch"},
      {"occurred at zero", [](auto& r) { r.occurred_at_ms = 0; }, "relation.occurred_at_ms must be nonzero"},
      {"subject", [](auto& r) { r.subject.evidence_ref = "evidence://"; },
       "evidence_ref must begin with evidence://"},
      {"controlled", [](auto& r) { r.relation.value = K::Controlled{"act://a"}; },
       "relation.action_id must begin with action://"},
      {"observed",
       [](auto& r) {
         r.relation.value = K::Observed{EpisodeRef{"episode://e", "trace://t", {99, 101}}};
       },
       "episode.range is outside the trace horizon"},
      {"derived from nothing",
       [&](auto& r) {
         r.relation.value = K::DerivedFrom{episode, {}};
       },
       "relation.observation_ids must not be empty"},
      {"derived, episode first",
       [](auto& r) {
         r.relation.value = K::DerivedFrom{EpisodeRef{}, {}};
       },
       "episode_id must not be empty"},
      {"derived from too many",
       [&](auto& r) {
         r.relation.value = K::DerivedFrom{episode, std::vector<std::string>(1025, "observation://o")};
       },
       "relation.observation_ids exceeds its 1024-item limit"},
      {"derived twice from one",
       [&](auto& r) {
         r.relation.value = K::DerivedFrom{episode, {"observation://o", "observation://o"}};
       },
       "relation.observation_ids contains a duplicate"},
      {"derived",
       [&](auto& r) {
         r.relation.value = K::DerivedFrom{episode, {"observation://o"}};
       },
       "ok"},
      {"resolved without schemes",
       [](auto& r) {
         r.relation.value = K::ResolvedTo{"anything", "else"};
       },
       "ok"},
      {"resolved from blank",
       [](auto& r) {
         r.relation.value = K::ResolvedTo{" ", "x"};
       },
       "relation.source_ref must not be empty"},
      {"resolved to long",
       [](auto& r) {
         r.relation.value = K::ResolvedTo{"x", std::string(2049, 't')};
       },
       "relation.target_ref exceeds its 2048-byte limit"},
  };
  for (const auto& c : cases) {
    TerminalRelation r = testing::sample_relation(K{K::Spawned{}});
    c.change(r);
    EXPECT_EQ(outcome(validate_terminal_relation(r, manifest)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorlane::trace
