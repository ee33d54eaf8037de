// Output read in pieces: tool calls parted at any byte between two feeds, or cut into small random pieces,
// give exactly the activities they give read in one feed; a header seen half-drawn is never an activity
// of its own.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pty_log/parser.h"

namespace vorlane::pty_log {
namespace {

constexpr int kRandomCuttings = 40;
constexpr std::size_t kLongestRandomPiece = 8;

struct SplitCase {
  std::string bytes;   // what the program writes
  std::string header;  // the header row as the screen shows it
  std::string target;
};

// Feeds `bytes` cut before each offset of `cuts` (ascending), extracting after every feed as the shadow
// does, and once more when the output has ended.
std::vector<ParsedActivity> read_in_pieces(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  PtyLogParser parser("term", "pty-daemon", std::nullopt, std::nullopt);
  std::vector<ParsedActivity> got;
  const auto take = [&got](std::vector<ParsedActivity> activities) {
    for (ParsedActivity& a : activities) got.push_back(std::move(a));
  };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    parser.feed(bytes.substr(from, cut - from));
    take(parser.extract_activities());
    from = cut;
  }
  parser.feed(bytes.substr(from));
  take(parser.extract_activities());
  take(parser.extract_final_activities());
  return got;
}

std::string describe(const std::vector<ParsedActivity>& activities) {
  std::string out;
  for (const ParsedActivity& a : activities)
    out += fmt::format("[{} | {} lines | {}]", a.raw_log, a.line_count, a.content.value_or(""));
  return out;
}

TEST(SplitFeed, OutputPartedAnywhereGivesTheActivitiesOfTheWholeOutput) {
  const std::string long_command(230, 'x');  // wider than the 200-column screen: the header wraps
  const std::vector<SplitCase> cases = {
      // Two-byte characters after ASCII in one run of text, with the style changes around the name.
      {"\u23FA \x1b[1mRead\x1b[22m(docs/\u00E9t\u00E9.md)\r\n  \u23BF  Read 2 lines\r\n> ",
       "\u23FA Read(docs/\u00E9t\u00E9.md)", "docs/\u00E9t\u00E9.md"},
      // Three- and four-byte characters, a wide one among them, and a colour with parameters; the output
      // ends below the result line.
      {"\x1b[38;5;208m\u23FA\x1b[0m Write(\u4E2D\u6587/\U0001F600.txt)\r\n  \u23BF  Wrote 1 line\r\n",
       "\u23FA Write(\u4E2D\u6587/\U0001F600.txt)", "\u4E2D\u6587/\U0001F600.txt"},
      // A title string and a cursor move inside the header.
      {"\x1b]0;title\x07\u23FA Bash(echo\x1b[C\u00FC)\r\n", "\u23FA Bash(echo \u00FC)", "echo \u00FC"},
      // A header longer than a row goes on on the next one.
      {"\u23FA Bash(" + long_command + ")\r\n  \u23BF  done\r\n> ",
       "\u23FA Bash(" + long_command.substr(0, 193), long_command},
      // The cursor leaves the block by a move alone, drawing nothing.
      {"> prompt\r\n\u23FA Edit(a.md)\r\n  | was | now |\r\n  |-----|-----|\r\n\x1b[1;9H",
       "\u23FA Edit(a.md)", "a.md"},
  };
  std::mt19937 gen(46);
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.header);
    const std::vector<ParsedActivity> whole = read_in_pieces(c.bytes, {});
    ASSERT_EQ(whole.size(), 1u) << describe(whole);
    EXPECT_EQ(whole[0].raw_log, c.header);
    EXPECT_EQ(whole[0].target, c.target);
    EXPECT_EQ(whole[0].raw_log.find("\uFFFD"), std::string::npos);
    for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
      const std::vector<ParsedActivity> got = read_in_pieces(c.bytes, {at});
      EXPECT_EQ(got, whole) << "parted at " << at << ": " << describe(got);
    }
    for (int cutting = 0; cutting < kRandomCuttings; ++cutting) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 1 + gen() % kLongestRandomPiece; at < c.bytes.size();
           at += 1 + gen() % kLongestRandomPiece)
        cuts.push_back(at);
      const std::vector<ParsedActivity> got = read_in_pieces(c.bytes, cuts);
      EXPECT_EQ(got, whole) << fmt::format("cut at {}: ", fmt::join(cuts, ",")) << describe(got);
    }
  }
}

}  // namespace
}  // namespace vorlane::pty_log
