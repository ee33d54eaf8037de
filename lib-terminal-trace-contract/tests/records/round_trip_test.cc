// Written records read back equal: every event body kind and every payload variant.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "terminal_trace_contract/readers.h"
#include "terminal_trace_contract/writers.h"
#include "vorlane/json/reader.h"

namespace vorlane::trace {
namespace {

using namespace testing;
using B = TerminalEventBody;

void expect_round_trip(const TerminalEvent& e) {
  auto text = terminal_event_to_json(e);
  ASSERT_TRUE(text.has_value());
  auto back = terminal_event_from_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << *text;
  EXPECT_EQ(*back, e) << *text;
}

std::vector<PayloadDescriptor> every_payload_variant() {
  std::vector<PayloadDescriptor> out;
  const std::vector<PayloadDigest> digests = {
      PayloadDigest{PayloadDigest::Omitted{DigestOmissionReason::sensitive_without_grant}},
      PayloadDigest{PayloadDigest::KeyedHmacSha256{"key-epoch://1", std::string(64, 'f')}},
      PayloadDigest{PayloadDigest::ContentSha256{std::string(64, '0'), agent_evidence()}},
  };
  const std::vector<SensitivityDisposition> sensitivities = {
      SensitivityDisposition{SensitivityDisposition::NotDetected{}},
      SensitivityDisposition{SensitivityDisposition::Redacted{"evidence://r"}},
      SensitivityDisposition{SensitivityDisposition::ApprovedSensitive{"approval://a"}},
      SensitivityDisposition{SensitivityDisposition::Unknown{}},
  };
  const std::vector<PayloadScope> scopes = {
      PayloadScope{PayloadScope::Action{"trace://t", "action://a"}},
      PayloadScope{PayloadScope::Episode{sample_episode()}},
  };
  const std::vector<PrincipalRef> principals = {
      PrincipalRef{PrincipalRef::AiSession{SessionId{AiSessionProvider::gemini, "abcdefghij", "abcdefgh"}}},
      PrincipalRef{PrincipalRef::Human{"human://h"}},
      PrincipalRef{PrincipalRef::Service{"service://s"}},
      PrincipalRef{PrincipalRef::Unknown{"unknown://u"}},
  };
  for (const auto& digest : digests) {
    for (const auto& sensitivity : sensitivities) {
      out.push_back(PayloadDescriptor{PayloadDescriptor::Metadata{digest, 0, sensitivity}});
    }
    out.push_back(PayloadDescriptor{PayloadDescriptor::Tombstoned{"tombstone://t", digest, 9}});
  }
  for (const auto& scope : scopes) {
    for (const auto& principal : principals) {
      PrincipalEvidence granter{principal, "evidence://g", PrincipalAuthentication::protected_channel,
                                EvidenceConfidence::low};
      out.push_back(PayloadDescriptor{
          PayloadDescriptor::Retained{"payload://p", digests[2], std::numeric_limits<std::uint64_t>::max(),
                                      PayloadRepresentation::redacted, sensitivities[1],
                                      PayloadAuthorization{"grant://g", scope, granter, 1, 2}}});
    }
  }
  return out;
}

TEST(RoundTrip, EveryEventBodyKind) {
  TraceGap full_gap = sample_gap();
  full_gap.dropped_byte_count = 0;
  full_gap.recovered_by_checkpoint = "checkpoint://c";
  const std::vector<TerminalEventBody> bodies = {
      B{B::Lifecycle{LifecyclePhase::discovered, std::nullopt}},
      B{B::Lifecycle{LifecyclePhase::exited,
                     ProcessExit{ExitDisposition::natural, 0, std::nullopt, false, std::nullopt,
                                 ExitObservedBy::process_owned, std::nullopt}}},
      B{B::Lifecycle{LifecyclePhase::lost,
                     ProcessExit{ExitDisposition::forced, std::nullopt, "SIGKILL", std::nullopt, "gone",
                                 ExitObservedBy::shell_reported, "action://kill"}}},
      B{B::OutputChunk{metadata_payload(), StreamSemantics::rendered_snapshot}},
      B{B::InputAction{"action://a"}},
      B{B::HostControlInput{"adapter-control://c"}},
      B{B::Resize{0, 65535, ResizeResult{}}},
      B{B::Resize{80, 24, ResizeResult{ResizeResult::Applied{80, 24}}}},
      B{B::Resize{80, 24, ResizeResult{ResizeResult::Failed{"f"}}}},
      B{B::Process{4294967295u, "executable://x"}},
      B{B::Checkpoint{"checkpoint://c", false}},
      B{B::Gap{sample_gap()}},
      B{B::Gap{full_gap}},
      B{B::Eof{}},
      B{B::Error{"e \xE2\x82\xAC \"quoted\"\n"}},
      B{B::Attached{"relation://a"}},
      B{B::Detached{"relation://d"}},
      B{B::RetentionTombstone{"tombstone://t"}},
  };
  std::size_t kinds_seen = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i == 0 || bodies[i].value.index() != bodies[i - 1].value.index()) ++kinds_seen;
    TerminalEvent e = event_with(bodies[i]);
    e.sequence = std::numeric_limits<std::uint64_t>::max() - i;
    expect_round_trip(e);
  }
  EXPECT_EQ(kinds_seen, std::variant_size_v<decltype(TerminalEventBody::value)>);
}

TEST(RoundTrip, EveryPayloadVariantInsideAnOutputChunk) {
  std::vector<PayloadDescriptor> payloads = every_payload_variant();
  for (const PayloadDescriptor& p : payloads) {
    expect_round_trip(event_with(B{B::OutputChunk{p, StreamSemantics::posix_pty_bytes}}));
  }
}

TEST(RoundTrip, StoredGaps) {
  TraceGap g = sample_gap();
  for (int variant = 0; variant < 4; ++variant) {
    g.dropped_byte_count = (variant & 1) ? std::optional<std::uint64_t>(77) : std::nullopt;
    g.recovered_by_checkpoint = (variant & 2) ? std::optional<std::string>("checkpoint://c") : std::nullopt;
    auto text = trace_gap_to_json(g);
    ASSERT_TRUE(text.has_value());
    auto back = trace_gap_from_json(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, g);
  }
}

TEST(RoundTrip, RequestRecordsReadFromContent) {
  TerminalControlAttribution a{
      2, "action://a", 5, PtySessionRef{"s", "b", 1}, agent_evidence(), human_evidence(), "run://r"};
  auto tree = json::parse(R"({"schema_version":2,"action_id":"action://a","requested_at_ms":5,)"
                          R"("target_pty":{"session_id":"s","daemon_boot_id":"b","session_generation":1},)"
                          R"("requested_by":)" +
                          std::string(kAgentEvidenceJson) + R"(,"on_behalf_of":)" + kHumanEvidenceJson +
                          R"(,"run_ref":"run://r"})");
  ASSERT_TRUE(tree.has_value());
  auto back = control_attribution_from_content(*tree);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, a);
}

}  // namespace
}  // namespace vorlane::trace
