#include "pty_protocol/attributed_write.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace vorlane::pty {
namespace {

using testing::decoded;
using testing::error_of;
using testing::kAttribution;
using testing::kEvidence;
using testing::with;
using E = DaemonWireError;

const std::string kWrite = R"({"type":"attributed-write","sessionId":"s1","ownerId":"ctl-1","leaseEpoch":4,)"
                           R"("inputBase64":"bHMK","attribution":)" +
                           kAttribution + "}";

AttributedWriteRequest write_of(std::string_view line) {
  return std::get<AttributedWriteRequest>(decoded(line).body);
}

TEST(AttributedWrite, Decodes) {
  AttributedWriteRequest w = write_of(with(kWrite, "clientTag", R"({"x":[1]})"));
  EXPECT_EQ(w.session_id, "s1");
  EXPECT_EQ(w.owner_id, "ctl-1");
  EXPECT_EQ(w.lease_epoch, 4u);
  EXPECT_EQ(w.input_base64, "bHMK");
  EXPECT_EQ(w.attribution.action_id, "action://a1");
  EXPECT_EQ(w.attribution.requested_at_ms, 1700000000000u);
  EXPECT_EQ(w.attribution.target_pty, (trace::PtySessionRef{"s1", std::string("boot-1"), uint64_t{1}}));
  EXPECT_EQ(w.attribution.on_behalf_of, std::nullopt);
  EXPECT_EQ(w.attribution.run_ref, std::nullopt);
  EXPECT_EQ(validate_attributed_write_request(w), std::string("ls\n"));

  const std::vector<std::pair<std::string, std::string>> failures = {
      {with(kWrite, "inputBase64", R"("bHMK")").replace(kWrite.size() - 1, 0, R"(,"inputBase64":"x")"),
       "duplicate field `inputBase64`"},
      {with(kWrite, "attribution", std::nullopt), "missing field `attribution`"},
      {with(kWrite, "leaseEpoch", "-4"), "invalid value: integer `-4`, expected u64"},
      {with(kWrite, "attribution", "null"), "invalid type: null, expected struct TerminalControlAttribution"},
      {R"(["attributed-write","s1","o",1,"bHMK",{}])",
       "invalid type: sequence, expected struct variant DaemonRequest::AttributedWrite"},
  };
  for (const auto& [line, message] : failures) EXPECT_EQ(error_of(line), message) << line;
}

TEST(AttributedWrite, Checks) {
  const AttributedWriteRequest base = write_of(kWrite);
  const std::string max_text(1398104, 'A');
  std::string max_padded = max_text;
  max_padded.replace(max_padded.size() - 2, 2, "==");
  struct Case {
    std::string name;
    std::function<void(AttributedWriteRequest&)> change;
    E expected;
  };
  const std::vector<Case> cases = {
      {"blank session id", [](auto& w) { w.session_id = " "; }, E::EmptyField("session_id")},
      {"blank owner id", [](auto& w) { w.owner_id = "\u00a0"; }, E::EmptyField("owner_id")},
      {"owner id of 257 bytes", [](auto& w) { w.owner_id = std::string(257, 'o'); },
       E::FieldTooLong("owner_id", 257, 256)},
      {"lease epoch 0 before everything else",
       [](auto& w) {
         w.lease_epoch = 0;
         w.attribution.schema_version = 1;
         w.input_base64 = "";
       },
       E::ZeroField("lease_epoch")},
      {"attribution schema version 1", [](auto& w) { w.attribution.schema_version = 1; },
       E::InvalidAttribution("unsupported terminal-trace schema version 1; expected 2")},
      {"attribution without exact identity", [](auto& w) { w.attribution.target_pty.daemon_boot_id.reset(); },
       E::InvalidAttribution(
           "control_attribution.target_pty is inconsistent: exact-daemon-identity-required")},
      {"invalid attribution targeting another session",
       [](auto& w) {
         w.attribution.action_id = "act://x";
         w.attribution.target_pty.session_id = "other";
       },
       E::InvalidAttribution("control_attribution.action_id must begin with action://")},
      {"target session in other letter case", [](auto& w) { w.attribution.target_pty.session_id = "S1"; },
       E::AttributionSessionMismatch()},
      {"target session with a surrounding blank",
       [](auto& w) { w.attribution.target_pty.session_id = "s1 "; }, E::AttributionSessionMismatch()},
      {"empty input", [](auto& w) { w.input_base64 = ""; }, E::EmptyInput()},
      {"input of blanks", [](auto& w) { w.input_base64 = "    "; }, E::InputNotBase64()},
      {"input text of 1398105 bytes", [](auto& w) { w.input_base64 = std::string(1398105, '*'); },
       E::InputTooLarge(1398105, 1398104)},
      {"unpadded maximal text decodes too long", [&](auto& w) { w.input_base64 = max_text; },
       E::InputTooLarge(1048578, 1048576)},
      {"one byte without padding", [](auto& w) { w.input_base64 = "AQ"; }, E::InputNotBase64()},
      {"one byte with leftover bits", [](auto& w) { w.input_base64 = "AR=="; }, E::InputNotBase64()},
      {"text broken into lines", [](auto& w) { w.input_base64 = "bHMK\nbHMK"; }, E::InputNotBase64()},
      {"url-safe alphabet", [](auto& w) { w.input_base64 = "-_-_"; }, E::InputNotBase64()},
      {"padding inside", [](auto& w) { w.input_base64 = "AQ==bHMK"; }, E::InputNotBase64()},
      {"only padding", [](auto& w) { w.input_base64 = "===="; }, E::InputNotBase64()},
  };
  for (const Case& c : cases) {
    AttributedWriteRequest w = base;
    c.change(w);
    auto r = validate_attributed_write_request(w);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().text();
  }

  AttributedWriteRequest one = base;
  one.input_base64 = "AQ==";
  EXPECT_EQ(validate_attributed_write_request(one), std::string(1, '\x01'));
  AttributedWriteRequest largest = base;
  largest.input_base64 = max_padded;
  auto decoded_largest = validate_attributed_write_request(largest);
  ASSERT_TRUE(decoded_largest.has_value());
  EXPECT_EQ(decoded_largest->size(), 1048576u);
}

// The records of the attribution, read on the request path.
TEST(AttributionRecords, Decoding) {
  auto attribution_error = [](std::string_view attribution) {
    return error_of(with(kWrite, "attribution", attribution));
  };
  auto attribution_of = [](std::string_view attribution) {
    return write_of(with(kWrite, "attribution", attribution)).attribution;
  };
  auto evidence_error = [&](std::string_view evidence) {
    return attribution_error(with(kAttribution, "requested_by", evidence));
  };
  auto principal_error = [&](std::string_view principal) {
    return evidence_error(with(kEvidence, "principal", principal));
  };

  // Optional members absent or null.
  auto nulls = attribution_of(with(with(kAttribution, "on_behalf_of", "null"), "run_ref", "null"));
  EXPECT_EQ(nulls.on_behalf_of, std::nullopt);
  EXPECT_EQ(nulls.run_ref, std::nullopt);
  auto both = attribution_of(with(with(kAttribution, "on_behalf_of", kEvidence), "run_ref", R"("run://r")"));
  EXPECT_TRUE(both.on_behalf_of.has_value());
  EXPECT_EQ(both.run_ref, "run://r");
  EXPECT_EQ(attribution_of(with(kAttribution, "schema_version", "1")).schema_version, 1u);
  auto bare_target = attribution_of(with(kAttribution, "target_pty", R"({"session_id":"s1"})"));
  EXPECT_EQ(bare_target.target_pty, (trace::PtySessionRef{"s1", std::nullopt, std::nullopt}));
  auto array5 = attribution_of(R"([2,"action://a",1,["s1"],)" + kEvidence + "]");
  EXPECT_EQ(array5.target_pty.session_id, "s1");
  EXPECT_EQ(array5.run_ref, std::nullopt);
  EXPECT_EQ(attribution_of(with(kAttribution, "target_pty",
                                R"({"session_id":"s1","session_generation":18446744073709551615})"))
                .target_pty.session_generation,
            18446744073709551615u);

  // Principals.
  auto principal_of = [&](std::string_view principal) {
    return attribution_of(with(kAttribution, "requested_by", with(kEvidence, "principal", principal)))
        .requested_by.principal;
  };
  using P = trace::PrincipalRef;
  EXPECT_EQ(principal_of(R"({"principal_ref":"human://a","kind":"human"})"), P{P::Human{"human://a"}});
  EXPECT_EQ(principal_of(R"({"kind":1,"principal_ref":"h"})"), P{P::Human{"h"}});
  EXPECT_EQ(principal_of(R"(["service","service://s"])"), P{P::Service{"service://s"}});
  EXPECT_EQ(
      principal_of(
          R"({"kind":"ai_session","session":{"provider":"codex","native_id":"abcdefghij","short":"x","extra":[1]}})"),
      (P{P::AiSession{trace::SessionId{trace::AiSessionProvider::codex, "abcdefghij", "x"}}}));
  EXPECT_EQ(principal_of(R"({"kind":"unknown","local_ref":"unknown://l"})"), P{P::Unknown{"unknown://l"}});
  auto exact =
      attribution_of(with(kAttribution, "requested_by", with(kEvidence, "confidence", R"({"exact":null})")));
  EXPECT_EQ(exact.requested_by.confidence, trace::EvidenceConfidence::exact);

  const std::string seven =
      "one of `schema_version`, `action_id`, `requested_at_ms`, `target_pty`, `requested_by`, "
      "`on_behalf_of`, "
      "`run_ref`";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {attribution_error(with(kAttribution, "schema_version", "4294967296")),
       "invalid value: integer `4294967296`, expected u32"},
      {attribution_error(with(kAttribution, "schema_version", "2.5")),
       "invalid type: floating point `2.5`, expected u32"},
      {attribution_error(R"([2,"action://a",1,["s1"]])"),
       "invalid length 4, expected struct TerminalControlAttribution with 7 elements"},
      {attribution_error(R"([2,"action://a",1,["s1"],)" + kEvidence + ",null,null,1]"),
       "invalid length 8, expected 7 elements in sequence"},
      {attribution_error(with(kAttribution, "actionId", R"("a")")),
       "unknown field `actionId`, expected " + seven},
      {attribution_error(with(kAttribution, "requested_at_ms", "-1")),
       "invalid value: integer `-1`, expected u64"},
      {attribution_error(with(kAttribution, "target_pty",
                              R"({"session_id":"s","daemon_boot_id":null,"daemon_boot_id":"b"})")),
       "duplicate field `daemon_boot_id`"},
      {attribution_error(with(kAttribution, "target_pty", R"({"session_id":"s","session_generation":-1})")),
       "invalid value: integer `-1`, expected u64"},
      {attribution_error(with(kAttribution, "target_pty", R"({"session_id":"s","x":1})")),
       "unknown field `x`, expected one of `session_id`, `daemon_boot_id`, `session_generation`"},
      {attribution_error(with(kAttribution, "target_pty", R"(["s","b",1,2])")),
       "invalid length 4, expected 3 elements in sequence"},
      {attribution_error(with(kAttribution, "target_pty", "[]")),
       "invalid length 0, expected struct PtySessionRef with 3 elements"},
      {attribution_error(with(kAttribution, "on_behalf_of", "null")
                             .replace(kAttribution.size() - 1, 0, R"(,"on_behalf_of":null)")),
       "duplicate field `on_behalf_of`"},
      {evidence_error(with(kEvidence, "fifth", "1")),
       "unknown field `fifth`, expected one of `principal`, `evidence_ref`, `authentication`, `confidence`"},
      {evidence_error("null"), "invalid type: null, expected struct PrincipalEvidence"},
      {evidence_error(with(kEvidence, "evidence_ref", "null")), "invalid type: null, expected a string"},
      {evidence_error(with(kEvidence, "confidence", R"("Exact")")),
       "unknown variant `Exact`, expected one of `exact`, `high`, `medium`, `low`, `unknown`"},
      {evidence_error(with(kEvidence, "confidence", "{}")),
       "invalid value: map, expected map with a single key"},
      {evidence_error(with(kEvidence, "confidence", "0")),
       "invalid type: integer `0`, expected string or map"},
      {evidence_error(with(kEvidence, "authentication", R"({"unknown":[]})")),
       "invalid type: sequence, expected unit"},
      {evidence_error(R"([{"kind":"human","principal_ref":"h"},"evidence://e","unknown"])"),
       "invalid length 3, expected struct PrincipalEvidence with 4 elements"},
      {principal_error(R"({"kind":"human","principal_ref":"h","local_ref":"l"})"),
       "unknown field `local_ref`, expected `principal_ref`"},
      {principal_error(R"({"kind":4,"principal_ref":"h"})"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {principal_error(R"({"kind":"Human","principal_ref":"h"})"),
       "unknown variant `Human`, expected one of `ai_session`, `human`, `service`, `unknown`"},
      {principal_error(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier"},
      {principal_error(R"({"principal_ref":5})"), "missing field `kind`"},
      {principal_error(R"({"kind":"human","kind":"human"})"), "duplicate field `kind`"},
      {principal_error(R"(["service"])"),
       "invalid length 0, expected struct variant PrincipalRef::Service with 1 element"},
      {principal_error(R"(["service","a","b"])"), "invalid length 2, expected 1 element in sequence"},
      {principal_error("[]"), "missing field `kind`"},
      {principal_error(R"("human")"),
       "invalid type: string \"human\", expected internally tagged enum PrincipalRef"},
      {principal_error(R"({"kind":"ai_session","session":{"provider":"codex","native_id":"n"}})"),
       "missing field `short`"},
      {principal_error(R"({"kind":"ai_session","session":["claude","n"]})"),
       "invalid length 2, expected struct SessionId with 3 elements"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace vorlane::pty
