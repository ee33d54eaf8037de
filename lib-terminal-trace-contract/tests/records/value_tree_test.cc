// The value-tree form, and the writers' refusal of text that is not UTF-8.
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "terminal_trace_contract/writers.h"
#include "vorlane/json/reader.h"

namespace vorlane::trace {
namespace {

using namespace testing;

// The tree that the record's own text parses to, members sorted: what the value form must equal.
template <class T>
json::Value parsed_text(const T& record) {
  auto text = to_json(record);
  EXPECT_TRUE(text.has_value());
  auto tree = json::parse(text.value_or("null"));
  EXPECT_TRUE(tree.has_value());
  json::Value v = tree.value_or(json::Value());
  v.sort_keys();
  return v;
}

bool keys_sorted(const json::Value& v) {
  if (v.is_array()) {
    for (const json::Value& e : v.as_array()) {
      if (!keys_sorted(e)) return false;
    }
  }
  if (v.is_object()) {
    const auto& members = v.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0 && members[i - 1].key > members[i].key) return false;
      if (!keys_sorted(members[i].value)) return false;
    }
  }
  return true;
}

TEST(ValueTree, HoldsTheSameMembersAsTheTextSortedByName) {
  TerminalEvent chunk = event_with(TerminalEventBody{TerminalEventBody::OutputChunk{retained_payload(), {}}});
  TerminalEvent gap = event_with(TerminalEventBody{TerminalEventBody::Gap{sample_gap()}});
  TerminalEvent exited = event_with(TerminalEventBody{TerminalEventBody::Lifecycle{
      LifecyclePhase::exited, ProcessExit{ExitDisposition::natural, 3, std::nullopt, false, std::nullopt,
                                          ExitObservedBy::process_owned, std::nullopt}}});
  for (const TerminalEvent& e : {chunk, gap, exited}) {
    auto tree = terminal_event_to_value(e);
    ASSERT_TRUE(tree.has_value());
    EXPECT_TRUE(keys_sorted(*tree));
    EXPECT_EQ(*tree, parsed_text(e));
  }
  TraceManifest m;
  m.terminal = daemon_terminal();
  m.project = ProjectResolution{"wk", "project-resolution://r"};
  auto manifest_tree = trace_manifest_to_value(m);
  ASSERT_TRUE(manifest_tree.has_value());
  EXPECT_EQ(*manifest_tree, parsed_text(m));
  EXPECT_EQ(manifest_tree->as_object().front().key, "attached_at_ms");
}

TEST(ValueTree, BodyKindIsATextMemberForTheStore) {
  auto tree = terminal_event_to_value(event_with(TerminalEventBody{TerminalEventBody::Eof{}}));
  ASSERT_TRUE(tree.has_value());
  const json::Value* body = tree->find("body");
  ASSERT_NE(body, nullptr);
  ASSERT_TRUE(body->is_object());
  const json::Value* kind = body->find("kind");
  ASSERT_NE(kind, nullptr);
  ASSERT_TRUE(kind->is_string());
  EXPECT_EQ(kind->as_string(), "eof");
}

TEST(ValueTree, LeavesOutAbsentMembers) {
  auto tree = trace_gap_to_value(sample_gap());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->find("dropped_byte_count"), nullptr);
  EXPECT_EQ(tree->find("recovered_by_checkpoint"), nullptr);
  EXPECT_EQ(tree->as_object().size(), 5u);
}

TEST(ValueTree, EqualGapsGiveEqualTrees) {
  TraceGap a = sample_gap();
  a.dropped_byte_count = 12;
  TraceGap b;
  b.dropped_byte_count = 12;
  b.reason_code = a.reason_code;
  b.range = a.range;
  b.trace_id = a.trace_id;
  b.gap_id = a.gap_id;
  b.dropped_event_count = a.dropped_event_count;
  EXPECT_EQ(trace_gap_to_value(a), trace_gap_to_value(b));
  b.dropped_byte_count = 13;
  EXPECT_NE(trace_gap_to_value(a), trace_gap_to_value(b));
}

TEST(Writers, RefuseTextThatIsNotUtf8) {
  const std::string kBad[] = {"\xC3", "a\xC3\"", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xFF"};
  for (const std::string& bad : kBad) {
    TraceGap gap = sample_gap();
    gap.recovered_by_checkpoint = "checkpoint://" + bad;
    auto text = trace_gap_to_json(gap);
    ASSERT_FALSE(text.has_value()) << bad;
    EXPECT_EQ(text.error().message, kInvalidUtf8Message);
    EXPECT_FALSE(trace_gap_to_value(gap).has_value());

    std::string out = "kept";
    EXPECT_FALSE(trace_gap_to_json(gap, out).has_value());
    EXPECT_EQ(out, "kept");
  }
  // Nested deep inside an event: a principal's evidence in a retained payload's grant.
  PayloadDescriptor payload = retained_payload();
  std::get<PayloadDescriptor::Retained>(payload.value).authorization.granted_by.evidence_ref =
      "evidence://\x80";
  EXPECT_FALSE(
      terminal_event_to_json(event_with(TerminalEventBody{TerminalEventBody::OutputChunk{payload, {}}}))
          .has_value());
}

TEST(Writers, AcceptEveryValidText) {
  TraceGap gap = sample_gap();
  gap.reason_code = "\xE2\x82\xAC \xF0\x9F\x98\x80 \x7F";
  gap.gap_id = "";
  auto text = trace_gap_to_json(gap);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\xF0\x9F\x98\x80"), std::string::npos);
  EXPECT_NE(text->find(R"("gap_id":"")"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::trace
