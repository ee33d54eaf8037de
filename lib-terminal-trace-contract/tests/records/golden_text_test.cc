// The compact text of every record family, byte for byte.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "terminal_trace_contract/writers.h"

namespace vorlane::trace {
namespace {

using namespace testing;

template <class T>
std::string text(const T& record) {
  auto out = to_json(record);
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out.value_or("");
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(GoldenText, IdentityRecords) {
  EXPECT_EQ(text(PtySessionRef{"s-1", std::nullopt, std::nullopt}), R"({"session_id":"s-1"})");
  EXPECT_EQ(text(PtySessionRef{"s-1", "b-1", 3}),
            R"({"session_id":"s-1","daemon_boot_id":"b-1","session_generation":3})");
  EXPECT_EQ(text(PtySessionRef{"s-1", std::nullopt, 3}), R"({"session_id":"s-1","session_generation":3})");
  EXPECT_EQ(text(SequenceRange{0, kU64Max}), R"({"start_inclusive":0,"end_exclusive":18446744073709551615})");
  EXPECT_EQ(text(daemon_terminal()), kDaemonTerminalJson);
  EXPECT_EQ(text(human_evidence()), kHumanEvidenceJson);
  EXPECT_EQ(text(agent_evidence()), kAgentEvidenceJson);
  EXPECT_EQ(text(ProjectResolution{"wk", "project-resolution://r"}),
            R"({"work_key":"wk","resolution_ref":"project-resolution://r"})");
  EXPECT_EQ(text(sample_episode()), kSampleEpisodeJson);

  TerminalHost plain = daemon_terminal().host;
  plain.kind = HostKind::foreground_process;
  plain.daemon_session.reset();
  EXPECT_EQ(text(plain), R"({"kind":"foreground_process","host_instance_ref":"host://pty-daemon/s-1",)"
                         R"("host_boot_ref":"boot://pty-daemon/b-1","generation":3,"adapter_kind":"con_pty",)"
                         R"("adapter_ref":"adapter://conpty","native_surface_ref":"terminal://s-1"})");
}

TEST(GoldenText, PrincipalVariantsWriteTheirTagFirst) {
  EXPECT_EQ(text(PrincipalRef{PrincipalRef::Unknown{"unknown://x"}}),
            R"({"kind":"unknown","local_ref":"unknown://x"})");
  EXPECT_EQ(text(PrincipalRef{PrincipalRef::Service{"service://svc"}}),
            R"({"kind":"service","principal_ref":"service://svc"})");
  EXPECT_EQ(text(PrincipalRef{PrincipalRef::AiSession{SessionId{AiSessionProvider::trajectory, "n", "n"}}}),
            R"({"kind":"ai_session","session":{"provider":"trajectory","native_id":"n","short":"n"}})");
}

TEST(GoldenText, ValueEnumsAreTheirNames) {
  EXPECT_EQ(text(AiSessionProvider::antigravity), R"("antigravity")");
  EXPECT_EQ(text(HostKind::remote_adapter), R"("remote_adapter")");
  EXPECT_EQ(text(AdapterKind::con_pty), R"("con_pty")");
  EXPECT_EQ(text(PrincipalAuthentication::human_attestation), R"("human_attestation")");
  EXPECT_EQ(text(EvidenceConfidence::medium), R"("medium")");
  EXPECT_EQ(text(ObservationCompleteness::partial), R"("partial")");
  EXPECT_EQ(static_cast<int>(ObservationCompleteness::partial), 1);
  EXPECT_EQ(text(PayloadRepresentation::redacted), R"("redacted")");
  EXPECT_EQ(static_cast<int>(PayloadRepresentation::redacted), 0);
}

TEST(GoldenText, TextEscapes) {
  // Quotation mark, backslash, the five short escapes, other control bytes, solidus, DEL and U+00E9.
  std::string raw =
      "a\"b\\c\td\x01"
      "e/f\xC3\xA9\x7F\b\f\n\r\x1f";
  EXPECT_EQ(
      text(ProjectResolution{raw, ""}),
      "{\"work_key\":\"a\\\"b\\\\c\\td\\u0001e/f\xC3\xA9\x7F\\b\\f\\n\\r\\u001f\",\"resolution_ref\":\"\"}");
}

TraceManifest sample_manifest() {
  TraceManifest m;
  m.trace_id = "trace://t";
  m.terminal = daemon_terminal();
  m.recorded_by = human_evidence();
  m.capture_class = CaptureClass::prospective_stream;
  m.capabilities.input = InputCapability::controller_only;
  m.capabilities.output = OutputCapability::prospective;
  m.capabilities.boundary = BoundaryCapability::untrusted;
  m.capabilities.cwd = ChangeCapability::sampled;
  m.capabilities.exit = ExitCapability::process_owned;
  m.capabilities.resize = ChangeCapability::evented;
  m.capabilities.lifecycle = LifecycleCapability::owned;
  m.capabilities.actor = ActorCapability::controller_actions;
  m.retention_policy = RetentionPolicy{"retention-policy://default", 86400, PayloadRetention{},
                                       TombstonePolicy::metadata_and_hash, ReplayPolicy::disabled};
  m.sequence_domain = "pty-output";
  m.clock_domain = "wall-ms";
  m.attached_at_ms = 1700000000000;
  m.history_horizon = SequenceRange{7, 7};
  return m;
}

const std::string kManifestJson =
    std::string(R"({"schema_version":2,"trace_id":"trace://t","terminal":)") + kDaemonTerminalJson +
    R"(,"recorded_by":)" + kHumanEvidenceJson +
    R"(,"capture_class":"prospective_stream","capabilities":{"input":"controller_only","output":"prospective",)"
    R"("rendered":"none","boundary":"untrusted","cwd":"sampled","exit":"process_owned","resize":"evented",)"
    R"("lifecycle":"owned","checkpoint":"none","prior_history":"none","actor":"controller_actions"},)"
    R"("capture_policy":{"activation":"explicit","baseline":"metadata_only","redaction":"fail_closed",)"
    R"("access":"local_capability","payload_opt_in":"action_or_episode_grant"},)"
    R"("retention_policy":{"policy_ref":"retention-policy://default","metadata_seconds":86400,)"
    R"("payload":{"mode":"disabled"},"tombstone":"metadata_and_hash","replay":"disabled"},)"
    R"("sequence_domain":"pty-output","clock_domain":"wall-ms","attached_at_ms":1700000000000,)"
    R"("history_horizon":{"start_inclusive":7,"end_exclusive":7}})";

TEST(GoldenText, ManifestWithoutProjectEndsWithItsHorizon) {
  EXPECT_EQ(text(sample_manifest()), kManifestJson);
}

TEST(GoldenText, ManifestWithProject) {
  TraceManifest m = sample_manifest();
  m.project = ProjectResolution{"wk", "project-resolution://r"};
  std::string expected = kManifestJson.substr(0, kManifestJson.size() - 1) +
                         R"(,"project":{"work_key":"wk","resolution_ref":"project-resolution://r"}})";
  EXPECT_EQ(text(m), expected);
}

TEST(GoldenText, CapturePolicyAndRetention) {
  EXPECT_EQ(text(CapturePolicy{}), kCapturePolicyJson);
  EXPECT_EQ(text(PayloadRetention{}), R"({"mode":"disabled"})");
  EXPECT_EQ(text(PayloadRetention{PayloadRetention::ForSeconds{3600}}),
            R"({"mode":"for_seconds","seconds":3600})");
  EXPECT_EQ(
      text(RetentionPolicy{"retention-policy://p", 1, PayloadRetention{PayloadRetention::ForSeconds{3600}},
                           TombstonePolicy::minimal_audit, ReplayPolicy::scoped_grant}),
      R"({"policy_ref":"retention-policy://p","metadata_seconds":1,)"
      R"("payload":{"mode":"for_seconds","seconds":3600},"tombstone":"minimal_audit","replay":"scoped_grant"})");
  EXPECT_EQ(
      text(CaptureCapabilities{}),
      R"({"input":"none","output":"none","rendered":"none","boundary":"none","cwd":"none","exit":"none",)"
      R"("resize":"none","lifecycle":"none","checkpoint":"none","prior_history":"none","actor":"none"})");
}

struct BodyCase {
  const char* name;
  TerminalEventBody body;
  std::string json;
};

TEST(GoldenText, EveryEventBody) {
  using B = TerminalEventBody;
  ProcessExit exited{ExitDisposition::natural,      0,           std::nullopt, false, std::nullopt,
                     ExitObservedBy::process_owned, std::nullopt};
  std::vector<BodyCase> cases = {
      {"eof", B{B::Eof{}}, R"({"kind":"eof"})"},
      {"spawned", B{B::Lifecycle{LifecyclePhase::spawned, std::nullopt}},
       R"({"kind":"lifecycle","phase":"spawned"})"},
      {"exited", B{B::Lifecycle{LifecyclePhase::exited, exited}},
       R"({"kind":"lifecycle","phase":"exited","process_exit":{"disposition":"natural","exit_code":0,)"
       R"("core_dumped":false,"observed_by":"process_owned"}})"},
      {"output", B{B::OutputChunk{metadata_payload(), StreamSemantics::conpty_utf8_vt_presentation}},
       std::string(R"({"kind":"output_chunk","payload":)") + kMetadataPayloadJson +
           R"(,"stream_semantics":"conpty_utf8_vt_presentation"})"},
      {"input", B{B::InputAction{"action://a"}}, R"({"kind":"input_action","action_id":"action://a"})"},
      {"host_control", B{B::HostControlInput{"adapter-control://c"}},
       R"({"kind":"host_control_input","control_ref":"adapter-control://c"})"},
      {"resize_applied", B{B::Resize{120, 40, ResizeResult{ResizeResult::Applied{120, 40}}}},
       R"({"kind":"resize","requested_cols":120,"requested_rows":40,"result":{"status":"applied","cols":120,"rows":40}})"},
      {"resize_requested", B{B::Resize{65535, 1, ResizeResult{}}},
       R"({"kind":"resize","requested_cols":65535,"requested_rows":1,"result":{"status":"requested"}})"},
      {"resize_failed", B{B::Resize{1, 1, ResizeResult{ResizeResult::Failed{"busy"}}}},
       R"({"kind":"resize","requested_cols":1,"requested_rows":1,"result":{"status":"failed","code":"busy"}})"},
      {"process", B{B::Process{4294967295u, "executable://sh"}},
       R"({"kind":"process","pid":4294967295,"executable_ref":"executable://sh"})"},
      {"checkpoint", B{B::Checkpoint{"checkpoint://c", true}},
       R"({"kind":"checkpoint","checkpoint_ref":"checkpoint://c","complete":true})"},
      {"gap", B{B::Gap{sample_gap()}}, std::string(R"({"kind":"gap","gap":)") + kSampleGapJson + "}"},
      {"error", B{B::Error{"adapter-read-failed"}}, R"({"kind":"error","code":"adapter-read-failed"})"},
      {"attached", B{B::Attached{"relation://r"}}, R"({"kind":"attached","relation_id":"relation://r"})"},
      {"detached", B{B::Detached{"relation://r"}}, R"({"kind":"detached","relation_id":"relation://r"})"},
      {"tombstone", B{B::RetentionTombstone{"tombstone://x"}},
       R"({"kind":"retention_tombstone","tombstone_ref":"tombstone://x"})"},
  };
  for (const BodyCase& c : cases) {
    EXPECT_EQ(text(event_with(c.body)), std::string(kEventPrefixJson) + c.json + "}") << c.name;
  }
}

TEST(GoldenText, EventMembersFollowDeclarationOrder) {
  TerminalEvent e;
  e.body = TerminalEventBody{TerminalEventBody::Eof{}};
  e.occurred_at_ms = 9;
  e.sequence = kU64Max;
  e.trace_id = "trace://t";
  e.event_id = "event://e";
  EXPECT_EQ(text(e), R"({"schema_version":2,"event_id":"event://e","trace_id":"trace://t",)"
                     R"("sequence":18446744073709551615,"occurred_at_ms":9,"body":{"kind":"eof"}})");
}

TEST(GoldenText, ProcessExitPresence) {
  EXPECT_EQ(text(ProcessExit{}), R"({"disposition":"unknown","observed_by":"inferred"})");
  EXPECT_EQ(text(ProcessExit{ExitDisposition::forced, 1, "SIGKILL", true, "session-startup-aborted",
                             ExitObservedBy::shell_reported, "action://kill"}),
            R"({"disposition":"forced","exit_code":1,"signal":"SIGKILL","core_dumped":true,)"
            R"("platform_status":"session-startup-aborted","observed_by":"shell_reported",)"
            R"("termination_action_ref":"action://kill"})");
}

TEST(GoldenText, PayloadRecords) {
  EXPECT_EQ(text(metadata_payload()), kMetadataPayloadJson);
  EXPECT_EQ(
      text(metadata_payload(0)),
      R"({"storage":"metadata","digest":{"kind":"omitted","reason":"metadata_only_policy"},"byte_len":0,)"
      R"("sensitivity":{"status":"unknown"}})");
  EXPECT_EQ(text(SensitivityDisposition{SensitivityDisposition::Redacted{"evidence://x"}}),
            R"({"status":"redacted","evidence_ref":"evidence://x"})");
  EXPECT_EQ(text(SensitivityDisposition{}), R"({"status":"not_detected"})");
  EXPECT_EQ(text(PayloadDigest{PayloadDigest::Omitted{DigestOmissionReason::tombstone_policy}}),
            R"({"kind":"omitted","reason":"tombstone_policy"})");
  EXPECT_EQ(text(PayloadDigest{PayloadDigest::KeyedHmacSha256{"key-epoch://1", "ab"}}),
            R"({"kind":"keyed_hmac_sha256","key_epoch_ref":"key-epoch://1","digest":"ab"})");
  EXPECT_EQ(text(PayloadScope{PayloadScope::Action{"trace://t", "action://a"}}),
            R"({"kind":"action","trace_id":"trace://t","action_id":"action://a"})");
  EXPECT_EQ(text(PayloadDescriptor{PayloadDescriptor::Tombstoned{
                "tombstone://x", PayloadDigest{PayloadDigest::Omitted{DigestOmissionReason::unknown}}, 3}}),
            R"({"storage":"tombstoned","tombstone_ref":"tombstone://x",)"
            R"("digest":{"kind":"omitted","reason":"unknown"},"byte_len":3})");
}

TEST(GoldenText, RetainedDescriptorWritesItsAuthorizationLast) {
  std::string digest(64, 'a');
  EXPECT_EQ(text(retained_payload()),
            std::string(
                R"({"storage":"retained","payload_ref":"payload://p1","digest":{"kind":"content_sha256",)") +
                R"("digest":")" + digest + R"(","disclosure_accepted_by":)" + kAgentEvidenceJson +
                R"(},"byte_len":7,"representation":"exact",)"
                R"("sensitivity":{"status":"approved_sensitive","approval_ref":"approval://ok"},)"
                R"("authorization":{"grant_ref":"grant://g1","scope":{"kind":"episode","episode":)" +
                kSampleEpisodeJson + R"(},"granted_by":)" + kHumanEvidenceJson +
                R"(,"granted_at_ms":100,"expires_at_ms":200}})");
}

TEST(GoldenText, Gaps) {
  EXPECT_EQ(text(sample_gap()), kSampleGapJson);
  TraceGap g = sample_gap();
  g.dropped_byte_count = 0;
  g.recovered_by_checkpoint = "checkpoint://c";
  EXPECT_EQ(
      text(g),
      R"({"gap_id":"gap://t/5-9","trace_id":"trace://t","range":{"start_inclusive":5,"end_exclusive":9},)"
      R"("reason_code":"data_lane_busy","dropped_event_count":4,"dropped_byte_count":0,)"
      R"("recovered_by_checkpoint":"checkpoint://c"})");
}

TEST(GoldenText, GapLedgerLeavesOutAnEmptyList) {
  GapLedger ledger{2,
                   "gap-ledger://t",
                   "trace://t",
                   SequenceRange{0, 10},
                   LedgerCompleteness::authoritative,
                   human_evidence(),
                   {}};
  std::string head =
      std::string(R"({"schema_version":2,"ledger_ref":"gap-ledger://t","trace_id":"trace://t",)") +
      R"("coverage":{"start_inclusive":0,"end_exclusive":10},"completeness":"authoritative",)" +
      R"("produced_by":)" + kHumanEvidenceJson;
  EXPECT_EQ(text(ledger), head + "}");

  TraceGap second = sample_gap();
  second.gap_id = "gap://t/1-2";
  ledger.gaps = {sample_gap(), second};
  std::string second_json = kSampleGapJson;
  second_json.replace(second_json.find("gap://t/5-9"), 11, "gap://t/1-2");
  EXPECT_EQ(text(ledger), head + R"(,"gaps":[)" + kSampleGapJson + "," + second_json + "]}");
}

TEST(GoldenText, SealAlwaysStatesAnExit) {
  TraceSeal seal{2,
                 "seal://t",
                 "trace://t",
                 50,
                 SequenceRange{0, 10},
                 "gap-ledger://t",
                 "retention-policy://default",
                 SealCompleteness::complete,
                 ProcessExit{},
                 human_evidence(),
                 std::nullopt};
  std::string body =
      std::string(R"({"schema_version":2,"seal_ref":"seal://t","trace_id":"trace://t",)") +
      R"("sealed_at_ms":50,"sealed_horizon":{"start_inclusive":0,"end_exclusive":10},)" +
      R"("gap_ledger_ref":"gap-ledger://t","retention_policy_ref":"retention-policy://default",)" +
      R"("completeness":"complete","process_exit":{"disposition":"unknown","observed_by":"inferred"},)" +
      R"("sealed_by":)" + kHumanEvidenceJson;
  EXPECT_EQ(text(seal), body + "}");
  seal.recovery_ref = "recovery://r";
  EXPECT_EQ(text(seal), body + R"(,"recovery_ref":"recovery://r"})");
}

TerminalControlAction sample_action() {
  TerminalControlAction a;
  a.action_id = "action://a";
  a.trace_id = "trace://t";
  a.sequence = 7;
  a.occurred_at_ms = 11;
  a.target = daemon_terminal();
  a.requested_by = agent_evidence();
  a.executed_by = human_evidence();
  a.action = ControlActionKind{ControlActionKind::Keystrokes{}};
  a.input = metadata_payload(5);
  a.application = ActionApplication{SequenceRange{7, 8}, std::nullopt, 5, 0};
  a.outcome = ActionOutcome::rejected;
  return a;
}

TEST(GoldenText, ControlActionPresence) {
  std::string input = kMetadataPayloadJson;
  input.replace(input.find("42"), 2, "5");
  std::string head =
      std::string(R"({"schema_version":2,"action_id":"action://a","trace_id":"trace://t","sequence":7,)") +
      R"("occurred_at_ms":11,"target":)" + kDaemonTerminalJson + R"(,"requested_by":)" + kAgentEvidenceJson +
      R"(,"executed_by":)" + kHumanEvidenceJson;
  std::string application =
      R"({"requested_range":{"start_inclusive":7,"end_exclusive":8},"requested_byte_count":5,"applied_byte_count":0})";
  EXPECT_EQ(text(sample_action()), head + R"(,"action":{"kind":"keystrokes"},"input":)" + input +
                                       R"(,"application":)" + application + R"(,"outcome":"rejected"})");

  TerminalControlAction full = sample_action();
  full.on_behalf_of = human_evidence();
  full.run_ref = "run://r";
  full.writer_authority_ref = "writer-authority://w";
  full.application.applied_range = SequenceRange{7, 8};
  full.application.applied_byte_count = 5;
  full.outcome = ActionOutcome::applied;
  EXPECT_EQ(text(full),
            head + R"(,"on_behalf_of":)" + kHumanEvidenceJson +
                R"(,"run_ref":"run://r","action":{"kind":"keystrokes"},"input":)" + input +
                R"(,"application":{"requested_range":{"start_inclusive":7,"end_exclusive":8},)"
                R"("applied_range":{"start_inclusive":7,"end_exclusive":8},"requested_byte_count":5,)"
                R"("applied_byte_count":5},"writer_authority_ref":"writer-authority://w",)"
                R"("outcome":"applied"})");
}

TEST(GoldenText, ControlActionKinds) {
  using K = ControlActionKind;
  EXPECT_EQ(text(K{K::Resize{80, 24}}), R"({"kind":"resize","cols":80,"rows":24})");
  EXPECT_EQ(text(K{K::Signal{"x"}}), R"({"kind":"signal","signal":"x"})");
  EXPECT_EQ(text(K{K::Command{}}), R"({"kind":"command"})");
  EXPECT_EQ(text(K{K::Control{"clear"}}), R"({"kind":"control","verb":"clear"})");
  EXPECT_EQ(text(K{K::Expect{}}), R"({"kind":"expect"})");
}

TEST(GoldenText, ObservationListsAreLeftOutWhenEmpty) {
  TerminalObservation o;
  o.observation_id = "observation://o";
  o.trace_id = "trace://t";
  o.observed_at_ms = 12;
  o.observer = human_evidence();
  o.range = SequenceRange{1, 4};
  o.representation = ObservationRepresentation::screen_snapshot;
  o.delivery = ObservationDelivery{ObservationDelivery::Follow{}};
  o.completeness = ObservationCompleteness::sampled;
  o.payload = metadata_payload();
  std::string head =
      std::string(R"({"schema_version":2,"observation_id":"observation://o","trace_id":"trace://t",)") +
      R"("observed_at_ms":12,"observer":)" + kHumanEvidenceJson +
      R"(,"range":{"start_inclusive":1,"end_exclusive":4},"representation":"screen_snapshot",)"
      R"("delivery":{"kind":"follow"},"completeness":"sampled","payload":)" +
      kMetadataPayloadJson;
  EXPECT_EQ(text(o), head + "}");

  o.episode_refs = {sample_episode()};
  o.gap_refs = {"gap://a", "gap://b"};
  EXPECT_EQ(text(o),
            head + R"(,"episode_refs":[)" + kSampleEpisodeJson + R"(],"gap_refs":["gap://a","gap://b"]})");
  EXPECT_EQ(text(ObservationDelivery{ObservationDelivery::Other{"x"}}), R"({"kind":"other","code":"x"})");
}

TEST(GoldenText, EpisodeWritesOnlyItsNonEmptyLists) {
  TerminalEpisode e{2, sample_episode(), 5, std::nullopt, {}, {}, {"action://a"}, {}};
  EXPECT_EQ(text(e), std::string(R"({"schema_version":2,"episode":)") + kSampleEpisodeJson +
                         R"(,"opened_at_ms":5,"action_ids":["action://a"]})");
  e.closed_at_ms = 6;
  e.controlled_by = {human_evidence()};
  e.observed_by = {agent_evidence()};
  e.observation_ids = {"observation://o"};
  EXPECT_EQ(text(e), std::string(R"({"schema_version":2,"episode":)") + kSampleEpisodeJson +
                         R"(,"opened_at_ms":5,"closed_at_ms":6,"controlled_by":[)" + kHumanEvidenceJson +
                         R"(],"observed_by":[)" + kAgentEvidenceJson +
                         R"(],"action_ids":["action://a"],"observation_ids":["observation://o"]})");
}

TEST(GoldenText, Relations) {
  using K = TerminalRelationKind;
  TerminalRelation r{2,
                     "relation://r",
                     "trace://t",
                     3,
                     daemon_terminal(),
                     human_evidence(),
                     K{K::DerivedFrom{sample_episode(), {}}}};
  EXPECT_EQ(text(r),
            std::string(R"({"schema_version":2,"relation_id":"relation://r","trace_id":"trace://t",)") +
                R"("occurred_at_ms":3,"terminal":)" + kDaemonTerminalJson + R"(,"subject":)" +
                kHumanEvidenceJson + R"(,"relation":{"kind":"derived_from","episode":)" + kSampleEpisodeJson +
                R"(,"observation_ids":[]}})");
  EXPECT_EQ(text(K{K::Spawned{}}), R"({"kind":"spawned"})");
  EXPECT_EQ(text(K{K::Controlled{"action://a"}}), R"({"kind":"controlled","action_id":"action://a"})");
  EXPECT_EQ(text(K{K::ResolvedTo{"a://1", "b://2"}}),
            R"({"kind":"resolved_to","source_ref":"a://1","target_ref":"b://2"})");
}

TEST(GoldenText, EqualRecordsGiveEqualBytes) {
  TraceManifest a = sample_manifest();
  TraceManifest b = a;
  EXPECT_EQ(text(a), text(b));
  EXPECT_EQ(text(a), text(a));
  TerminalEvent e = event_with(TerminalEventBody{TerminalEventBody::OutputChunk{retained_payload(), {}}});
  EXPECT_EQ(text(e), text(TerminalEvent(e)));
}

TEST(GoldenText, AppendFormAppends) {
  std::string out = "x";
  ASSERT_TRUE(sequence_range_to_json(SequenceRange{1, 2}, out).has_value());
  ASSERT_TRUE(host_kind_to_json(HostKind::daemon_session, out).has_value());
  EXPECT_EQ(out, R"(x{"start_inclusive":1,"end_exclusive":2}"daemon_session")");
}

}  // namespace
}  // namespace vorlane::trace
