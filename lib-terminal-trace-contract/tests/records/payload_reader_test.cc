// Reading payload and principal records back inside a stored event's output chunk.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "terminal_trace_contract/readers.h"
#include "vorlane/json/reader.h"

namespace vorlane::trace {
namespace {

using namespace testing;

const std::string kOmitted = R"({"kind":"omitted","reason":"unknown"})";
const std::string kUnknown = R"({"status":"unknown"})";
const std::string kEvidence =
    R"({"principal":{"kind":"human","principal_ref":"human://h"},"evidence_ref":"e","authentication":"unknown",)"
    R"("confidence":"low"})";

// An event whose output chunk carries `payload`.
std::string chunk(const std::string& payload) {
  return R"({"schema_version":2,"event_id":"e","trace_id":"t","sequence":1,"occurred_at_ms":5,)"
         R"("body":{"kind":"output_chunk","payload":)" +
         payload + R"(,"stream_semantics":"posix_pty_bytes"}})";
}
std::string metadata(const std::string& digest, const std::string& sensitivity) {
  return R"({"storage":"metadata","digest":)" + digest + R"(,"byte_len":1,"sensitivity":)" + sensitivity +
         "}";
}
std::string with_principal(const std::string& principal) {
  return metadata(R"({"kind":"content_sha256","digest":"d","disclosure_accepted_by":{"principal":)" +
                      principal + R"(,"evidence_ref":"e","authentication":"unknown","confidence":"low"}})",
                  kUnknown);
}
std::string authorization(const std::string& scope) {
  return R"({"grant_ref":"g","scope":)" + scope + R"(,"granted_by":)" + kEvidence +
         R"(,"granted_at_ms":1,"expires_at_ms":2})";
}
std::string retained(const std::string& authorization_member) {
  return R"({"storage":"retained","payload_ref":"p","digest":)" + kOmitted +
         R"(,"byte_len":1,"representation":"exact","sensitivity":)" + kUnknown + authorization_member + "}";
}

PayloadDescriptor read_payload(const std::string& payload) {
  auto e = terminal_event_from_json(chunk(payload));
  EXPECT_TRUE(e.has_value()) << payload << ": " << (e ? "" : e.error().display());
  if (!e) return {};
  return std::get<TerminalEventBody::OutputChunk>(e->body.value).payload;
}

struct Refusal {
  const char* name;
  std::string payload;
  std::string message;
};

TEST(PayloadReader, RefusalsCarryTheExactMessage) {
  const std::string kPrincipalKinds = "one of `ai_session`, `human`, `service`, `unknown`";
  std::vector<Refusal> cases = {
      {"retained without authorization", retained(""), "missing field `authorization`"},
      {"retained with a null authorization", retained(R"(,"authorization":null)"),
       "invalid type: null, expected struct PayloadAuthorization"},
      {"redacted with one more key",
       metadata(kOmitted, R"({"status":"redacted","evidence_ref":"x","note":1})"),
       "unknown field `note`, expected `evidence_ref`"},
      {"redacted by index without its reference", metadata(kOmitted, R"({"status":1})"),
       "missing field `evidence_ref`"},
      {"action scope with an episode key",
       retained(R"(,"authorization":)" +
                authorization(R"({"kind":"action","trace_id":"t","action_id":"a","episode":1})")),
       "unknown field `episode`, expected `trace_id` or `action_id`"},
      {"metadata with an extra key", R"({"storage":"metadata","x":1})",
       "unknown field `x`, expected one of `digest`, `byte_len`, `sensitivity`"},
      {"principal kind beyond the variants", with_principal(R"({"kind":4,"principal_ref":"h"})"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"principal kind with a capital", with_principal(R"({"kind":"Human","principal_ref":"h"})"),
       "unknown variant `Human`, expected " + kPrincipalKinds},
      {"principal kind negative", with_principal(R"({"kind":-1,"principal_ref":"h"})"),
       "invalid type: integer `-1`, expected variant identifier"},
      {"principal without kind and with a wrong body", with_principal(R"({"principal_ref":5})"),
       "missing field `kind`"},
      {"principal as text", with_principal(R"("human://h")"),
       R"(invalid type: string "human://h", expected internally tagged enum PrincipalRef)"},
      {"principal body with a foreign key",
       with_principal(R"({"kind":"human","principal_ref":"h","local_ref":"l"})"),
       "unknown field `local_ref`, expected `principal_ref`"},
      {"principal array of the tag alone", with_principal(R"(["service"])"),
       "invalid length 0, expected struct variant PrincipalRef::Service with 1 element"},
      {"principal array with two more", with_principal(R"(["service","a","b"])"),
       "invalid length 2, expected 1 element in sequence"},
      {"session without short",
       with_principal(R"({"kind":"ai_session","session":{"provider":"codex","native_id":"n"}})"),
       "missing field `short`"},
      {"session provider unknown",
       with_principal(R"({"kind":"ai_session","session":{"provider":"other","native_id":"n","short":"n"}})"),
       "unknown variant `other`, expected one of `claude`, `codex`, `grok`, `opencode`, `antigravity`, "
       "`cursor`, "
       "`gemini`, `trajectory`"},
      {"session with a repeated known key",
       with_principal(
           R"({"kind":"ai_session","session":{"provider":"codex","native_id":"n","native_id":"n","short":"n"}})"),
       "duplicate field `native_id`"},
      {"evidence with a fifth member",
       metadata(
           R"({"kind":"content_sha256","digest":"d","disclosure_accepted_by":{"principal":{"kind":"human",)"
           R"("principal_ref":"h"},"evidence_ref":"e","authentication":"unknown","confidence":"low","x":1}})",
           kUnknown),
       "unknown field `x`, expected one of `principal`, `evidence_ref`, `authentication`, `confidence`"},
      {"confidence with a capital",
       metadata(
           R"({"kind":"content_sha256","digest":"d","disclosure_accepted_by":{"principal":{"kind":"human",)"
           R"("principal_ref":"h"},"evidence_ref":"e","authentication":"unknown","confidence":"Exact"}})",
           kUnknown),
       "unknown variant `Exact`, expected one of `exact`, `high`, `medium`, `low`, `unknown`"},
      {"keyed digest array of one string", metadata(R"(["keyed_hmac_sha256","k"])", kUnknown),
       "invalid length 1, expected struct variant PayloadDigest::KeyedHmacSha256 with 2 elements"},
      {"omitted digest array with one more", metadata(R"(["omitted","unknown",1])", kUnknown),
       "invalid length 2, expected 1 element in sequence"},
      {"digest as a number", metadata("5", kUnknown),
       "invalid type: integer `5`, expected internally tagged enum PayloadDigest"},
      {"sensitivity as null", metadata(kOmitted, "null"),
       "invalid type: null, expected internally tagged enum SensitivityDisposition"},
      {"sensitivity status beyond the variants", metadata(kOmitted, R"({"status":4})"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"scope kind beyond the variants", retained(R"(,"authorization":)" + authorization(R"({"kind":2})")),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"storage beyond the variants", R"({"storage":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"payload as text", R"("metadata")",
       R"(invalid type: string "metadata", expected internally tagged enum PayloadDescriptor)"},
      {"representation as a number",
       R"({"storage":"retained","payload_ref":"p","digest":)" + kOmitted +
           R"(,"byte_len":1,"representation":1})",
       "invalid type: integer `1`, expected string or map"},
      {"negative byte length",
       R"({"storage":"tombstoned","tombstone_ref":"t","digest":)" + kOmitted + R"(,"byte_len":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"episode scope with a short range",
       retained(
           R"(,"authorization":)" +
           authorization(R"({"kind":"episode","episode":{"episode_id":"e","trace_id":"t","range":[1]}})")),
       "invalid length 1, expected struct SequenceRange with 2 elements"},
      {"episode scope as null",
       retained(R"(,"authorization":)" + authorization(R"({"kind":"episode","episode":null})")),
       "invalid type: null, expected struct EpisodeRef"},
      {"authorization array too short", retained(R"(,"authorization":["g"])"),
       "invalid length 1, expected struct PayloadAuthorization with 5 elements"},
  };
  for (const Refusal& c : cases) {
    auto r = terminal_event_from_json(chunk(c.payload));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name << "\n" << c.payload;
  }
}

TEST(PayloadReader, TagsMayStandAnywhereOrBeIndexes) {
  PayloadDescriptor canonical = read_payload(metadata(kOmitted, kUnknown));
  EXPECT_EQ(read_payload(R"({"digest":{"reason":"unknown","kind":"omitted"},"byte_len":1,)"
                         R"("sensitivity":{"status":"unknown"},"storage":"metadata"})"),
            canonical);
  EXPECT_EQ(read_payload(R"({"storage":0,"digest":{"kind":0,"reason":{"unknown":null}},"byte_len":1,)"
                         R"("sensitivity":{"status":3}})"),
            canonical);
  EXPECT_EQ(read_payload(R"(["metadata",["omitted","unknown"],1,[3]])"), canonical);

  auto redacted = read_payload(metadata(kOmitted, R"({"status":1,"evidence_ref":"evidence://x"})"));
  EXPECT_EQ(std::get<PayloadDescriptor::Metadata>(redacted.value).sensitivity,
            SensitivityDisposition{SensitivityDisposition::Redacted{"evidence://x"}});
  auto not_detected =
      read_payload(metadata(kOmitted, R"({"evidence_ref":"evidence://x","status":"not_detected"})"));
  EXPECT_EQ(std::get<PayloadDescriptor::Metadata>(not_detected.value).sensitivity, SensitivityDisposition{});
}

TEST(PayloadReader, PrincipalsByIndexAndWithoutSchemeChecks) {
  auto principal_of = [](const std::string& principal) {
    PayloadDescriptor p = read_payload(with_principal(principal));
    const auto& digest = std::get<PayloadDescriptor::Metadata>(p.value).digest;
    return std::get<PayloadDigest::ContentSha256>(digest.value).disclosure_accepted_by.principal;
  };
  EXPECT_EQ(principal_of(R"({"kind":1,"principal_ref":"x"})"), PrincipalRef{PrincipalRef::Human{"x"}});
  EXPECT_EQ(principal_of(R"({"principal_ref":"human://h","kind":2})"),
            PrincipalRef{PrincipalRef::Service{"human://h"}});
  EXPECT_EQ(principal_of(R"(["unknown",""])"), PrincipalRef{PrincipalRef::Unknown{""}});
  EXPECT_EQ(principal_of(R"({"kind":"ai_session","session":{"short":"s","provider":"cursor","native_id":"n",)"
                         R"("extra":[1,{"x":null}],"more":null}})"),
            (PrincipalRef{PrincipalRef::AiSession{SessionId{AiSessionProvider::cursor, "n", "s"}}}));
}

TEST(PayloadReader, RetainedDescriptorWithEveryNestedRecord) {
  std::string payload = retained(
      R"(,"authorization":)" +
      authorization(R"({"kind":"episode","episode":["e","t",{"start_inclusive":3,"end_exclusive":4}]})"));
  PayloadDescriptor p = read_payload(payload);
  const auto& r = std::get<PayloadDescriptor::Retained>(p.value);
  EXPECT_EQ(r.representation, PayloadRepresentation::exact);
  EXPECT_EQ(r.authorization.scope,
            (PayloadScope{PayloadScope::Episode{EpisodeRef{"e", "t", SequenceRange{3, 4}}}}));
  EXPECT_EQ(r.authorization.granted_by.principal, PrincipalRef{PrincipalRef::Human{"human://h"}});
  EXPECT_EQ(r.authorization.expires_at_ms, 2u);

  auto exact = read_payload(
      R"({"storage":"retained","payload_ref":"p","digest":)" + kOmitted +
      R"(,"byte_len":18446744073709551615,"representation":{"exact":null},"sensitivity":)" + kUnknown +
      R"(,"authorization":)" + authorization(R"({"kind":"action","trace_id":"t","action_id":"a"})") + "}");
  EXPECT_EQ(std::get<PayloadDescriptor::Retained>(exact.value).byte_len, 18446744073709551615u);
}

TEST(ContentReaders, ReadBufferedValuesWithoutPosition) {
  auto tree = json::parse(R"({"principal":{"kind":"unknown","local_ref":"u"},"evidence_ref":"e",)"
                          R"("authentication":{"unauthenticated":{}},"confidence":"unknown"})");
  ASSERT_TRUE(tree.has_value());
  auto evidence = principal_evidence_from_content(*tree);
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(evidence->authentication, PrincipalAuthentication::unauthenticated);

  auto bad = json::parse(R"({"principal":{"kind":"unknown","local_ref":"u"},"evidence_ref":null})");
  ASSERT_TRUE(bad.has_value());
  auto refused = principal_evidence_from_content(*bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid type: null, expected a string");
  EXPECT_FALSE(refused.error().positioned());
}

}  // namespace
}  // namespace vorlane::trace
