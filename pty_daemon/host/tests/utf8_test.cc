#include "pty_host/utf8.h"

#include <gtest/gtest.h>

#include "vorlane/json/text.h"

namespace vorlane::pty {
namespace {

TEST(Utf8Framer, CarriesACharacterCutByTheEndOfARead) {
  Utf8Framer f;
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(f.feed("ab" + euro.substr(0, 2)), "ab");
  EXPECT_EQ(f.carried(), 2u);
  EXPECT_EQ(f.feed(euro.substr(2) + "c"), euro + "c");
  EXPECT_EQ(f.carried(), 0u);
}

TEST(Utf8Framer, AChunkOfOnlyALeadByteGivesNoFrame) {
  Utf8Framer f;
  EXPECT_EQ(f.feed("\xF0"), "");
  EXPECT_EQ(f.feed("\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(Utf8Framer, InvalidBytesNeverHoldBackLaterOutput) {
  Utf8Framer f;
  // A stray continuation byte, an overlong lead and a broken sequence inside the buffer.
  EXPECT_EQ(f.feed("a\x80"
                   "b\xC0"
                   "c\xE2(d"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD(d");
  EXPECT_EQ(f.carried(), 0u);
  // A broken sequence at the end is carried only while it could still be completed.
  EXPECT_EQ(f.feed("x\xE2\x82"), "x");
  EXPECT_EQ(f.feed("y"), "\xEF\xBF\xBDy");
}

TEST(Utf8, TrimAndCharacterCuts) {
  EXPECT_EQ(json::trim_white_space("\xC2\xA0 a b\t\n"), "a b");
  EXPECT_EQ(json::trim_white_space(" \t "), "");
  EXPECT_EQ(first_code_points("ab\xE2\x82\xAC"
                              "cd",
                              3),
            "ab\xE2\x82\xAC");
  EXPECT_EQ(cut_at_char_boundary("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(cut_at_char_boundary("abc", 5), "abc");
}

}  // namespace
}  // namespace vorlane::pty
