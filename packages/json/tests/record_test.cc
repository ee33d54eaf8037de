// Record shapes, fields, widths, enums and tagged unions, read from text and from buffered values.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "vorlane/json/record.h"

namespace vj = vorlane::json;
using fixtures::TerminalEvent;
using fixtures::TraceGap;

namespace {

constexpr std::uint32_t kAtEnd = 0xFFFFFFFF;  // column: the length of the (one-line) text

struct Case {
  std::string text;
  std::string message;
  std::uint32_t column = 0;  // 0: not checked
};

std::string event(std::string_view body) {
  return std::string(
             R"({"schema_version":2,"event_id":"e","trace_id":"t","sequence":7,"occurred_at_ms":9,"body":)") +
         std::string(body) + "}";
}

std::string gap(std::string_view range = R"({"start_inclusive":1,"end_exclusive":4})") {
  return std::string(R"({"gap_id":"g","trace_id":"t","range":)") + std::string(range) +
         R"(,"reason_code":"r","dropped_event_count":3})";
}

template <class T>
void expect_text_error(const Case& c) {
  auto r = vj::from_text<T>(c.text);
  ASSERT_FALSE(r) << "accepted: " << c.text;
  EXPECT_EQ(r.error().message, c.message) << c.text;
  EXPECT_EQ(r.error().line, 1u) << c.text;
  if (c.column == kAtEnd) {
    EXPECT_EQ(r.error().column, c.text.size()) << c.text;
  } else if (c.column != 0) {
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
}

template <class T>
void expect_value_error(const std::string& text, const std::string& message) {
  auto v = vj::parse(text);
  ASSERT_TRUE(v) << v.error().display();
  auto r = vj::from_value<T>(*v);
  ASSERT_FALSE(r) << "accepted: " << text;
  EXPECT_EQ(r.error().message, message) << text;
  EXPECT_FALSE(r.error().positioned());
}

// Column just after the first occurrence of `needle`.
std::uint32_t after(const std::string& text, std::string_view needle) {
  return static_cast<std::uint32_t>(text.find(needle) + needle.size());
}

// ---- Rule 1: shapes -------------------------------------------------------------------------------
TEST(Shapes, OnlyObjectsAndArraysAreRecords) {
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct TerminalEvent", 1},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct TerminalEvent", 4},
      {R"("x\ty")", "invalid type: string \"x\\ty\", expected struct TerminalEvent", 6},
      {"null", "invalid type: null, expected struct TerminalEvent", 4},
      {"true", "invalid type: boolean `true`, expected struct TerminalEvent", 4},
  };
  for (const Case& c : cases) expect_text_error<TerminalEvent>(c);
  expect_value_error<TraceGap>(R"(["g","t",5])", "invalid type: integer `5`, expected struct SequenceRange");
  expect_value_error<TraceGap>(
      R"({"gap_id":"g","trace_id":"t","range":{"start_inclusive":1,"end_exclusive":2},)"
      R"("reason_code":"r","dropped_event_count":{}})",
      "invalid type: map, expected u64");
}

TEST(Shapes, ArrayAndObjectFormsReadTheSame) {
  auto a = vj::from_text<TraceGap>(gap());
  auto b = vj::from_text<TraceGap>(R"(["g","t",[1,4],"r",3])");
  auto c = vj::from_text<TraceGap>(R"(["g","t",{"start_inclusive":1,"end_exclusive":4},"r",3,null,null])");
  auto d = vj::from_text<TraceGap>(
      R"({"gap_id":"g","trace_id":"t","range":[1,4],"reason_code":"r","dropped_event_count":3,)"
      R"("dropped_byte_count":null,"recovered_by_checkpoint":null})");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(*a, *d);
  EXPECT_FALSE(a->dropped_byte_count.has_value());
}

TEST(Shapes, RecordWithoutArrayFormRefusesArrays) {
  expect_text_error<fixtures::ObjectOnly>(
      {R"(["x"])", "invalid type: sequence, expected struct variant DaemonRequest::AttributedWrite", 0});
  expect_value_error<fixtures::ObjectOnly>(
      R"(["x"])", "invalid type: sequence, expected struct variant DaemonRequest::AttributedWrite");
  EXPECT_TRUE(vj::from_text<fixtures::ObjectOnly>(R"({"name":"x"})"));
}

// ---- Rules 2 and 4: object form -------------------------------------------------------------------
TEST(ObjectForm, KeysAndFields) {
  const std::string unknown = R"({"schema_version":2,"extra" :[1,2,tru],"event_id":"e"})";
  const std::string dup = R"({"schema_version":2,"sequence":1,"sequence":1})";
  const std::string dup_null = R"({"gap_id":"g","dropped_byte_count":null,"dropped_byte_count":null})";
  const Case cases[] = {
      // Unknown key: reported before its value (whose syntax error is never reached), after the key.
      {unknown,
       "unknown field `extra`, expected one of `schema_version`, `event_id`, `trace_id`, `sequence`, "
       "`occurred_at_ms`, `body`",
       after(unknown, R"("extra" )")},
      {dup, "duplicate field `sequence`", after(dup, R"(1,"sequence")")},
      // Missing: the first required field in declaration order, after the closing brace.
      {R"({"schema_version":2,"event_id":"e","occurred_at_ms":1})", "missing field `trace_id`", kAtEnd},
      {R"({})", "missing field `schema_version`", 2},
      // A bad value before a later unknown key wins.
      {R"({"sequence":"7","zzz":1})", "invalid type: string \"7\", expected u64", 15},
      // Keys are compared after unescaping.
      {R"({"sequ\u0065nce":1,"sequence":2})", "duplicate field `sequence`", 0},
  };
  for (const Case& c : cases) expect_text_error<TerminalEvent>(c);
  expect_text_error<TraceGap>({dup_null, "duplicate field `dropped_byte_count`", 0});
  expect_text_error<TraceGap>({R"({"gap_id":1})", "invalid type: integer `1`, expected a string", 11});
  expect_text_error<TraceGap>(
      {R"({"gap_id":"g","trace_id":"t","range":{},"reason_code":"r","dropped_event_count":3})",
       "missing field `start_inclusive`",
       after(R"({"gap_id":"g","trace_id":"t","range":{})", R"("range":{})")});
  // Type error on an array or object given to a scalar field: before its bracket.
  expect_text_error<TraceGap>({R"({"gap_id": [1]})", "invalid type: sequence, expected a string", 11});
  expect_text_error<TraceGap>({R"({"gap_id":{"a":1}})", "invalid type: map, expected a string", 10});

  // The same from buffered values, unpositioned.
  expect_value_error<TerminalEvent>(R"({"schema_version":2,"extra":1})",
                                    "unknown field `extra`, expected one of `schema_version`, `event_id`, "
                                    "`trace_id`, `sequence`, `occurred_at_ms`, `body`");
  expect_value_error<TerminalEvent>(dup, "duplicate field `sequence`");
  expect_value_error<TraceGap>(dup_null, "duplicate field `dropped_byte_count`");
  expect_value_error<TerminalEvent>(R"({"schema_version":2,"event_id":"e","occurred_at_ms":1})",
                                    "missing field `trace_id`");
}

TEST(ObjectForm, RequiredFieldsRefuseNull) {
  expect_text_error<TraceGap>(
      {R"({"gap_id":"g","trace_id":"t","range":[1,2],"reason_code":"r","dropped_event_count":null})",
       "invalid type: null, expected u64", 0});
  expect_text_error<TraceGap>({R"({"gap_id":null})", "invalid type: null, expected a string", 14});
}

TEST(ObjectForm, IgnoredUnknownKeysStillCheckDuplicatesOfKnownOnes) {
  auto s =
      vj::from_text<fixtures::SessionId>(R"({"x":1,"provider":"p","x":[{}],"native_id":"n","short":"s"})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->short_id, "s");
  expect_text_error<fixtures::SessionId>(
      {R"({"provider":"p","provider":"p"})", "duplicate field `provider`", 0});
  expect_value_error<fixtures::SessionId>(R"({"provider":"p","provider":"p"})", "duplicate field `provider`");
  // Ignored values are still read: syntax and nesting apply.
  expect_text_error<fixtures::SessionId>({R"({"x":[1,]})", "trailing comma", 9});
}

TEST(ObjectForm, DefaultedFieldsMayBeLeftOutButRefuseNull) {
  auto c = vj::from_text<fixtures::CreateSession>(R"({"other":{"deep":[1]}})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(*c, fixtures::CreateSession{});
  expect_text_error<fixtures::CreateSession>(
      {R"({"autoAnswer":null})", "invalid type: null, expected a boolean", 0});
  expect_value_error<fixtures::CreateSession>(R"({"autoAnswer":null})",
                                              "invalid type: null, expected a boolean");
  expect_value_error<fixtures::CreateSession>(R"({"cols":70000})",
                                              "invalid value: integer `70000`, expected u16");
  expect_value_error<fixtures::CreateSession>(R"({"cols":1.5})",
                                              "invalid type: floating point `1.5`, expected u16");
  expect_value_error<fixtures::CreateSession>(R"({"sessionId":5})",
                                              "invalid type: integer `5`, expected a string");
  expect_value_error<fixtures::CreateSession>(R"({"tags":"a"})",
                                              "invalid type: string \"a\", expected a sequence");
  expect_value_error<fixtures::CreateSession>(R"({"tags":["a",1]})",
                                              "invalid type: integer `1`, expected a string");
  auto cols =
      vj::from_value<fixtures::CreateSession>(*vj::parse(R"({"cols":null,"rows":0,"autoAnswer":true})"));
  ASSERT_TRUE(cols);
  EXPECT_FALSE(cols->cols.has_value());
  EXPECT_EQ(cols->rows, std::uint16_t{0});
  EXPECT_TRUE(cols->auto_answer);
}

// ---- Rule 3: array form ---------------------------------------------------------------------------
TEST(ArrayForm, ShortAndSurplus) {
  const Case cases[] = {
      {R"(["g","t",[1,2],"r"])", "invalid length 4, expected struct TraceGap with 7 elements", kAtEnd},
      {R"([])", "invalid length 0, expected struct TraceGap with 7 elements", 2},
      {R"(["g","t",[1,2],"r",3,4,"c",5])", "trailing characters",
       after(R"(["g","t",[1,2],"r",3,4,"c",5])", ",5")},
      {R"(["g","t",[1,2],"r",3,4,"c",])", "trailing comma", kAtEnd},
      {R"(["g","t",[1],"r",3])", "invalid length 1, expected struct SequenceRange with 2 elements",
       after(R"(["g","t",[1],"r",3])", "[1]")},
      {R"(["g","t",[1,2,3],"r",3])", "trailing characters", 15},
      {R"(["g","t",[1,2],"r",3,4,"c")", "EOF while parsing a list", kAtEnd},
  };
  for (const Case& c : cases) expect_text_error<TraceGap>(c);
  for (const char* ok :
       {R"(["g","t",[1,2],"r",3])", R"(["g","t",[1,2],"r",3,4])", R"(["g","t",[1,2],"r",3,4,"c"])"}) {
    EXPECT_TRUE(vj::from_text<TraceGap>(ok)) << ok;
  }
  expect_value_error<TraceGap>(R"(["g","t",[1,2],"r"])",
                               "invalid length 4, expected struct TraceGap with 7 elements");
  expect_value_error<TraceGap>(R"(["g","t",[1,2],"r",3,4,"c",5])",
                               "invalid length 8, expected 7 elements in sequence");
  expect_value_error<TraceGap>(R"(["g","t",[1,2,3],"r",3])",
                               "invalid length 3, expected 2 elements in sequence");
  expect_value_error<fixtures::Gap>(R"([["g","t",[1,2],"r",3], 1])",
                                    "invalid length 2, expected 1 element in sequence");
}

TEST(ArrayForm, LengthCountsOptionalFieldsBeforeTheMissingOne) {
  // ProcessExit ending before observed_by (index 5) reports 5 however many optional elements came.
  for (const char* text : {R"(["natural"])", R"(["natural",0])", R"(["natural",0,null,null,"x"])"}) {
    expect_value_error<fixtures::ProcessExit>(
        text, "invalid length 5, expected struct ProcessExit with 7 elements");
  }
  auto ok = vj::from_value<fixtures::ProcessExit>(*vj::parse(R"(["forced",null,null,null,null,"inferred"])"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->observed_by, fixtures::ObservedBy::Inferred);
}

// ---- Rule 6: widths -------------------------------------------------------------------------------
struct WidthCase {
  std::string value;
  std::string message;  // empty: accepted
};

TEST(Widths, UnsignedIntegers) {
  const WidthCase u16[] = {
      {"0", ""},
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"80.0", "invalid type: floating point `80.0`, expected u16"},
      {"8e1", "invalid type: floating point `80.0`, expected u16"},
      {"-0", "invalid type: floating point `-0.0`, expected u16"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u16"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected u16"},
      {"\"1\"", "invalid type: string \"1\", expected u16"},
      {"true", "invalid type: boolean `true`, expected u16"},
      {"null", "invalid type: null, expected u16"},
      {"[]", "invalid type: sequence, expected u16"},
  };
  for (const WidthCase& c : u16) {
    auto v = vj::parse(R"({"kind":"resize","requested_cols":)" + c.value +
                       R"(,"requested_rows":1,"result":{"status":"requested"}})");
    ASSERT_TRUE(v) << c.value;
    auto r = vj::from_value<fixtures::Body>(*v);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.value << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  const WidthCase u32[] = {
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-5", "invalid value: integer `-5`, expected u32"},
  };
  for (const WidthCase& c : u32) {
    auto r = vj::from_value<fixtures::Body>(*vj::parse(R"(["process",)" + c.value + R"(,"x"])"));
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  const WidthCase u64[] = {
      {"18446744073709551615", ""},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
  };
  for (const WidthCase& c : u64) {
    const std::string text = R"({"start_inclusive":)" + c.value + R"(,"end_exclusive":0})";
    auto t = vj::from_text<fixtures::SequenceRange>(text);
    if (c.message.empty()) {
      ASSERT_TRUE(t) << c.value;
      EXPECT_EQ(t->start_inclusive, 18446744073709551615u);
    } else {
      ASSERT_FALSE(t) << c.value;
      EXPECT_EQ(t.error().message, c.message);
      // A scalar's type error is positioned after the scalar.
      EXPECT_EQ(t.error().column, after(text, c.value));
    }
  }
}

TEST(Widths, SignedAndFloatingPoint) {
  auto r =
      vj::from_value<fixtures::CreateSession>(*vj::parse(R"({"offset":-9223372036854775808,"uptime":3})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->offset, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*r->uptime, 3.0);
  expect_value_error<fixtures::CreateSession>(R"({"offset":9223372036854775808})",
                                              "invalid value: integer `9223372036854775808`, expected i64");
  expect_value_error<fixtures::CreateSession>(R"({"offset":1.0})",
                                              "invalid type: floating point `1.0`, expected i64");
  expect_value_error<fixtures::CreateSession>(R"({"uptime":"1"})",
                                              "invalid type: string \"1\", expected f64");
}

// ---- Rule 7: value enums --------------------------------------------------------------------------
TEST(Enums, FormsAndChecksInOrder) {
  const WidthCase cases[] = {
      {R"("spawned")", ""},
      {R"({"spawned":null})", ""},
      {R"({"spawned":{}})", ""},
      {R"(1)", "invalid type: integer `1`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"spawned":null,"exited":null})", "invalid value: map, expected map with a single key"},
      {R"({"bogus":1})", "unknown variant `bogus`, expected one of `spawned`, `running`, `exited`, `lost`"},
      {R"("Spawned")", "unknown variant `Spawned`, expected one of `spawned`, `running`, `exited`, `lost`"},
      {R"({"spawned":1})", "invalid type: integer `1`, expected unit"},
      {R"({"spawned":{"a":null}})", "invalid type: map, expected unit"},
      {R"({"spawned":[]})", "invalid type: sequence, expected unit"},
  };
  for (const WidthCase& c : cases) {
    auto r = vj::from_value<fixtures::Body>(*vj::parse(R"({"kind":"lifecycle","phase":)" + c.value + "}"));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message;
      EXPECT_EQ(std::get<fixtures::Lifecycle>(*r).phase, fixtures::Phase::Spawned);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.message) << c.value;
    }
  }
  expect_value_error<fixtures::ProcessExit>(R"(["natural",null,null,null,null,"waited2"])",
                                            "unknown variant `waited2`, expected `waited` or `inferred`");
  EXPECT_EQ(vj::enum_name(fixtures::Phase::Exited), "exited");
  EXPECT_EQ(vj::enum_from_name<fixtures::Phase>("lost"), fixtures::Phase::Lost);
}

// ---- Rule 8: tagged unions ------------------------------------------------------------------------
TEST(Tags, BodyReadFromText) {
  const std::string kinds = "one of `lifecycle`, `resize`, `process`, `gap`, `eof`, `error`";
  const std::string late_tag = event(R"({"pid":5,"executable_ref":"x","kind":"process"})");
  auto late = vj::from_text<TerminalEvent>(late_tag);
  auto early = vj::from_text<TerminalEvent>(event(R"({"kind":"process","pid":5,"executable_ref":"x"})"));
  ASSERT_TRUE(late && early) << late.error().display();
  EXPECT_EQ(*late, *early);

  const std::string unknown_tag = event(R"({"kind":"nope","pid":[1,})");
  const std::string dup_tag = event(R"({"kind":"eof","kind":5})");
  const std::string missing_tag = event(R"({"pid":5})");
  const std::string int_tag = event(R"({"kind":4})");
  const std::string error_extra = event(R"({"kind":"error","code":"c","extra":1})");
  const std::string bad_field = event(R"({"kind":"process","pid":-1,"executable_ref":"x"})");
  const std::string nested =
      event(R"({"kind":"resize","requested_cols":1,"requested_rows":1,"result":{"status":3}})");
  const Case cases[] = {
      // Identified as soon as it is read: later syntax is never reached.
      {unknown_tag, "unknown variant `nope`, expected " + kinds, after(unknown_tag, R"("nope")")},
      {dup_tag, "duplicate field `kind`", after(dup_tag, R"("eof","kind")")},
      {missing_tag, "missing field `kind`", after(missing_tag, "{\"pid\":5}")},
      {int_tag, "invalid type: integer `4`, expected variant identifier", after(int_tag, "4")},
      {event("[]"), "missing field `kind`", after(event("[]"), "[]")},
      {event("7"), "invalid type: integer `7`, expected internally tagged enum TerminalEventBody", 0},
      // Field errors of the variant are positioned just after the body's closing brace.
      {error_extra, "unknown field `extra`, expected `code`", after(error_extra, "\"extra\":1}")},
      {bad_field, "invalid value: integer `-1`, expected u32", after(bad_field, "\"x\"}")},
      {nested, "invalid value: integer `3`, expected variant index 0 <= i < 3", after(nested, "3}}")},
      {event(R"(["eof",1])"), "invalid length 1, expected 0 elements in sequence",
       after(event(R"(["eof",1])"), "1]")},
      {event(R"(["process",5])"),
       "invalid length 1, expected struct variant TerminalEventBody::Process with 2 elements", 0},
  };
  for (const Case& c : cases) expect_text_error<TerminalEvent>(c);

  // Unit variants ignore other keys (object form) and must stand alone (array form).
  auto eof = vj::from_text<TerminalEvent>(event(R"({"whatever":[1,{"a":2}],"kind":"eof","x":null})"));
  ASSERT_TRUE(eof) << eof.error().display();
  EXPECT_TRUE(std::holds_alternative<fixtures::Eof>(eof->body));
  EXPECT_TRUE(vj::from_text<TerminalEvent>(event(R"(["eof"])")));
  // Array form of a struct variant.
  auto arr = vj::from_text<TerminalEvent>(event(R"(["resize",80,24,["applied",80,24]])"));
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(std::get<fixtures::Resize>(arr->body).result,
            fixtures::ResizeResult(fixtures::ResizeApplied{80, 24}));
}

TEST(Tags, NestedTagsReadFromValues) {
  auto result = [](const std::string& r) { return vj::from_value<fixtures::ResizeResult>(*vj::parse(r)); };
  const WidthCase cases[] = {
      {R"({"status":1,"cols":3,"rows":4})", ""},
      {R"({"cols":3,"status":"applied","rows":4})", ""},
      {R"([1,3,4])", ""},
      {R"({"status":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"status":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"status":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"status":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"status":null})", "invalid type: null, expected variant identifier"},
      {R"({"status":[]})", "invalid type: sequence, expected variant identifier"},
      {R"({"status":{}})", "invalid type: map, expected variant identifier"},
      {R"({"status":"x","status":"applied"})",
       "unknown variant `x`, expected one of `requested`, `applied`, `failed`"},
      {R"({"status":"applied","status":"x"})", "duplicate field `status`"},
      {R"({"cols":1})", "missing field `status`"},
      {R"([])", "missing field `status`"},
      {R"("applied")", "invalid type: string \"applied\", expected internally tagged enum ResizeResult"},
      {R"({"status":"applied","cols":1})", "missing field `rows`"},
      {R"(["applied",1])", "invalid length 1, expected struct variant ResizeResult::Applied with 2 elements"},
      {R"(["applied",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["requested",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["failed"])", "invalid length 0, expected struct variant ResizeResult::Failed with 1 element"},
  };
  for (const WidthCase& c : cases) {
    auto r = result(c.value);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message;
      EXPECT_EQ(*r, fixtures::ResizeResult(fixtures::ResizeApplied{3, 4}));
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.message) << c.value;
    }
  }
}

TEST(Tags, ReadTaggedExposesTheParts) {
  static constexpr std::array<std::string_view, 2> kNames = {"status", "remove-session"};
  vj::Reader r(R"({"sessionId":"a","type":"remove-session","x":[1]})");
  auto parts = vj::read_tagged(r, "type", kNames, "internally tagged enum DaemonRequest");
  ASSERT_TRUE(parts) << parts.error().display();
  EXPECT_EQ(parts->variant, 1u);
  ASSERT_EQ(parts->members.size(), 2u);
  EXPECT_EQ(parts->members[0].key, "sessionId");
  EXPECT_EQ(parts->members[1].value, vj::Value(vj::Value::Array{vj::Value(1)}));

  vj::Reader s(R"(["status",1])");
  auto arr = vj::read_tagged(s, "type", kNames, "x");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->array);
  EXPECT_EQ(arr->elements.size(), 1u);
}

// ---- Nesting ------------------------------------------------------------------------------------
TEST(Nesting, LimitCoversBufferedBodies) {
  // Event object (1) + body (2) + 125 arrays in an ignored key of an eof body = 127: accepted.
  auto nested = [](int n) {
    return event(R"({"kind":"eof","deep":)" + std::string(static_cast<std::size_t>(n), '[') +
                 std::string(static_cast<std::size_t>(n), ']') + "}");
  };
  EXPECT_TRUE(vj::from_text<TerminalEvent>(nested(125)));
  auto r = vj::from_text<TerminalEvent>(nested(126));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Ignored keys of a record read straight from text count too.
  std::string session = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto s = vj::from_text<fixtures::SessionId>(session);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "recursion limit exceeded");
}

TEST(Nesting, GapInsideEventBodyReadsFromValue) {
  const std::string text = event(R"({"kind":"gap","gap":["g","t",[1,2],"r",3,4,"c",9]})");
  auto r = vj::from_text<TerminalEvent>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 8, expected 7 elements in sequence");
  EXPECT_EQ(r.error().column, after(text, "9]}"));
}

// ---- Whole texts ------------------------------------------------------------------------------------
TEST(Texts, TrailingBytes) {
  const std::string ok = gap();
  EXPECT_TRUE(vj::from_text<TraceGap>(ok + "\n"));
  EXPECT_TRUE(vj::from_text<TraceGap>(" \t" + ok + "\r\n "));
  expect_text_error<TraceGap>({ok + "x", "trailing characters", kAtEnd});
  expect_text_error<TraceGap>({ok + " {}", "trailing characters", static_cast<std::uint32_t>(ok.size() + 2)});
  expect_text_error<TraceGap>({"", "EOF while parsing a value", 0});
  expect_text_error<TraceGap>({"  ", "EOF while parsing a value", 2});
}

}  // namespace
