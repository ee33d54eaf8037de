// Output read in pieces: a tool call parted at any byte between two feeds is read back as if it had come
// in one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty_log/parser.h"

namespace vorlane::pty_log {
namespace {

struct SplitCase {
  std::string bytes;   // what the program writes
  std::string header;  // the header row as the screen shows it
  std::string target;
};

TEST(SplitFeed, HeaderPartedAtEveryByteIsReadWhole) {
  const std::vector<SplitCase> cases = {
      // Two-byte characters after ASCII in one run of text, with the style changes around the name.
      {"\u23FA \x1b[1mRead\x1b[22m(docs/\u00E9t\u00E9.md)\r\n  \u23BF  Read 2 lines\r\n> ",
       "\u23FA Read(docs/\u00E9t\u00E9.md)", "docs/\u00E9t\u00E9.md"},
      // Three- and four-byte characters, a wide one among them, and a colour with parameters.
      {"\x1b[38;5;208m\u23FA\x1b[0m Write(\u4E2D\u6587/\U0001F600.txt)\r\n  \u23BF  Wrote 1 line\r\n",
       "\u23FA Write(\u4E2D\u6587/\U0001F600.txt)", "\u4E2D\u6587/\U0001F600.txt"},
      // A title string and a cursor move inside the header.
      {"\x1b]0;title\x07\u23FA Bash(echo\x1b[C\u00FC)\r\n", "\u23FA Bash(echo \u00FC)", "echo \u00FC"},
  };
  for (const SplitCase& c : cases) {
    for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
      PtyLogParser parser("term", "pty-daemon", std::nullopt, std::nullopt);
      std::vector<ParsedActivity> got;
      for (const std::string_view piece :
           {std::string_view(c.bytes).substr(0, at), std::string_view(c.bytes).substr(at)}) {
        parser.feed(piece);
        for (ParsedActivity& a : parser.extract_activities()) got.push_back(std::move(a));
      }
      ASSERT_FALSE(got.empty()) << c.header << " parted at " << at;
      EXPECT_EQ(got.back().raw_log, c.header) << "parted at " << at;
      EXPECT_EQ(got.back().target, c.target) << "parted at " << at;
      for (const ParsedActivity& a : got)
        EXPECT_EQ(a.raw_log.find("\uFFFD"), std::string::npos) << a.raw_log << " parted at " << at;
    }
  }
}

}  // namespace
}  // namespace vorlane::pty_log
