// Small sample records shared by the record tests.
#ifndef TERMINAL_TRACE_CONTRACT_TESTS_RECORDS_FIXTURES_H_
#define TERMINAL_TRACE_CONTRACT_TESTS_RECORDS_FIXTURES_H_

#include "terminal_trace_contract/records.h"

namespace vorlane::trace::testing {

inline PrincipalEvidence human_evidence() {
  return PrincipalEvidence{PrincipalRef{PrincipalRef::Human{"human://ann"}}, "evidence://e1",
                           PrincipalAuthentication::local_capability, EvidenceConfidence::exact};
}
inline constexpr char kHumanEvidenceJson[] =
    R"({"principal":{"kind":"human","principal_ref":"human://ann"},"evidence_ref":"evidence://e1",)"
    R"("authentication":"local_capability","confidence":"exact"})";

inline PrincipalEvidence agent_evidence() {
  return PrincipalEvidence{
      PrincipalRef{PrincipalRef::AiSession{SessionId{AiSessionProvider::codex, "0123456789ab", "01234567"}}},
      "evidence://agent", PrincipalAuthentication::provider_receipt, EvidenceConfidence::high};
}
inline constexpr char kAgentEvidenceJson[] =
    R"({"principal":{"kind":"ai_session","session":{"provider":"codex","native_id":"0123456789ab",)"
    R"("short":"01234567"}},"evidence_ref":"evidence://agent","authentication":"provider_receipt",)"
    R"("confidence":"high"})";

inline TerminalRef daemon_terminal() {
  TerminalRef t;
  t.machine_ref = "machine://m1";
  t.host = TerminalHost{HostKind::daemon_session, "host://pty-daemon/s-1",
                        "boot://pty-daemon/b-1",  3,
                        AdapterKind::con_pty,     "adapter://conpty",
                        "terminal://s-1",         PtySessionRef{"s-1", "b-1", 3}};
  return t;
}
inline constexpr char kDaemonTerminalJson[] =
    R"({"machine_ref":"machine://m1","host":{"kind":"daemon_session","host_instance_ref":"host://pty-daemon/s-1",)"
    R"("host_boot_ref":"boot://pty-daemon/b-1","generation":3,"adapter_kind":"con_pty",)"
    R"("adapter_ref":"adapter://conpty","native_surface_ref":"terminal://s-1",)"
    R"("daemon_session":{"session_id":"s-1","daemon_boot_id":"b-1","session_generation":3}}})";

inline PayloadDescriptor metadata_payload(std::uint64_t byte_len = 42) {
  return PayloadDescriptor{PayloadDescriptor::Metadata{
      PayloadDigest{PayloadDigest::Omitted{DigestOmissionReason::metadata_only_policy}}, byte_len,
      SensitivityDisposition{SensitivityDisposition::Unknown{}}}};
}
inline constexpr char kMetadataPayloadJson[] =
    R"({"storage":"metadata","digest":{"kind":"omitted","reason":"metadata_only_policy"},"byte_len":42,)"
    R"("sensitivity":{"status":"unknown"}})";

inline EpisodeRef sample_episode() {
  return EpisodeRef{"episode://ep1", "trace://t", SequenceRange{2, 9}};
}
inline constexpr char kSampleEpisodeJson[] =
    R"({"episode_id":"episode://ep1","trace_id":"trace://t","range":{"start_inclusive":2,"end_exclusive":9}})";

inline PayloadDescriptor retained_payload() {
  PayloadAuthorization grant{"grant://g1", PayloadScope{PayloadScope::Episode{sample_episode()}},
                             human_evidence(), 100, 200};
  return PayloadDescriptor{PayloadDescriptor::Retained{
      "payload://p1", PayloadDigest{PayloadDigest::ContentSha256{std::string(64, 'a'), agent_evidence()}}, 7,
      PayloadRepresentation::exact,
      SensitivityDisposition{SensitivityDisposition::ApprovedSensitive{"approval://ok"}}, grant}};
}

inline TraceGap sample_gap() {
  return TraceGap{"gap://t/5-9", "trace://t", SequenceRange{5, 9}, "data_lane_busy", 4,
                  std::nullopt,  std::nullopt};
}
inline constexpr char kSampleGapJson[] =
    R"({"gap_id":"gap://t/5-9","trace_id":"trace://t","range":{"start_inclusive":5,"end_exclusive":9},)"
    R"("reason_code":"data_lane_busy","dropped_event_count":4})";

inline TerminalEvent event_with(TerminalEventBody body) {
  return TerminalEvent{2, "event://t/1", "trace://t", 1, 1700000000000, std::move(body)};
}
inline constexpr char kEventPrefixJson[] =
    R"({"schema_version":2,"event_id":"event://t/1","trace_id":"trace://t","sequence":1,)"
    R"("occurred_at_ms":1700000000000,"body":)";

}  // namespace vorlane::trace::testing

#endif  // TERMINAL_TRACE_CONTRACT_TESTS_RECORDS_FIXTURES_H_
