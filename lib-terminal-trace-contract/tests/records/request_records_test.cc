// Contract records that control requests carry, read from buffered content by the same decoders.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "terminal_trace_contract/readers.h"
#include "vorlane/json/reader.h"

namespace vorlane::trace {
namespace {

using namespace testing;

json::Value tree(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

const std::string kEvidence = testing::kHumanEvidenceJson;
// The 14 members of a bundle request that must be present, in declaration order, as array elements.
const std::string kBundleHead =
    R"(2,"delivery://d","trace://t",)" + kEvidence +
    R"(,null,[1,4],null,"raw_output",{"kind":"follow"},"partial",10,1,2,"attachment://a")";

struct Refusal {
  const char* name;
  std::function<std::string(const json::Value&)> read;  // the message, or "" when read
  std::string text;
  std::string message;
};

template <class T>
std::function<std::string(const json::Value&)> reader(json::Result<T> (*read)(const json::Value&)) {
  return [read](const json::Value& v) {
    auto r = read(v);
    return r ? std::string() : r.error().message;
  };
}

TEST(RequestRecords, RefusalsCarryTheExactMessage) {
  auto attribution = reader(control_attribution_from_content);
  auto bundle = reader(observation_bundle_request_from_content);
  auto delivery = reader(observation_delivery_from_content);
  auto pty = reader(pty_session_ref_from_content);
  auto range = reader(sequence_range_from_content);
  const std::string kAttributionHead = R"(2,"action://a",5,{"session_id":"s"},)" + kEvidence;
  std::vector<Refusal> cases = {
      {"attribution schema version beyond u32", attribution, R"({"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"attribution schema version as a fraction", attribution, R"({"schema_version":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {"attribution array of four", attribution, R"([2,"action://a",5,{"session_id":"s"}])",
       "invalid length 4, expected struct TerminalControlAttribution with 7 elements"},
      {"attribution array of eight", attribution, "[" + kAttributionHead + R"(,null,null,1])",
       "invalid length 8, expected 7 elements in sequence"},
      {"attribution with a camel-case member", attribution, R"({"actionId":"a"})",
       "unknown field `actionId`, expected one of `schema_version`, `action_id`, `requested_at_ms`, "
       "`target_pty`, "
       "`requested_by`, `on_behalf_of`, `run_ref`"},
      {"second on_behalf_of after a null", attribution, R"({"on_behalf_of":null,"on_behalf_of":null})",
       "duplicate field `on_behalf_of`"},
      {"requested_by as null", attribution, R"({"requested_by":null})",
       "invalid type: null, expected struct PrincipalEvidence"},
      {"pty ref with a repeated boot id", pty,
       R"({"session_id":"s","daemon_boot_id":null,"daemon_boot_id":"b"})",
       "duplicate field `daemon_boot_id`"},
      {"pty ref generation negative", pty, R"({"session_id":"s","session_generation":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"range with other names", range, R"({"start":1,"end":2})",
       "unknown field `start`, expected `start_inclusive` or `end_exclusive`"},
      {"range with one end", range, R"({"start_inclusive":3})", "missing field `end_exclusive`"},
      {"range of three", range, "[1,2,3]", "invalid length 3, expected 2 elements in sequence"},
      {"other delivery without code", delivery, R"({"kind":"other"})", "missing field `code`"},
      {"other delivery with one more", delivery, R"({"kind":"other","code":"c","x":1})",
       "unknown field `x`, expected `code`"},
      {"delivery position beyond the variants", delivery, R"({"kind":6})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"delivery as text", delivery, R"("follow")",
       R"(invalid type: string "follow", expected internally tagged enum ObservationDelivery)"},
      {"bundle array of thirteen", bundle,
       R"([2,"d","t",)" + kEvidence +
           R"(,null,[1,4],null,"raw_output",)"
           R"({"kind":"follow"},"partial",10,1,2])",
       "invalid length 13, expected struct TerminalObservationFactBundleRequest with 17 elements"},
      {"bundle array of eighteen", bundle, "[" + kBundleHead + R"(,null,[],[],1])",
       "invalid length 18, expected 17 elements in sequence"},
      {"bundle list as null", bundle, "[" + kBundleHead + R"(,null,null])",
       "invalid type: null, expected a sequence"},
      {"bundle representation with a capital", bundle,
       "[" + kBundleHead.substr(0, kBundleHead.find("raw_output")) + R"(Summary"])",
       "unknown variant `Summary`, expected one of `raw_output`, `rendered_diff`, `screen_snapshot`, "
       "`summary`, "
       "`exit_only`, `hash`, `replay_bundle`"},
      {"bundle returned length negative", bundle, R"({"returned_byte_len":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"bundle discontinuity without code", bundle,
       "[" + kBundleHead + R"(,{"first_unavailable_event_range":null}])", "missing field `code`"},
  };
  for (const Refusal& c : cases) {
    EXPECT_EQ(c.read(tree(c.text)), c.message) << c.name << "\n" << c.text;
  }
}

TEST(RequestRecords, BundleRequestDefaults) {
  auto short_form = observation_bundle_request_from_content(tree("[" + kBundleHead + "]"));
  ASSERT_TRUE(short_form.has_value()) << short_form.error().message;
  EXPECT_FALSE(short_form->on_behalf_of.has_value());
  EXPECT_FALSE(short_form->source_range.has_value());
  EXPECT_FALSE(short_form->discontinuity.has_value());
  EXPECT_TRUE(short_form->derived_observation_ids.empty());
  EXPECT_TRUE(short_form->resolution_targets.empty());
  EXPECT_EQ(short_form->delivery, ObservationDelivery{ObservationDelivery::Follow{}});
  EXPECT_EQ(short_form->proposed_completeness, ObservationCompleteness::partial);
  EXPECT_EQ(short_form->observer_attachment_ref, "attachment://a");

  auto full = observation_bundle_request_from_content(
      tree("[" + kBundleHead +
           R"(,["dis",[1,2]],["observation://x"],[{"source_ref":"a","target_ref":"b"},["c","d"]]])"));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->discontinuity, (ObservationDiscontinuity{"dis", SequenceRange{1, 2}, std::nullopt}));
  EXPECT_EQ(full->derived_observation_ids, std::vector<std::string>{"observation://x"});
  EXPECT_EQ(full->resolution_targets, (std::vector<ObservationResolutionTarget>{{"a", "b"}, {"c", "d"}}));
}

TEST(RequestRecords, AcceptedShapes) {
  auto follow = observation_delivery_from_content(tree(R"({"code":"ignored","kind":"follow"})"));
  ASSERT_TRUE(follow.has_value());
  EXPECT_EQ(*follow, ObservationDelivery{ObservationDelivery::Follow{}});
  auto tool = observation_delivery_from_content(tree(R"({"kind":3})"));
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(*tool, ObservationDelivery{ObservationDelivery::ToolResult{}});

  auto attribution =
      control_attribution_from_content(tree(R"([1,"",0,{"session_id":"s"},)" + kEvidence + R"(,null,null])"));
  ASSERT_TRUE(attribution.has_value()) << attribution.error().message;
  EXPECT_EQ(attribution->schema_version, 1u);
  EXPECT_EQ(attribution->target_pty, (PtySessionRef{"s", std::nullopt, std::nullopt}));
  EXPECT_FALSE(attribution->on_behalf_of.has_value());

  auto pty = pty_session_ref_from_content(tree(R"(["s","b",18446744073709551615])"));
  ASSERT_TRUE(pty.has_value());
  EXPECT_EQ(pty->session_generation, 18446744073709551615u);

  auto discontinuity =
      observation_discontinuity_from_content(tree(R"({"code":"c","first_unavailable_event_range":null})"));
  ASSERT_TRUE(discontinuity.has_value());
  EXPECT_EQ(*discontinuity, (ObservationDiscontinuity{"c", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace vorlane::trace
