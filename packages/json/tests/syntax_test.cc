// The reader's syntax messages and their positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vorlane/json/reader.h"
#include "vorlane/json/writer.h"

namespace vj = vorlane::json;

namespace {

struct SyntaxCase {
  std::string text;
  std::string message;
  std::uint32_t line;
  std::uint32_t column;
};

class SyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, MessageAndPosition) {
  const SyntaxCase& c = GetParam();
  auto v = vj::parse(c.text);
  ASSERT_FALSE(v) << "accepted: " << c.text;
  EXPECT_EQ(v.error().message, c.message) << c.text;
  EXPECT_EQ(v.error().line, c.line) << c.text;
  EXPECT_EQ(v.error().column, c.column) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, SyntaxErrors,
    ::testing::Values(
        // End of text.
        SyntaxCase{"", "EOF while parsing a value", 1, 0},
        SyntaxCase{"  \t\r", "EOF while parsing a value", 1, 4},
        SyntaxCase{"[", "EOF while parsing a list", 1, 1}, SyntaxCase{"[1", "EOF while parsing a list", 1, 2},
        SyntaxCase{"[1,", "EOF while parsing a value", 1, 3},
        SyntaxCase{"{", "EOF while parsing an object", 1, 1},
        SyntaxCase{R"({"a")", "EOF while parsing an object", 1, 4},
        SyntaxCase{R"({"a":)", "EOF while parsing a value", 1, 5},
        SyntaxCase{R"({"a":1)", "EOF while parsing an object", 1, 6},
        SyntaxCase{R"({"a":1,)", "EOF while parsing a value", 1, 7},
        SyntaxCase{R"("abc)", "EOF while parsing a string", 1, 4},
        SyntaxCase{"tru", "EOF while parsing a value", 1, 3},
        SyntaxCase{"-", "EOF while parsing a value", 1, 1},
        SyntaxCase{"1.", "EOF while parsing a value", 1, 2},
        SyntaxCase{"1e", "EOF while parsing a value", 1, 2},
        SyntaxCase{"1e+", "EOF while parsing a value", 1, 3},
        SyntaxCase{R"("\u12")", "EOF while parsing a string", 1, 6},
        SyntaxCase{R"("\)", "EOF while parsing a string", 1, 2},
        SyntaxCase{R"("\uD800)", "EOF while parsing a string", 1, 7},
        // Structure.
        SyntaxCase{R"({"a" 1})", "expected `:`", 1, 6}, SyntaxCase{"[1 2]", "expected `,` or `]`", 1, 4},
        SyntaxCase{R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
        SyntaxCase{"{1:2}", "key must be a string", 1, 2}, SyntaxCase{"{,", "key must be a string", 1, 2},
        SyntaxCase{R"({"a":1,2})", "key must be a string", 1, 8},
        SyntaxCase{R"({"a":1,})", "trailing comma", 1, 8}, SyntaxCase{"[1,]", "trailing comma", 1, 4},
        SyntaxCase{"[1,\n ]", "trailing comma", 2, 2}, SyntaxCase{"{} x", "trailing characters", 1, 4},
        SyntaxCase{"{}\n\nx", "trailing characters", 3, 1}, SyntaxCase{"[,1]", "expected value", 1, 2},
        // Values.
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value", 1, 1}, SyntaxCase{"\n\n  x", "expected value", 3, 3},
        SyntaxCase{"+1", "expected value", 1, 1}, SyntaxCase{".5", "expected value", 1, 1},
        SyntaxCase{"trux", "expected ident", 1, 4}, SyntaxCase{"nulL", "expected ident", 1, 4},
        SyntaxCase{"01", "invalid number", 1, 2}, SyntaxCase{"-x", "invalid number", 1, 2},
        SyntaxCase{"1.x", "invalid number", 1, 3}, SyntaxCase{"1ex", "invalid number", 1, 3},
        SyntaxCase{"1e400", "number out of range", 1, 5}, SyntaxCase{"-1e400", "number out of range", 1, 6},
        SyntaxCase{"[1" + std::string(400, '0') + "]", "number out of range", 1, 402},
        // Strings.
        SyntaxCase{R"("\q")", "invalid escape", 1, 3},
        SyntaxCase{R"("\uDC00")", "lone leading surrogate in hex escape", 1, 7},
        SyntaxCase{R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 13},
        SyntaxCase{R"("\uD800x")", "unexpected end of hex escape", 1, 8},
        SyntaxCase{R"("\uD800\n")", "unexpected end of hex escape", 1, 9},
        SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        SyntaxCase{"\"\xff\"", "invalid unicode code point", 1, 3},
        SyntaxCase{"\"a\xc0\x80\"", "invalid unicode code point", 1, 5},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
        SyntaxCase{"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 6},
        SyntaxCase{"\"\xe2\x82\"", "invalid unicode code point", 1, 4}));

TEST(Reader, InvalidHexDigitIsAnInvalidEscape) {
  auto v = vj::parse(R"("\u12G4")");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "invalid escape");
}

TEST(Reader, NestingLimitIs127OpenLevels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(vj::parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = vj::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  EXPECT_EQ(v.error().column, 128u);
  // Objects count the same way, and so do skipped values.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  objects += "[]";
  for (int i = 0; i < 127; ++i) objects += "}";
  auto o = vj::parse(objects);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "recursion limit exceeded");

  vj::Reader r(deep);
  auto s = r.skip_value();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "recursion limit exceeded");
}

TEST(Reader, LevelsAreReleasedWhenContainersClose) {
  // Many siblings at depth 127 never add up.
  std::string text = std::string(126, '[');
  for (int i = 0; i < 300; ++i) text += "[],";
  text += "[]" + std::string(126, ']');
  EXPECT_TRUE(vj::parse(text));
}

struct NumberCase {
  std::string text;
  vj::Value expected;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, KeepTheirKind) {
  auto v = vj::parse(GetParam().text);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(*v, GetParam().expected) << GetParam().text;
  if (v->is_double() && GetParam().expected.is_double()) {
    EXPECT_EQ(std::signbit(v->as_double()), std::signbit(GetParam().expected.as_double()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Numbers,
    ::testing::Values(NumberCase{"0", vj::Value(std::uint64_t{0})},
                      NumberCase{"18446744073709551615", vj::Value(std::uint64_t{18446744073709551615u})},
                      NumberCase{"18446744073709551616", vj::Value(18446744073709551616.0)},
                      NumberCase{"-1", vj::Value(std::int64_t{-1})},
                      NumberCase{"-9223372036854775808", vj::Value(std::numeric_limits<std::int64_t>::min())},
                      NumberCase{"-9223372036854775809", vj::Value(-9223372036854775809.0)},
                      NumberCase{"-0", vj::Value(-0.0)}, NumberCase{"-0.0", vj::Value(-0.0)},
                      NumberCase{"80.0", vj::Value(80.0)}, NumberCase{"1e3", vj::Value(1000.0)},
                      NumberCase{"1E+2", vj::Value(100.0)}, NumberCase{"2.5e-3", vj::Value(0.0025)},
                      NumberCase{"1e-400", vj::Value(0.0)}, NumberCase{"-1e-400", vj::Value(-0.0)},
                      NumberCase{"0.000" + std::string(400, '0') + "1", vj::Value(0.0)}));

TEST(Reader, StringsResolveEscapes) {
  auto v = vj::parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "\u0000", "x)"
                     "\x7f"
                     R"(", "\u00"])");
  ASSERT_FALSE(v);  // last string is a short \u escape
  auto w = vj::parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "\u0000", "x)"
                     "\x7f"
                     R"("])");
  ASSERT_TRUE(w) << w.error().display();
  const auto& a = w->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(a[2].as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(a[3].as_string(), std::string(1, '\0'));
  EXPECT_EQ(a[4].as_string(), "x\x7f");
}

TEST(Reader, ObjectsKeepOrderAndRepeatedKeys) {
  auto v = vj::parse(R"( {"b":1,"a":[true,false,null],"b":"x"} )");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[2].value, vj::Value("x"));
  EXPECT_EQ(v->find("b")->as_uint(), 1u);
}

TEST(Reader, WhitespaceIsOnlySpaceTabLfCr) {
  EXPECT_TRUE(vj::parse(" \t\r\n[ 1 ,\t2 ]\n"));
  auto v = vj::parse("\f[]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "expected value");
  auto nbsp = vj::parse("[]\xc2\xa0");
  ASSERT_FALSE(nbsp);
  EXPECT_EQ(nbsp.error().message, "trailing characters");
}

TEST(Error, Display) {
  EXPECT_EQ((vj::Error{"missing field `a`", 1, 7}).display(), "missing field `a` at line 1 column 7");
  EXPECT_EQ((vj::Error{"missing field `a`", 0, 0}).display(), "missing field `a`");
  EXPECT_EQ(vj::parse("").error().display(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
