#include "pty_protocol/observation_bundle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "pty_protocol/renderer_proof.h"

namespace vorlane::pty {
namespace {

using testing::decoded;
using testing::error_of;
using testing::kBundle;
using testing::kEvidence;
using testing::kProof;
using testing::with;
using E = DaemonWireError;

const std::string kCommit = R"({"type":"commit-observation-bundle","sessionId":"s1","request":)" + kBundle +
                            R"(,"progress":)" + kProof + R"(,"persistence":"best_effort"})";

CommitObservationBundleRequest commit_of(std::string_view line) {
  return std::get<CommitObservationBundleRequest>(decoded(line).body);
}
trace::TerminalObservationFactBundleRequest bundle_of(std::string_view bundle) {
  return commit_of(with(kCommit, "request", bundle)).request;
}
std::string bundle_error(std::string_view bundle) {
  return error_of(with(kCommit, "request", bundle));
}
std::string proof_error(std::string_view proof) {
  return error_of(with(kCommit, "progress", proof));
}
RendererObservationProgressProofWire proof_of(std::string_view proof) {
  return commit_of(with(kCommit, "progress", proof)).progress;
}

TEST(ObservationBundle, DecodesBody) {
  CommitObservationBundleRequest c = commit_of(with(kCommit, "clientTag", "[1,2]"));
  EXPECT_EQ(c.session_id, "s1");
  EXPECT_EQ(c.persistence, ObservationPersistence::best_effort);
  EXPECT_EQ(c.request.trace_id, "trace://t");
  EXPECT_EQ(c.request.event_range, (trace::SequenceRange{1, 5}));
  EXPECT_EQ(c.request.source_range, std::nullopt);
  EXPECT_EQ(c.request.on_behalf_of, std::nullopt);
  EXPECT_EQ(c.request.discontinuity, std::nullopt);
  EXPECT_TRUE(c.request.derived_observation_ids.empty());
  EXPECT_TRUE(c.request.resolution_targets.empty());
  EXPECT_EQ(c.request.delivery, trace::ObservationDelivery{trace::ObservationDelivery::Follow{}});
  EXPECT_EQ(c.progress.applied_frame_count, 3u);
  EXPECT_EQ(c.progress.source_range, std::nullopt);
  EXPECT_EQ(c.progress.discontinuity_code, std::nullopt);

  auto array =
      commit_of(R"(["commit-observation-bundle","s1",)" + kBundle + "," + kProof + R"(,"required"])");
  EXPECT_EQ(array.persistence, ObservationPersistence::required);
  EXPECT_EQ(array.request, c.request);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {with(kCommit, "persistence", std::nullopt), "missing field `persistence`"},
      {with(kCommit, "persistence", R"("Required")"),
       "unknown variant `Required`, expected one of `disabled`, `best_effort`, `required`"},
      {with(kCommit, "persistence", "true"), "invalid type: boolean `true`, expected string or map"},
      {with(with(kCommit, "request", std::nullopt), "sessionId", std::nullopt), "missing field `sessionId`"},
      {R"(["commit-observation-bundle","s1",)" + kBundle + "," + kProof + "]",
       "invalid length 3, expected struct variant DaemonRequest::CommitObservationBundle with 4 elements"},
      {R"(["commit-observation-bundle","s1",)" + kBundle + "," + kProof + R"(,"required",1])",
       "invalid length 5, expected 4 elements in sequence"},
  };
  for (const auto& [line, message] : cases) EXPECT_EQ(error_of(line), message) << line;
}

TEST(ObservationBundle, BundleRequestRecords) {
  auto full =
      bundle_of(with(with(with(with(with(kBundle, "on_behalf_of", kEvidence), "source_range", "[0,9]"),
                               "discontinuity", R"({"code":"c","first_unavailable_event_range":null})"),
                          "derived_observation_ids", R"(["observation://x"])"),
                     "resolution_targets", R"([{"source_ref":"a","target_ref":"b"},["c","d"]])"));
  EXPECT_TRUE(full.on_behalf_of.has_value());
  EXPECT_EQ(full.source_range, (trace::SequenceRange{0, 9}));
  EXPECT_EQ(full.discontinuity, (trace::ObservationDiscontinuity{"c", std::nullopt, std::nullopt}));
  EXPECT_EQ(full.derived_observation_ids, std::vector<std::string>{"observation://x"});
  EXPECT_EQ(full.resolution_targets.size(), 2u);
  EXPECT_EQ(full.resolution_targets[1].target_ref, "d");

  auto nulls = bundle_of(
      with(with(with(kBundle, "on_behalf_of", "null"), "source_range", "null"), "discontinuity", "null"));
  EXPECT_EQ(nulls.on_behalf_of, std::nullopt);
  EXPECT_EQ(nulls.source_range, std::nullopt);
  EXPECT_EQ(nulls.discontinuity, std::nullopt);
  EXPECT_EQ(bundle_of(with(kBundle, "schema_version", "1")).schema_version, 1u);
  EXPECT_EQ(bundle_of(with(kBundle, "returned_byte_len", "18446744073709551615")).returned_byte_len,
            18446744073709551615u);
  EXPECT_EQ(bundle_of(with(kBundle, "event_range", R"({"start_inclusive":3,"end_exclusive":3})")).event_range,
            (trace::SequenceRange{3, 3}));
  EXPECT_EQ(bundle_of(with(kBundle, "representation", R"({"hash":null})")).representation,
            trace::ObservationRepresentation::hash);

  using D = trace::ObservationDelivery;
  EXPECT_EQ(bundle_of(with(kBundle, "delivery", R"({"kind":"follow","code":"x"})")).delivery, D{D::Follow{}});
  EXPECT_EQ(bundle_of(with(kBundle, "delivery", R"({"kind":3})")).delivery, D{D::ToolResult{}});
  EXPECT_EQ(bundle_of(with(kBundle, "delivery", R"({"code":"why","kind":"other"})")).delivery,
            D{D::Other{"why"}});
  EXPECT_EQ(bundle_of(with(kBundle, "delivery", R"(["other","why"])")).delivery, D{D::Other{"why"}});

  const std::string fourteen_array = [] {
    std::string a = R"([2,"delivery://d","trace://t",)" + kEvidence +
                    R"(,null,[1,5],null,"raw_output",{"kind":"snapshot"},"partial",10,1,2,"observer://o")";
    return a;
  }();
  auto from_array = bundle_of(fourteen_array + "]");
  EXPECT_EQ(from_array.proposed_completeness, trace::ObservationCompleteness::partial);
  EXPECT_EQ(from_array.discontinuity, std::nullopt);
  EXPECT_TRUE(from_array.derived_observation_ids.empty());

  const std::string seventeen =
      "one of `schema_version`, `delivery_request_ref`, `trace_id`, `requested_by`, `on_behalf_of`, "
      "`event_range`, `source_range`, `representation`, `delivery`, `proposed_completeness`, "
      "`returned_byte_len`, `opened_at_ms`, `observed_at_ms`, `observer_attachment_ref`, `discontinuity`, "
      "`derived_observation_ids`, `resolution_targets`";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bundle_error(with(kBundle, "extra", "1")), "unknown field `extra`, expected " + seventeen},
      {bundle_error(with(kBundle, "derived_observation_ids", "null")),
       "invalid type: null, expected a sequence"},
      {bundle_error(with(kBundle, "schema_version", "4294967296")),
       "invalid value: integer `4294967296`, expected u32"},
      {bundle_error(with(kBundle, "returned_byte_len", "-1")), "invalid value: integer `-1`, expected u64"},
      {bundle_error(with(kBundle, "returned_byte_len", "1.5")),
       "invalid type: floating point `1.5`, expected u64"},
      {bundle_error(with(kBundle, "trace_id", std::nullopt)), "missing field `trace_id`"},
      {bundle_error(fourteen_array.substr(0, fourteen_array.rfind(',')) + "]"),
       "invalid length 13, expected struct TerminalObservationFactBundleRequest with 17 elements"},
      {bundle_error(fourteen_array + R"(,null,[],[],1])"),
       "invalid length 18, expected 17 elements in sequence"},
      {bundle_error("1"), "invalid type: integer `1`, expected struct TerminalObservationFactBundleRequest"},
      {bundle_error(with(kBundle, "event_range", R"({"start_inclusive":3})")),
       "missing field `end_exclusive`"},
      {bundle_error(with(kBundle, "event_range", R"({"start":3,"end":4})")),
       "unknown field `start`, expected `start_inclusive` or `end_exclusive`"},
      {bundle_error(with(kBundle, "event_range", "[3]")),
       "invalid length 1, expected struct SequenceRange with 2 elements"},
      {bundle_error(with(kBundle, "event_range", "[3,4,5]")),
       "invalid length 3, expected 2 elements in sequence"},
      {bundle_error(with(kBundle, "event_range", R"("3..4")")),
       "invalid type: string \"3..4\", expected struct SequenceRange"},
      {bundle_error(with(kBundle, "delivery", R"({"kind":"other"})")), "missing field `code`"},
      {bundle_error(with(kBundle, "delivery", R"({"kind":"other","code":"c","x":1})")),
       "unknown field `x`, expected `code`"},
      {bundle_error(with(kBundle, "delivery", R"({"kind":"Follow"})")),
       "unknown variant `Follow`, expected one of `expect_screen`, `follow`, `snapshot`, `tool_result`, "
       "`manual_view`, `other`"},
      {bundle_error(with(kBundle, "delivery", R"(["follow","x"])")),
       "invalid length 1, expected 0 elements in sequence"},
      {bundle_error(with(kBundle, "delivery", "true")),
       "invalid type: boolean `true`, expected internally tagged enum ObservationDelivery"},
      {bundle_error(with(kBundle, "representation", R"("Summary")")),
       "unknown variant `Summary`, expected one of `raw_output`, `rendered_diff`, `screen_snapshot`, "
       "`summary`, "
       "`exit_only`, `hash`, `replay_bundle`"},
      {bundle_error(with(kBundle, "representation", R"({"hash":1})")),
       "invalid type: integer `1`, expected unit"},
      {bundle_error(with(kBundle, "proposed_completeness", "[]")),
       "invalid type: sequence, expected string or map"},
      {bundle_error(with(kBundle, "discontinuity", R"({"first_unavailable_event_range":[1,2]})")),
       "missing field `code`"},
      {bundle_error(with(kBundle, "discontinuity", R"(["c",null,null,null])")),
       "invalid length 4, expected 3 elements in sequence"},
      {bundle_error(with(kBundle, "discontinuity", "[]")),
       "invalid length 0, expected struct ObservationDiscontinuity with 3 elements"},
      {bundle_error(with(kBundle, "resolution_targets", R"([["a"]])")),
       "invalid length 1, expected struct ObservationResolutionTarget with 2 elements"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
  // A position past the last variant is refused; the expectation text is left open.
  EXPECT_TRUE(bundle_error(with(kBundle, "delivery", R"({"kind":6})"))
                  .starts_with("invalid value: integer `6`, expected "));
}

TEST(RendererProof, Decoding) {
  auto p = proof_of(
      with(with(kProof, "sourceRange", "[0,2]"), "discontinuityCode", R"("observer-overflow-detached")"));
  EXPECT_EQ(p.source_range, (trace::SequenceRange{0, 2}));
  EXPECT_EQ(p.discontinuity_code, "observer-overflow-detached");
  EXPECT_EQ(proof_of(with(kProof, "discontinuityCode", "null")).discontinuity_code, std::nullopt);
  const std::string thirteen = R"(["observer://o","trace://t","b","s1",1,1,1,[1,5],null,3,2,5,true)";
  EXPECT_EQ(proof_of(thirteen + "]").discontinuity_code, std::nullopt);
  EXPECT_EQ(proof_of(thirteen + R"(,"c"])").discontinuity_code, "c");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {proof_error(with(kProof, "trace_id", R"("trace://t")")),
       "unknown field `trace_id`, expected one of `observerAttachmentRef`, `traceId`, `daemonBootId`, "
       "`sessionId`, "
       "`sessionGeneration`, `frameVersion`, `segment`, `eventRange`, `sourceRange`, `appliedFrameCount`, "
       "`appliedOutputFrameCount`, `appliedAtMs`, `exactEligible`, `discontinuityCode`"},
      {proof_error(thirteen.substr(0, thirteen.rfind(',')) + "]"),
       "invalid length 12, expected struct RendererObservationProgressProofWire with 14 elements"},
      {proof_error(thirteen + R"(,"c",1])"), "invalid length 15, expected 14 elements in sequence"},
      {proof_error(with(kProof, "frameVersion", "65536")), "invalid value: integer `65536`, expected u16"},
      {proof_error(with(kProof, "exactEligible", "1")), "invalid type: integer `1`, expected a boolean"},
      {proof_error(with(kProof, "segment", std::nullopt)), "missing field `segment`"},
      {proof_error("null"), "invalid type: null, expected struct RendererObservationProgressProofWire"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(RendererProof, Checks) {
  const RendererObservationProgressProofWire base = proof_of(kProof);
  struct Case {
    std::string name;
    std::function<void(RendererObservationProgressProofWire&)> change;
    WireCheck expected;
  };
  const std::string disagree = "exact eligibility and discontinuity disagree";
  const std::vector<Case> cases = {
      {"no source range, no discontinuity, exact", [](auto&) {}, std::nullopt},
      {"discontinuity while exact", [](auto& p) { p.discontinuity_code = "observer-overflow-detached"; },
       E::InvalidRendererProof(disagree)},
      {"discontinuity and not exact",
       [](auto& p) {
         p.discontinuity_code = "observer-overflow-detached";
         p.exact_eligible = false;
       },
       std::nullopt},
      {"not exact without discontinuity", [](auto& p) { p.exact_eligible = false; },
       E::InvalidRendererProof(disagree)},
      {"discontinuity of spaces",
       [](auto& p) {
         p.discontinuity_code = "   ";
         p.exact_eligible = false;
       },
       E::EmptyField("discontinuity_code")},
      {"discontinuity of 97 bytes",
       [](auto& p) {
         p.discontinuity_code = std::string(97, 'c');
         p.exact_eligible = false;
       },
       E::FieldTooLong("discontinuity_code", 97, 96)},
      {"output count equals all", [](auto& p) { p.applied_output_frame_count = 3; }, std::nullopt},
      {"output count above all", [](auto& p) { p.applied_output_frame_count = 4; },
       E::InvalidRendererProof("applied output frame count exceeds all applied frames")},
      {"event range [7,7)",
       [](auto& p) {
         p.event_range = {7, 7};
       },
       E::InvalidRendererProof("renderer_progress.event_range is inverted or empty")},
      {"source range [7,7)",
       [](auto& p) {
         p.source_range = trace::SequenceRange{7, 7};
       },
       E::InvalidRendererProof("renderer_progress.source_range is inverted or empty")},
      {"source range checked after the event range",
       [](auto& p) {
         p.source_range = trace::SequenceRange{7, 7};
         p.event_range = {9, 1};
       },
       E::InvalidRendererProof("renderer_progress.event_range is inverted or empty")},
      {"segment 0 before ranges",
       [](auto& p) {
         p.segment = 0;
         p.event_range = {9, 1};
       },
       E::ZeroField("segment")},
      {"frame version before segment",
       [](auto& p) {
         p.frame_version = 2;
         p.segment = 0;
       },
       E::UnsupportedFrameVersion(2, 1)},
      {"identity checked first", [](auto& p) { p.trace_id = "trace://"; },
       E::MissingPrefix("trace_id", "trace://")},
      {"applied frame count 0",
       [](auto& p) {
         p.applied_frame_count = 0;
         p.applied_output_frame_count = 0;
       },
       E::ZeroField("applied_frame_count")},
      {"applied at 0", [](auto& p) { p.applied_at_ms = 0; }, E::ZeroField("applied_at_ms")},
  };
  for (const Case& c : cases) {
    RendererObservationProgressProofWire p = base;
    c.change(p);
    EXPECT_EQ(validate_renderer_observation_proof(p), c.expected) << c.name;
  }
  EXPECT_EQ(E::InvalidRendererProof(disagree).text(),
            "invalid renderer observation proof: exact eligibility and discontinuity disagree");
}

}  // namespace
}  // namespace vorlane::pty
