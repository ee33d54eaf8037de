// The compact writer, the value-tree form and the message helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "fixtures.h"
#include "vorlane/json/messages.h"
#include "vorlane/json/record.h"
#include "vorlane/json/writer.h"

namespace vj = vorlane::json;

namespace {

TEST(Writer, StringEscapes) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all += "\"\\/\x7f\xc3\xa9";
  std::string out;
  vj::append_escaped(out, all);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\"");
  // The escaped text reads back to the same bytes.
  auto back = vj::parse(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_string(), all);
  std::string empty;
  vj::append_escaped(empty, "");
  EXPECT_EQ(empty, "\"\"");
}

TEST(Writer, RecordsInDeclarationOrderWithAbsentMembersLeftOut) {
  fixtures::TraceGap g{"gap://1", "trace://t", {18446744073709551615u, 0}, "", 3, std::nullopt, "c"};
  EXPECT_EQ(vj::to_text(g),
            R"({"gap_id":"gap://1","trace_id":"trace://t","range":{"start_inclusive":18446744073709551615,)"
            R"("end_exclusive":0},"reason_code":"","dropped_event_count":3,"recovered_by_checkpoint":"c"})");
  g.dropped_byte_count = 0;
  g.recovered_by_checkpoint.reset();
  EXPECT_EQ(vj::to_text(g),
            R"({"gap_id":"gap://1","trace_id":"trace://t","range":{"start_inclusive":18446744073709551615,)"
            R"("end_exclusive":0},"reason_code":"","dropped_event_count":3,"dropped_byte_count":0})");
}

TEST(Writer, OmitRules) {
  EXPECT_EQ(vj::to_text(fixtures::Notice{"created", std::nullopt}), R"({"type":"created","path":null})");
  EXPECT_EQ(vj::to_text(fixtures::Notice{"created", "C:\\x"}), R"({"type":"created","path":"C:\\x"})");
  fixtures::CreateSession c;
  EXPECT_EQ(vj::to_text(c), R"({"autoAnswer":false})");
  c.tags = {"a", "b"};
  c.cols = 80;
  c.offset = -5;
  c.uptime = 0.0;
  EXPECT_EQ(vj::to_text(c), R"({"cols":80,"autoAnswer":false,"tags":["a","b"],"offset":-5,"uptime":0.0})");
}

TEST(Writer, UnionsWriteTheTagFirst) {
  fixtures::TerminalEvent e{2, "e", "t", 1, 2, fixtures::Eof{}};
  EXPECT_EQ(
      vj::to_text(e),
      R"({"schema_version":2,"event_id":"e","trace_id":"t","sequence":1,"occurred_at_ms":2,"body":{"kind":"eof"}})");
  fixtures::ProcessExit x{fixtures::Disposition::Forced,  1,           std::nullopt, false, "p",
                          fixtures::ObservedBy::Inferred, "action://a"};
  e.body = fixtures::Lifecycle{fixtures::Phase::Exited, x};
  EXPECT_EQ(
      vj::to_text(e.body),
      R"({"kind":"lifecycle","phase":"exited","process_exit":{"disposition":"forced","exit_code":1,)"
      R"("core_dumped":false,"platform_status":"p","observed_by":"inferred","termination_action_ref":"action://a"}})");
  e.body = fixtures::Resize{80, 24, fixtures::ResizeFailed{"busy"}};
  EXPECT_EQ(
      vj::to_text(e.body),
      R"({"kind":"resize","requested_cols":80,"requested_rows":24,"result":{"status":"failed","code":"busy"}})");
}

TEST(Writer, ValueTreeHasSortedKeysAndTheSameMembers) {
  fixtures::TraceGap g{"g", "t", {1, 2}, "r", 3, std::nullopt, "c"};
  vj::Value v = vj::to_value(g);
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"dropped_event_count", "gap_id", "range", "reason_code",
                                            "recovered_by_checkpoint", "trace_id"}));
  auto parsed = vj::parse(vj::to_text(g));
  ASSERT_TRUE(parsed);
  EXPECT_NE(*parsed, v);  // declaration order differs from byte order
  parsed->sort_keys();
  EXPECT_EQ(*parsed, v);
  // Equal records in another member order compare equal; a changed member does not.
  auto other = vj::parse(R"({"range":{"end_exclusive":2,"start_inclusive":1},"trace_id":"t","gap_id":"g",)"
                         R"("reason_code":"r","recovered_by_checkpoint":"c","dropped_event_count":3})");
  ASSERT_TRUE(other);
  other->sort_keys();
  EXPECT_EQ(*other, v);
  g.range.end_exclusive = 3;
  EXPECT_NE(vj::to_value(g), v);
  // A body's kind can be looked up in the tree.
  vj::Value body = vj::to_value(fixtures::Body{fixtures::Process{5, "x"}});
  ASSERT_NE(body.find("kind"), nullptr);
  EXPECT_EQ(body.find("kind")->as_string(), "process");
}

TEST(Writer, Numbers) {
  vj::Writer w;
  w.begin_array();
  w.uint(0);
  w.uint(std::numeric_limits<std::uint64_t>::max());
  w.sint(std::numeric_limits<std::int64_t>::min());
  w.number(1.5);
  w.number(std::numeric_limits<double>::infinity());
  w.number(100.0);
  w.end_array();
  EXPECT_EQ(w.text(), "[0,18446744073709551615,-9223372036854775808,1.5,null,100.0]");
}

struct DoubleCase {
  double value;
  std::string text;
};

TEST(Messages, FormatDouble) {
  const DoubleCase cases[] = {
      {80.0, "80.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e300, "1e300"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {-2.5e20, "-2.5e20"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const DoubleCase& c : cases) {
    EXPECT_EQ(vj::format_double(c.value), c.text);
    // Shortest round-trip: the text reads back to the same double.
    auto back = vj::parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->as_double(), c.value) << c.text;
  }
}

TEST(Messages, FoundValues) {
  EXPECT_EQ(vj::describe(vj::Value()), "null");
  EXPECT_EQ(vj::describe(vj::Value(false)), "boolean `false`");
  EXPECT_EQ(vj::describe(vj::Value(std::int64_t{-1})), "integer `-1`");
  EXPECT_EQ(vj::describe(vj::Value(std::uint64_t{18446744073709551615u})), "integer `18446744073709551615`");
  EXPECT_EQ(vj::describe(vj::Value(80.0)), "floating point `80.0`");
  EXPECT_EQ(vj::describe(vj::Value::array()), "sequence");
  EXPECT_EQ(vj::describe(vj::Value::object()), "map");
  EXPECT_EQ(vj::describe(vj::Value(std::string("a\"b\\c\td\re\nf\0g\x01h\x1fi\x7fj\xc3\xa9/", 22))),
            "string \"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h\\u{1f}i\\u{7f}j\xc3\xa9/\"");
}

TEST(Messages, NameLists) {
  using List = std::vector<std::string_view>;
  EXPECT_EQ(vj::name_list(List{"a"}), "`a`");
  EXPECT_EQ(vj::name_list(List{"a", "b"}), "`a` or `b`");
  EXPECT_EQ(vj::name_list(List{"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(vj::unknown_field("x", List{}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(vj::with_elements("struct X", 1), "struct X with 1 element");
  EXPECT_EQ(vj::elements_in_sequence(0), "0 elements in sequence");
}

// ---- Round trip over random documents ---------------------------------------------------------
class RandomDocuments {
 public:
  explicit RandomDocuments(std::uint32_t seed) : rng_(seed) {}

  vj::Value value(int depth) {
    int kind = pick(depth > 6 ? 6 : 8);
    switch (kind) {
      case 0:
        return vj::Value();
      case 1:
        return vj::Value(pick(2) == 1);
      case 2:
        return vj::Value(static_cast<std::uint64_t>(rng_()) << pick(40));
      case 3:
        return vj::Value(-static_cast<std::int64_t>((rng_() >> 1) + 1));
      case 4: {
        double d = std::ldexp(static_cast<double>(rng_()) - 2147483648.0, pick(120) - 60);
        return vj::Value(d == std::trunc(d) && std::fabs(d) < 1e15 ? d + 0.5 : d);
      }
      case 5:
        return vj::Value(text());
      case 6: {
        vj::Value::Array a;
        for (int n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
        return vj::Value(std::move(a));
      }
      default: {
        vj::Value::Object o;
        for (int n = pick(5); n > 0; --n) o.push_back(vj::Member{text(), value(depth + 1)});
        return vj::Value(std::move(o));
      }
    }
  }

  std::string text() {
    static const char* const kPieces[] = {"a",
                                          "Z",
                                          " ",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "\xef\xbf\xbf",
                                          "0"};
    std::string s;
    for (int n = pick(8); n > 0; --n) s += kPieces[pick(16)];
    return s;
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

 private:
  std::mt19937 rng_;
};

TEST(RoundTrip, RandomValueTrees) {
  RandomDocuments docs(20261216);
  for (int i = 0; i < 2000; ++i) {
    vj::Value v = docs.value(0);
    std::string text = vj::to_text(v);
    auto back = vj::parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(*back, v) << text;
    EXPECT_EQ(vj::to_text(*back), text);
  }
}

TEST(RoundTrip, RandomRecords) {
  RandomDocuments docs(7);
  auto opt_text = [&]() -> std::optional<std::string> {
    if (docs.pick(2) == 0) return std::nullopt;
    return docs.text();
  };
  for (int i = 0; i < 500; ++i) {
    fixtures::TraceGap g{
        docs.text(), docs.text(),           {static_cast<std::uint64_t>(docs.pick(1000)), 1u << 31},
        docs.text(), 18446744073709551615u, std::nullopt,
        opt_text()};
    if (docs.pick(2) == 0) g.dropped_byte_count = static_cast<std::uint64_t>(docs.pick(100));
    fixtures::Body bodies[] = {
        fixtures::Lifecycle{
            fixtures::Phase::Lost,
            fixtures::ProcessExit{fixtures::Disposition::Lost, std::nullopt, opt_text(), std::nullopt,
                                  opt_text(), fixtures::ObservedBy::Inferred, opt_text()}},
        fixtures::Lifecycle{fixtures::Phase::Running, std::nullopt},
        fixtures::Resize{65535, 0, fixtures::ResizeApplied{1, 2}},
        fixtures::Resize{1, 2, fixtures::ResizeRequested{}},
        fixtures::Process{4294967295u, docs.text()},
        fixtures::Gap{g},
        fixtures::Eof{},
        fixtures::ErrorBody{docs.text()},
    };
    fixtures::TerminalEvent e{2, docs.text(),         docs.text(), static_cast<std::uint64_t>(i),
                              1, bodies[docs.pick(8)]};
    std::string text = vj::to_text(e);
    auto back = vj::from_text<fixtures::TerminalEvent>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(*back, e) << text;
    auto tree = vj::parse(text);
    ASSERT_TRUE(tree);
    auto from_tree = vj::from_value<fixtures::TerminalEvent>(*tree);
    ASSERT_TRUE(from_tree) << from_tree.error().display();
    EXPECT_EQ(*from_tree, e);
    tree->sort_keys();
    EXPECT_EQ(vj::to_value(e), *tree);
  }
}

}  // namespace
