// Reading stored events and gaps: the accepted shapes and the exact refusal messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "terminal_trace_contract/readers.h"
#include "terminal_trace_contract/writers.h"

namespace vorlane::trace {
namespace {

using namespace testing;
using B = TerminalEventBody;

const std::string kPrefix =
    R"({"schema_version":2,"event_id":"e","trace_id":"t","sequence":1,"occurred_at_ms":5,"body":)";
std::string event(const std::string& body) {
  return kPrefix + body + "}";
}
TerminalEvent expected_event(TerminalEventBody body) {
  return TerminalEvent{2, "e", "t", 1, 5, std::move(body)};
}
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct Refusal {
  const char* name;
  std::string text;
  std::string message;
};

TEST(EventReader, RefusalsCarryTheExactMessage) {
  const std::string kBodyNames =
      "one of `lifecycle`, `output_chunk`, `input_action`, `host_control_input`, `resize`, `process`, "
      "`checkpoint`, `gap`, `eof`, `error`, `attached`, `detached`, `retention_tombstone`";
  const std::string kEventNames =
      "one of `schema_version`, `event_id`, `trace_id`, `sequence`, `occurred_at_ms`, `body`";
  const std::string kPhases = "one of `discovered`, `spawned`, `attached`, `detached`, `exited`, `lost`";
  std::vector<Refusal> cases = {
      {"extra key on an error body", event(R"({"kind":"error","code":"c","note":1})"),
       "unknown field `note`, expected `code`"},
      {"unit body array with more", event(R"(["eof",1])"),
       "invalid length 1, expected 0 elements in sequence"},
      {"body tag as an integer", event(R"({"kind":4,"requested_cols":1})"),
       "invalid type: integer `4`, expected variant identifier"},
      {"body tag 8 is not eof", event(R"({"kind":8})"),
       "invalid type: integer `8`, expected variant identifier"},
      {"unknown body tag", event(R"({"kind":"bogus"})"), "unknown variant `bogus`, expected " + kBodyNames},
      {"body without tag", event(R"({"code":"c"})"), "missing field `kind`"},
      {"body with two tags", event(R"({"kind":"eof","kind":"eof"})"), "duplicate field `kind`"},
      {"empty body array", event("[]"), "missing field `kind`"},
      {"body as a string", event(R"("eof")"),
       R"(invalid type: string "eof", expected internally tagged enum TerminalEventBody)"},
      {"resize status beyond the variants",
       event(R"({"kind":"resize","requested_cols":1,"requested_rows":1,"result":{"status":3}})"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"resize status as a boolean",
       event(R"({"kind":"resize","requested_cols":1,"requested_rows":1,"result":{"status":true}})"),
       "invalid type: boolean `true`, expected variant identifier"},
      {"u16 too large",
       event(
           R"({"kind":"resize","requested_cols":65536,"requested_rows":1,"result":{"status":"requested"}})"),
       "invalid value: integer `65536`, expected u16"},
      {"u16 negative",
       event(R"({"kind":"resize","requested_cols":-1,"requested_rows":1,"result":{"status":"requested"}})"),
       "invalid value: integer `-1`, expected u16"},
      {"u16 as a float",
       event(R"({"kind":"resize","requested_cols":80.0,"requested_rows":1,"result":{"status":"requested"}})"),
       "invalid type: floating point `80.0`, expected u16"},
      {"u32 too large", event(R"({"kind":"process","pid":4294967296,"executable_ref":"x"})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"boolean as text", event(R"({"kind":"checkpoint","checkpoint_ref":"c","complete":"yes"})"),
       R"(invalid type: string "yes", expected a boolean)"},
      {"string as null", event(R"({"kind":"input_action","action_id":null})"),
       "invalid type: null, expected a string"},
      {"duplicate event key", R"({"schema_version":2,"sequence":1,"sequence":1})",
       "duplicate field `sequence`"},
      {"unknown event key before its broken value", R"({"schema_version":2,"extra":[)",
       "unknown field `extra`, expected " + kEventNames},
      {"only the first missing field",
       R"({"schema_version":2,"event_id":"e","occurred_at_ms":5,"body":{"kind":"eof"}})",
       "missing field `trace_id`"},
      {"schema version beyond u32", R"({"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"event as a number", "5", "invalid type: integer `5`, expected struct TerminalEvent"},
      {"event array too short", R"([2,"e","t",1])",
       "invalid length 4, expected struct TerminalEvent with 6 elements"},
      {"event array too long", R"([2,"e","t",1,5,{"kind":"eof"},7])", "trailing characters"},
      {"trailing bytes", event(R"({"kind":"eof"})") + " x", "trailing characters"},
      {"empty text", "", "EOF while parsing a value"},
      {"blank text", " \n\t", "EOF while parsing a value"},
      {"phase with a capital", event(R"({"kind":"lifecycle","phase":"Spawned"})"),
       "unknown variant `Spawned`, expected " + kPhases},
      {"phase as a number", event(R"({"kind":"lifecycle","phase":1})"),
       "invalid type: integer `1`, expected string or map"},
      {"phase map with a value", event(R"({"kind":"lifecycle","phase":{"spawned":1}})"),
       "invalid type: integer `1`, expected unit"},
      {"phase as an empty map", event(R"({"kind":"lifecycle","phase":{}})"),
       "invalid value: map, expected map with a single key"},
      {"phase map with two keys", event(R"({"kind":"lifecycle","phase":{"spawned":null,"lost":null}})"),
       "invalid value: map, expected map with a single key"},
      {"process exit array ending before observed_by",
       event(R"({"kind":"lifecycle","phase":"exited","process_exit":["natural",0]})"),
       "invalid length 5, expected struct ProcessExit with 7 elements"},
      {"process exit with an unknown member",
       event(
           R"({"kind":"lifecycle","phase":"exited","process_exit":{"disposition":"natural","observed_by":"inferred","pid":1}})"),
       "unknown field `pid`, expected one of `disposition`, `exit_code`, `signal`, `core_dumped`, "
       "`platform_status`, `observed_by`, `termination_action_ref`"},
      {"process exit as text", event(R"({"kind":"lifecycle","phase":"exited","process_exit":"x"})"),
       R"(invalid type: string "x", expected struct ProcessExit)"},
      {"nested gap array too long", event(R"({"kind":"gap","gap":["g","t",[1,2],"r",1,null,null,8]})"),
       "invalid length 8, expected 7 elements in sequence"},
      {"nested gap range too short", event(R"({"kind":"gap","gap":["g","t",[1],"r",1]})"),
       "invalid length 1, expected struct SequenceRange with 2 elements"},
      {"variant array too short", event(R"(["resize",1,1])"),
       "invalid length 2, expected struct variant TerminalEventBody::Resize with 3 elements"},
      {"one level too deep", event(R"({"kind":"error","x":)" + nested(126) + "}"),
       "recursion limit exceeded"},
      {"syntax error inside a body before its fields are read",
       event(R"({"code":1,"kind":"error","x":[1,]})"), "trailing comma"},
      {"unknown tag before a later syntax error", event(R"({"kind":"bogus","x":[1,]})"),
       "unknown variant `bogus`, expected " + kBodyNames},
  };
  for (const Refusal& c : cases) {
    auto r = terminal_event_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name << "\n" << c.text;
    EXPECT_TRUE(r.error().positioned()) << c.name;
  }
}

struct Acceptance {
  const char* name;
  std::string text;
  TerminalEvent expected;
};

TEST(EventReader, AcceptedShapes) {
  std::vector<Acceptance> cases = {
      {"kind last", event(R"({"phase":"spawned","kind":"lifecycle"})"),
       expected_event(B{B::Lifecycle{LifecyclePhase::spawned, std::nullopt}})},
      {"eof with extra keys of any value", event(R"({"kind":"eof","x":[1,{"y":null}],"z":"w"})"),
       expected_event(B{B::Eof{}})},
      {"eof as a lone array", event(R"(["eof"])"), expected_event(B{B::Eof{}})},
      {"resize status as an index",
       event(
           R"({"kind":"resize","requested_cols":1,"requested_rows":2,"result":{"status":1,"cols":3,"rows":4}})"),
       expected_event(B{B::Resize{1, 2, ResizeResult{ResizeResult::Applied{3, 4}}}})},
      {"resize result as an array", event(R"(["resize",1,2,[2,"busy"]])"),
       expected_event(B{B::Resize{1, 2, ResizeResult{ResizeResult::Failed{"busy"}}}})},
      {"phase as a one-key map", event(R"({"kind":"lifecycle","phase":{"spawned":null}})"),
       expected_event(B{B::Lifecycle{LifecyclePhase::spawned, std::nullopt}})},
      {"phase as a one-key map with an empty object", event(R"({"kind":"lifecycle","phase":{"lost":{}}})"),
       expected_event(B{B::Lifecycle{LifecyclePhase::lost, std::nullopt}})},
      {"null process exit", event(R"({"kind":"lifecycle","phase":"spawned","process_exit":null})"),
       expected_event(B{B::Lifecycle{LifecyclePhase::spawned, std::nullopt}})},
      {"process exit array up to observed_by with nulls",
       event(
           R"({"kind":"lifecycle","phase":"exited","process_exit":["natural",0,null,null,null,"inferred"]})"),
       expected_event(B{B::Lifecycle{LifecyclePhase::exited,
                                     ProcessExit{ExitDisposition::natural, 0, std::nullopt, std::nullopt,
                                                 std::nullopt, ExitObservedBy::inferred, std::nullopt}}})},
      {"event as an array", R"([2,"e","t",1,5,{"kind":"eof"}])", expected_event(B{B::Eof{}})},
      {"keys in any order and escaped",
       R"({"body":{"kind":"eof"},"occurred_at_ms":5,"sequ\u0065nce":1,"trace_id":"t","event_id":"e","schema_version":2})",
       expected_event(B{B::Eof{}})},
      {"followed by a line feed", event(R"({"kind":"eof"})") + "\n", expected_event(B{B::Eof{}})},
      {"maximal nesting", event(R"({"kind":"eof","x":)" + nested(125) + "}"), expected_event(B{B::Eof{}})},
      {"meaning is not checked",
       R"({"schema_version":3,"event_id":"","trace_id":"","sequence":0,"occurred_at_ms":0,"body":{"kind":"eof"}})",
       TerminalEvent{3, "", "", 0, 0, B{B::Eof{}}}},
      {"largest u64",
       R"({"schema_version":2,"event_id":"e","trace_id":"t","sequence":18446744073709551615,)"
       R"("occurred_at_ms":5,"body":{"kind":"eof"}})",
       TerminalEvent{2, "e", "t", 18446744073709551615u, 5, B{B::Eof{}}}},
  };
  for (const Acceptance& c : cases) {
    auto r = terminal_event_from_json(c.text);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(EventReader, NestingIsCountedOverTheBufferedBody) {
  // 127 open at once (event, body, 125 arrays) passes; one more fails before the variant's fields are
  // read, which would otherwise report the unknown key.
  auto ok = terminal_event_from_json(event(R"({"kind":"error","x":)" + nested(125) + "}"));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message, "unknown field `x`, expected `code`");
}

TEST(EventReader, Positions) {
  // Errors found in the buffered body stand just after the body's closing brace.
  std::string body =
      R"({"kind":"resize","requested_cols":65536,"requested_rows":1,"result":{"status":"requested"}})";
  auto r = terminal_event_from_json(event(body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid value: integer `65536`, expected u16 at line 1 column " +
                                     std::to_string(kPrefix.size() + body.size()));

  auto empty = terminal_event_from_json("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "EOF while parsing a value at line 1 column 0");

  // The offending byte counts as consumed; lines count line feeds, columns count bytes of that line.
  std::string text = event(R"({"kind":"eof"})") + "\n  x";
  auto trailing = terminal_event_from_json(text);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().display(), "trailing characters at line 2 column 3");
}

TEST(GapReader, ReadsTheStoredForms) {
  TraceGap bare{"g", "t", SequenceRange{1, 2}, "r", 3, std::nullopt, std::nullopt};
  const std::string kSame[] = {
      R"({"gap_id":"g","trace_id":"t","range":{"start_inclusive":1,"end_exclusive":2},"reason_code":"r","dropped_event_count":3})",
      R"({"gap_id":"g","trace_id":"t","range":{"start_inclusive":1,"end_exclusive":2},"reason_code":"r",)"
      R"("dropped_event_count":3,"dropped_byte_count":null,"recovered_by_checkpoint":null})",
      R"(["g","t",[1,2],"r",3])",
      R"(["g","t",{"end_exclusive":2,"start_inclusive":1},"r",3,null])",
  };
  for (const std::string& text : kSame) {
    auto r = trace_gap_from_json(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().display();
    EXPECT_EQ(*r, bare) << text;
  }
  auto full = trace_gap_from_json(R"(["g","t",[2,1],"r",3,0,"c"])");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (TraceGap{"g", "t", SequenceRange{2, 1}, "r", 3, 0, "c"}));
}

TEST(GapReader, Refusals) {
  std::vector<Refusal> cases = {
      {"null count",
       R"({"gap_id":"g","trace_id":"t","range":[1,2],"reason_code":"r","dropped_event_count":null})",
       "invalid type: null, expected u64"},
      {"four elements", R"(["g","t",[1,2],"r"])",
       "invalid length 4, expected struct TraceGap with 7 elements"},
      {"eight elements", R"(["g","t",[1,2],"r",3,null,null,1])", "trailing characters"},
      {"trailing comma", R"(["g","t",[1,2],"r",3,null,null,])", "trailing comma"},
      {"range too long", R"(["g","t",[1,2,3],"r",3])", "trailing characters"},
      {"range missing its end", R"(["g","t",{"start_inclusive":1},"r",3])", "missing field `end_exclusive`"},
      {"range as text", R"(["g","t","1-2","r",3])",
       R"(invalid type: string "1-2", expected struct SequenceRange)"},
      {"gap as null", "null", "invalid type: null, expected struct TraceGap"},
      {"unknown key", R"({"gap_id":"g","gap":1})",
       "unknown field `gap`, expected one of `gap_id`, `trace_id`, `range`, `reason_code`, "
       "`dropped_event_count`, "
       "`dropped_byte_count`, `recovered_by_checkpoint`"},
      {"negative byte count", R"(["g","t",[1,2],"r",3,-4])", "invalid value: integer `-4`, expected u64"},
      {"count beyond u64", R"(["g","t",[1,2],"r",18446744073709551616])",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
  };
  for (const Refusal& c : cases) {
    auto r = trace_gap_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace vorlane::trace
