#include "glyphgraft/text.h"

#include <gtest/gtest.h>

namespace glyphgraft {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformed) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain ascii", true},
      {"\xEF\xBB\xBF"
       "bom stays text",
       true},
      {"\xE2\x86\x92 \xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x86", false},          // cut short
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Count, NonOverlappingFromTheLeft) {
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
  EXPECT_EQ(count_occurrences("abab", "ba"), 1u);
  EXPECT_EQ(count_occurrences("", "x"), 0u);
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("xaayaa", "aa", ""), "xy");
}

TEST(Trim, RemovesOnlyTrailingWhiteSpaceCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"code \t\r\n\v\f", "code"},
      {"code\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
       "\xE2\x81\x9F\xE3\x80\x80",
       "code"},
      {"  lead stays  ", "  lead stays"},
      // U+200B ZERO WIDTH SPACE and U+FEFF are not White_Space.
      {"code\xE2\x80\x8B", "code\xE2\x80\x8B"},
      {"code\xEF\xBB\xBF", "code\xEF\xBB\xBF"},
      // U+00E9 ends with the byte 0x85's neighbour range but is not white space.
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {" \n", ""},
  };
  for (Case& c : cases) {
    std::string text = c.in;
    trim_end_white_space(text);
    EXPECT_EQ(text, c.out);
  }
}

}  // namespace
}  // namespace glyphgraft
