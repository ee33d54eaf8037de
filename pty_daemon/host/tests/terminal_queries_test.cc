#include "pty_host/terminal_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane::pty {
namespace {

std::vector<std::string> scan(TerminalQueryScanner& s, std::string_view chunk) {
  std::vector<std::string> out;
  for (auto r : s.scan(chunk)) out.emplace_back(r);
  return out;
}

TEST(TerminalQueries, AnswersEveryQueryInOrder) {
  TerminalQueryScanner s;
  EXPECT_EQ(scan(s, "x\x1b[6ny\x1b[6n"), (std::vector<std::string>{"\x1b[1;1R", "\x1b[1;1R"}));
  EXPECT_EQ(scan(s, "\x1b[c\x1b[>0c\x1b[?u\x1b[>4;?m"),
            (std::vector<std::string>{"\x1b[?62;22c", "\x1b[>1;0;0c", "\x1b[?0u", "\x1b[>4;0$y"}));
  EXPECT_EQ(
      scan(s, "\x1b]11;?\x07\x1b]10;?\x1b\\"),
      (std::vector<std::string>{"\x1b]11;rgb:0000/0000/0000\x1b\\", "\x1b]10;rgb:ffff/ffff/ffff\x1b\\"}));
  EXPECT_EQ(scan(s, "\x1b[>q"), (std::vector<std::string>{"\x1bP>|vorlane-pty(200)\x1b\\"}));
}

TEST(TerminalQueries, AQuerySplitOverTwoReadsIsAnsweredOnce) {
  TerminalQueryScanner s;
  EXPECT_TRUE(scan(s, "abc\x1b[").empty());
  EXPECT_EQ(s.carry(), "\x1b[");
  EXPECT_EQ(scan(s, "6n"), (std::vector<std::string>{"\x1b[1;1R"}));
  EXPECT_TRUE(s.carry().empty());
}

TEST(TerminalQueries, ACarriedPrefixThatGoesNowhereIsDropped) {
  TerminalQueryScanner s;
  EXPECT_TRUE(scan(s, "\x1b[>").empty());
  EXPECT_EQ(s.carry().size(), 3u);
  EXPECT_TRUE(scan(s, "z").empty());
  EXPECT_TRUE(s.carry().empty());
}

TEST(TerminalQueries, OtherSequencesAreIgnored) {
  TerminalQueryScanner s;
  EXPECT_TRUE(scan(s, "\x1b[5n\x1b[18t\x1b[31mred").empty());
  EXPECT_EQ(scan(s, "\x1b]11;?"), (std::vector<std::string>{"\x1b]11;rgb:0000/0000/0000\x1b\\"}));
}

}  // namespace
}  // namespace vorlane::pty
