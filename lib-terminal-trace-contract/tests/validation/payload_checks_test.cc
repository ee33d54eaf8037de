#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using testing::Case;
using testing::outcome;
using Retained = PayloadDescriptor::Retained;

// A descriptor with the manifest, record time and record scope it is checked under.
struct PayloadSetup {
  PayloadDescriptor descriptor{testing::retained_exact()};
  TraceManifest manifest = testing::sample_manifest();
  std::uint64_t record_time_ms = 2000;
  std::optional<PayloadScope> scope;

  Retained& retained() { return std::get<Retained>(descriptor.value); }
  PayloadAuthorization& grant() { return retained().authorization; }
};

std::string check(const PayloadSetup& s) {
  return outcome(
      validate_payload_descriptor(s.descriptor, s.manifest, s.record_time_ms, s.scope ? &*s.scope : nullptr));
}

PayloadDescriptor tombstoned(PayloadDigest digest) {
  return PayloadDescriptor{PayloadDescriptor::Tombstoned{"tombstone://x", std::move(digest), 10}};
}

PayloadDigest keyed(std::string hex) {
  return PayloadDigest{PayloadDigest::KeyedHmacSha256{"key-epoch://k1", hex}};
}

TEST(PayloadDescriptorTest, RetainedCases) {
  using S = SensitivityDisposition;
  const Case<PayloadSetup> cases[] = {
      {"valid exact", [](auto&) {}, "ok"},
      {"payload ref", [](auto& s) { s.retained().payload_ref = "blob://p"; },
       "payload_ref must begin with payload://"},
      {"exact under replay disabled, content digest",
       [](auto& s) { s.manifest.retention_policy.replay = ReplayPolicy::disabled; },
       "payload.representation is inconsistent: exact-retention-requires-replay-grant-policy"},
      {"retention disabled",
       [](auto& s) {
         s.manifest.retention_policy.payload.value = PayloadRetention::Disabled{};
         s.manifest.retention_policy.replay = ReplayPolicy::disabled;
       },
       "payload is inconsistent: retained-payload-disabled-by-policy"},
      {"grant expires at record time", [](auto& s) { s.grant().expires_at_ms = 2000; },
       "payload_authorization is inconsistent: grant-not-active-at-record-time"},
      {"grant starts at record time", [](auto& s) { s.grant().granted_at_ms = 2000; }, "ok"},
      {"grant starts after record time", [](auto& s) { s.grant().granted_at_ms = 2001; },
       "payload_authorization is inconsistent: grant-not-active-at-record-time"},
      {"grant ref", [](auto& s) { s.grant().grant_ref = "grant://"; }, "grant_ref must begin with grant://"},
      {"scope trace",
       [](auto& s) { std::get<PayloadScope::Action>(s.grant().scope.value).trace_id = "trace://u"; },
       "scope.trace_id is inconsistent: manifest-trace-mismatch"},
      {"scope action",
       [](auto& s) { std::get<PayloadScope::Action>(s.grant().scope.value).action_id = "act://a"; },
       "scope.action_id must begin with action://"},
      {"episode scope",
       [](auto& s) { s.grant().scope.value = PayloadScope::Episode{testing::sample_episode_ref()}; }, "ok"},
      {"episode scope outside horizon",
       [](auto& s) {
         s.grant().scope.value = PayloadScope::Episode{EpisodeRef{"episode://e", "trace://t", {50, 150}}};
       },
       "episode.range is outside the trace horizon"},
      {"granter high, unauthenticated",
       [](auto& s) {
         s.grant().granted_by.confidence = EvidenceConfidence::high;
         s.grant().granted_by.authentication = PrincipalAuthentication::unauthenticated;
       },
       "granted_by is inconsistent: payload-grant-requires-authenticated-principal"},
      {"granter medium, unknown principal",
       [](auto& s) {
         s.grant().granted_by.confidence = EvidenceConfidence::medium;
         s.grant().granted_by.principal.value = PrincipalRef::Unknown{"unknown://u"};
       },
       "granted_by is inconsistent: payload-grant-requires-authenticated-principal"},
      {"granter high, authenticated",
       [](auto& s) { s.grant().granted_by.confidence = EvidenceConfidence::high; }, "ok"},
      {"granter exact, unknown authentication",
       [](auto& s) { s.grant().granted_by.authentication = PrincipalAuthentication::unknown; },
       "confidence is inconsistent: exact-requires-authentication"},
      {"granted at zero",
       [](auto& s) {
         s.grant().granted_at_ms = 0;
         s.record_time_ms = 0;
       },
       "granted_at_ms must be nonzero"},
      {"expires at grant", [](auto& s) { s.grant().expires_at_ms = 1000; },
       "expires_at_ms is inconsistent: must-follow-granted-at"},
      {"scope of another action",
       [](auto& s) {
         s.scope = PayloadScope{PayloadScope::Action{"trace://t", "action://a2"}};
       },
       "payload_authorization.scope is inconsistent: record-scope-mismatch"},
      {"scope of this action",
       [](auto& s) {
         s.scope = PayloadScope{PayloadScope::Action{"trace://t", "action://a1"}};
       },
       "ok"},
      {"exact with unknown sensitivity", [](auto& s) { s.retained().sensitivity.value = S::Unknown{}; },
       "payload.sensitivity is inconsistent: unknown-sensitivity-cannot-be-retained-exactly"},
      {"exact with keyed digest", [](auto& s) { s.retained().digest = keyed(testing::hex64()); },
       "payload.digest is inconsistent: exact-retained-payload-requires-content-sha256"},
      {"redacted copy, not detected",
       [](auto& s) { s.retained().representation = PayloadRepresentation::redacted; }, "ok"},
      {"redacted copy, redaction evidence",
       [](auto& s) {
         s.retained().representation = PayloadRepresentation::redacted;
         s.retained().sensitivity.value = S::Redacted{"evidence://r"};
       },
       "ok"},
      {"redacted copy, unknown sensitivity",
       [](auto& s) {
         s.retained().representation = PayloadRepresentation::redacted;
         s.retained().sensitivity.value = S::Unknown{};
       },
       "payload.sensitivity is inconsistent: redacted-payload-requires-redaction-disposition"},
      {"redacted copy under replay disabled",
       [](auto& s) {
         s.retained().representation = PayloadRepresentation::redacted;
         s.manifest.retention_policy.replay = ReplayPolicy::disabled;
       },
       "ok"},
      {"redaction evidence", [](auto& s) { s.retained().sensitivity.value = S::Redacted{"proof://r"}; },
       "redaction.evidence_ref must begin with evidence://"},
      {"approval", [](auto& s) { s.retained().sensitivity.value = S::ApprovedSensitive{""}; },
       "approval_ref must not be empty"},
      {"content digest upper case",
       [](auto& s) {
         std::get<PayloadDigest::ContentSha256>(s.retained().digest.value).digest = testing::hex64('A');
       },
       "payload.digest.content_sha256 must be a lowercase 64-character SHA-256 digest"},
      {"discloser not exact",
       [](auto& s) {
         std::get<PayloadDigest::ContentSha256>(s.retained().digest.value).disclosure_accepted_by.confidence =
             EvidenceConfidence::high;
       },
       "payload.digest.disclosure_accepted_by is inconsistent: "
       "content-sha256-requires-exact-authenticated-acceptance"},
      {"discloser exact unauthenticated",
       [](auto& s) {
         std::get<PayloadDigest::ContentSha256>(s.retained().digest.value)
             .disclosure_accepted_by.authentication = PrincipalAuthentication::unauthenticated;
       },
       "confidence is inconsistent: exact-requires-authentication"},
      {"discloser exact unknown principal",
       [](auto& s) {
         std::get<PayloadDigest::ContentSha256>(s.retained().digest.value)
             .disclosure_accepted_by.principal.value = PrincipalRef::Unknown{"unknown://u"};
       },
       "principal is inconsistent: unknown-cannot-be-exact"},
      // Order: the payload reference before the digest, the digest before the policy.
      {"ref before digest",
       [](auto& s) {
         s.retained().payload_ref = "";
         s.retained().digest = keyed("bad");
       },
       "payload_ref must not be empty"},
      {"digest before policy",
       [](auto& s) {
         s.retained().digest = keyed("bad");
         s.manifest.retention_policy.replay = ReplayPolicy::disabled;
       },
       "payload.digest.hmac_sha256 must be a lowercase 64-character SHA-256 digest"},
      {"policy before grant",
       [](auto& s) {
         s.manifest.retention_policy.payload.value = PayloadRetention::Disabled{};
         s.manifest.retention_policy.replay = ReplayPolicy::disabled;
         s.grant().grant_ref = "";
       },
       "payload is inconsistent: retained-payload-disabled-by-policy"},
  };
  for (const auto& c : cases) {
    PayloadSetup s;
    c.change(s);
    EXPECT_EQ(check(s), c.expected) << c.name;
  }
}

TEST(PayloadDescriptorTest, MetadataAndTombstoneCases) {
  auto content = PayloadDigest{PayloadDigest::ContentSha256{testing::hex64(), testing::exact_human()}};
  auto metadata = [](PayloadDigest d, SensitivityDisposition s = {SensitivityDisposition::Unknown{}}) {
    return PayloadDescriptor{PayloadDescriptor::Metadata{std::move(d), 10, std::move(s)}};
  };
  const Case<PayloadSetup> cases[] = {
      {"metadata omitted", [&](auto& s) { s.descriptor = metadata(testing::omitted_digest()); }, "ok"},
      {"metadata keyed", [&](auto& s) { s.descriptor = metadata(keyed(testing::hex64('0'))); }, "ok"},
      {"metadata content", [&](auto& s) { s.descriptor = metadata(content); },
       "payload.digest is inconsistent: content-sha256-requires-retained-payload-grant"},
      {"metadata keyed upper case", [&](auto& s) { s.descriptor = metadata(keyed(testing::hex64('F'))); },
       "payload.digest.hmac_sha256 must be a lowercase 64-character SHA-256 digest"},
      {"metadata keyed short", [&](auto& s) { s.descriptor = metadata(keyed(std::string(63, 'f'))); },
       "payload.digest.hmac_sha256 must be a lowercase 64-character SHA-256 digest"},
      {"metadata key epoch",
       [&](auto& s) {
         s.descriptor = metadata(PayloadDigest{PayloadDigest::KeyedHmacSha256{"epoch://k", "bad"}});
       },
       "payload.digest.key_epoch_ref must begin with key-epoch://"},
      {"metadata bad approval",
       [&](auto& s) {
         s.descriptor = metadata(testing::omitted_digest(),
                                 SensitivityDisposition{SensitivityDisposition::ApprovedSensitive{"ok://x"}});
       },
       "approval_ref must begin with approval://"},
      {"tombstone keyed, metadata and hash",
       [&](auto& s) { s.descriptor = tombstoned(keyed(testing::hex64())); }, "ok"},
      {"tombstone keyed, minimal audit",
       [&](auto& s) {
         s.descriptor = tombstoned(keyed(testing::hex64()));
         s.manifest.retention_policy.tombstone = TombstonePolicy::minimal_audit;
       },
       "payload.digest is inconsistent: minimal-audit-tombstone-must-omit-digest"},
      {"tombstone omitted, minimal audit",
       [&](auto& s) {
         s.descriptor = tombstoned(testing::omitted_digest());
         s.manifest.retention_policy.tombstone = TombstonePolicy::minimal_audit;
       },
       "ok"},
      {"tombstone ref",
       [&](auto& s) {
         s.descriptor = tombstoned(testing::omitted_digest());
         std::get<PayloadDescriptor::Tombstoned>(s.descriptor.value).tombstone_ref = "tomb://x";
       },
       "tombstone_ref must begin with tombstone://"},
  };
  for (const auto& c : cases) {
    PayloadSetup s;
    c.change(s);
    EXPECT_EQ(check(s), c.expected) << c.name;
  }
}

struct ActionSetup {
  TerminalControlAction action = testing::sample_action();
  TraceManifest manifest = testing::sample_manifest();
};

void reject(TerminalControlAction& a) {
  a.outcome = ActionOutcome::rejected;
  a.application.applied_range.reset();
  a.application.applied_byte_count = 0;
}

TEST(ControlActionTest, Cases) {
  using Kind = ControlActionKind;
  const Case<ActionSetup> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"schema", [](auto& s) { s.action.schema_version = 3; },
       "unsupported terminal-trace schema version 3; expected 2"},
      {"manifest first",
       [](auto& s) {
         s.manifest.trace_id = " ";
         s.action.action_id = "";
       },
       "trace_id must not be empty"},
      {"action id", [](auto& s) { s.action.action_id = "action:/a1"; },
       "action_id must begin with action://"},
      {"trace", [](auto& s) { s.action.trace_id = "trace://u"; },
       "action.trace_id is inconsistent: manifest-trace-mismatch"},
      {"target", [](auto& s) { s.action.target.host.adapter_ref = "adapter://other"; },
       "action.target is inconsistent: manifest-terminal-mismatch"},
      {"sequence at horizon end", [](auto& s) { s.action.sequence = 100; },
       "action.sequence is outside the trace horizon"},
      {"last sequence of horizon",
       [](auto& s) {
         s.action.sequence = 99;
         s.action.application.requested_range = {99, 100};
         s.action.application.applied_range = SequenceRange{99, 100};
       },
       "ok"},
      {"occurred at zero", [](auto& s) { s.action.occurred_at_ms = 0; }, "occurred_at_ms must be nonzero"},
      {"requester before executor",
       [](auto& s) {
         s.action.requested_by.evidence_ref = "";
         s.action.executed_by.evidence_ref = "x";
       },
       "evidence_ref must not be empty"},
      {"executor", [](auto& s) { s.action.executed_by.evidence_ref = "x"; },
       "evidence_ref must begin with evidence://"},
      {"on behalf of",
       [](auto& s) {
         s.action.on_behalf_of = testing::exact_human();
         s.action.on_behalf_of->principal.value = PrincipalRef::Human{"user://x"};
       },
       "principal_ref must begin with human://"},
      {"run ref", [](auto& s) { s.action.run_ref = "run://"; }, "run_ref must begin with run://"},
      {"resize zero",
       [](auto& s) {
         s.action.action.value = Kind::Resize{80, 0};
       },
       "action.resize must be nonzero"},
      {"resize",
       [](auto& s) {
         s.action.action.value = Kind::Resize{80, 24};
       },
       "ok"},
      {"signal blank", [](auto& s) { s.action.action.value = Kind::Signal{"\t"}; },
       "signal must not be empty"},
      {"verb long", [](auto& s) { s.action.action.value = Kind::Control{std::string(97, 'v')}; },
       "verb exceeds its 96-byte limit"},
      {"grant of another action",
       [](auto& s) { s.action.input = PayloadDescriptor{testing::retained_exact("action://a2")}; },
       "payload_authorization.scope is inconsistent: record-scope-mismatch"},
      {"grant of this action", [](auto& s) { s.action.input = PayloadDescriptor{testing::retained_exact()}; },
       "ok"},
      {"grant inactive at occurrence",
       [](auto& s) {
         s.action.input = PayloadDescriptor{testing::retained_exact()};
         s.action.occurred_at_ms = 5000;
       },
       "payload_authorization is inconsistent: grant-not-active-at-record-time"},
      {"requested range empty",
       [](auto& s) {
         s.action.application.requested_range = {10, 10};
       },
       "action.requested_range is inverted or empty"},
      {"requested range beyond horizon",
       [](auto& s) {
         s.action.application.requested_range = {10, 101};
       },
       "action.requested_range is outside the trace horizon"},
      {"requested range elsewhere",
       [](auto& s) {
         s.action.application.requested_range = {11, 12};
         s.action.application.applied_range = SequenceRange{11, 12};
       },
       "action.requested_range is inconsistent: must-start-at-action-sequence"},
      {"requested bytes", [](auto& s) { s.action.application.requested_byte_count = 9; },
       "action.requested_byte_count is inconsistent: must-match-input-byte-length"},
      {"applied above requested", [](auto& s) { s.action.application.applied_byte_count = 11; },
       "action.applied_byte_count is inconsistent: exceeds-requested-byte-count"},
      {"applied range empty",
       [](auto& s) {
         s.action.application.applied_range = SequenceRange{10, 10};
       },
       "action.applied_range is inverted or empty"},
      {"applied range beyond horizon",
       [](auto& s) {
         s.action.application.applied_range = SequenceRange{10, 200};
       },
       "action.applied_range is outside the trace horizon"},
      {"applied range first",
       [](auto& s) {
         s.action.sequence = 10;
         s.action.application.applied_range = SequenceRange{9, 11};
       },
       "action.applied_range is inconsistent: precedes-requested-range"},
      {"applied, short", [](auto& s) { s.action.application.applied_byte_count = 5; },
       "action.application is inconsistent: applied-outcome-requires-full-application"},
      {"partial, all bytes", [](auto& s) { s.action.outcome = ActionOutcome::partially_applied; },
       "action.application is inconsistent: partial-outcome-requires-strict-partial-byte-count"},
      {"partial, four bytes",
       [](auto& s) {
         s.action.outcome = ActionOutcome::partially_applied;
         s.action.application.applied_byte_count = 4;
       },
       "ok"},
      {"partial, zero bytes with range",
       [](auto& s) {
         s.action.outcome = ActionOutcome::partially_applied;
         s.action.application.applied_byte_count = 0;
       },
       "action.application is inconsistent: partial-outcome-requires-strict-partial-byte-count"},
      {"unknown with range", [](auto& s) { s.action.outcome = ActionOutcome::unknown; }, "ok"},
      {"accepted with range", [](auto& s) { s.action.outcome = ActionOutcome::accepted; },
       "action.application is inconsistent: non-applied-outcome-cannot-claim-applied-range"},
      {"failed with range", [](auto& s) { s.action.outcome = ActionOutcome::failed; },
       "action.application is inconsistent: non-applied-outcome-cannot-claim-applied-range"},
      {"bytes without range", [](auto& s) { s.action.application.applied_range.reset(); },
       "action.applied_range is inconsistent: required-when-bytes-were-applied"},
      {"applied without anything",
       [](auto& s) {
         s.action.application.applied_range.reset();
         s.action.application.applied_byte_count = 0;
       },
       "action.application is inconsistent: applied-outcome-requires-full-application"},
      {"partial without anything",
       [](auto& s) {
         s.action.outcome = ActionOutcome::partially_applied;
         s.action.application.applied_range.reset();
         s.action.application.applied_byte_count = 0;
       },
       "action.application is inconsistent: partial-outcome-requires-strict-partial-byte-count"},
      {"rejected, any writer text",
       [](auto& s) {
         reject(s.action);
         s.action.writer_authority_ref = "lease 7";
         s.action.executed_by.authentication = PrincipalAuthentication::unauthenticated;
         s.action.executed_by.confidence = EvidenceConfidence::low;
       },
       "ok"},
      {"rejected, blank writer",
       [](auto& s) {
         reject(s.action);
         s.action.writer_authority_ref = " ";
       },
       "writer_authority_ref must not be empty"},
      {"writer too long",
       [](auto& s) { s.action.writer_authority_ref = "writer-authority://" + std::string(2030, 'w'); },
       "writer_authority_ref exceeds its 2048-byte limit"},
      {"accepted, unauthenticated executor",
       [](auto& s) {
         reject(s.action);
         s.action.outcome = ActionOutcome::accepted;
         s.action.executed_by.authentication = PrincipalAuthentication::unauthenticated;
         s.action.executed_by.confidence = EvidenceConfidence::low;
       },
       "executed_by is inconsistent: accepted-action-requires-authenticated-executor"},
      {"accepted, unknown executor",
       [](auto& s) {
         reject(s.action);
         s.action.outcome = ActionOutcome::accepted;
         s.action.executed_by.principal.value = PrincipalRef::Unknown{"unknown://x"};
         s.action.executed_by.confidence = EvidenceConfidence::high;
       },
       "executed_by is inconsistent: accepted-action-requires-authenticated-executor"},
      {"accepted, no writer",
       [](auto& s) {
         reject(s.action);
         s.action.outcome = ActionOutcome::accepted;
         s.action.writer_authority_ref.reset();
       },
       "writer_authority_ref is inconsistent: accepted-action-requires-writer-authority"},
      {"accepted, writer of another scheme",
       [](auto& s) {
         reject(s.action);
         s.action.outcome = ActionOutcome::accepted;
         s.action.writer_authority_ref = "lease 7";
       },
       "writer_authority_ref must begin with writer-authority://"},
      {"accepted",
       [](auto& s) {
         reject(s.action);
         s.action.outcome = ActionOutcome::accepted;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    ActionSetup s;
    c.change(s);
    EXPECT_EQ(outcome(validate_control_action(s.action, s.manifest)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorlane::trace
