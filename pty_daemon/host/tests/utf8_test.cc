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

// Every read size, so that characters and runs of ASCII are cut at every position: the frames together
// are exactly the text, and a frame never ends inside a character.
TEST(Utf8Framer, FramesOfEveryReadSizeJoinBackIntoTheText) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "plain ascii run ";
    text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // two, three and four bytes
    text += std::string(static_cast<std::size_t>(i % 11), 'x');
  }
  for (std::size_t read = 1; read <= 70; ++read) {
    Utf8Framer f;
    std::string joined;
    for (std::size_t at = 0; at < text.size(); at += read) {
      const std::string frame = f.feed(std::string_view(text).substr(at, read));
      ASSERT_TRUE(json::is_valid_utf8(frame)) << "read size " << read;
      joined += frame;
    }
    EXPECT_EQ(f.carried(), 0u);
    ASSERT_EQ(joined, text) << "read size " << read;
  }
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
