// Output read in pieces: tool calls parted at any byte between two feeds, at any two bytes, or cut into
// small random pieces, store the headers they store read in one feed, each whole and in the same order; a
// header seen half-drawn is never an activity of its own, also while its row is drawn again in place. What
// follows a header may differ: a header is stored as soon as its row is complete, with the rows below it
// as they are then.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pty_log/parser.h"

namespace vorlane::pty_log {
namespace {

constexpr int kRandomCuttings = 40;
constexpr std::size_t kLongestRandomPiece = 8;

struct SplitCase {
  std::string name;
  std::string bytes;   // what the program writes
  std::string header;  // the header row as the screen shows it
  std::string target;
  bool every_two_cuts = false;  // also parted at every pair of offsets (a redraw needs two reads to fault)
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

// The headers stored, each once (a command's block is stored again when its number of lines changes),
// in the order they were first stored: header row and target.
std::vector<std::pair<std::string, std::string>> headers_of(const std::vector<ParsedActivity>& activities) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ParsedActivity& a : activities) {
    std::pair<std::string, std::string> header{a.raw_log, a.target.value_or("")};
    if (std::find(out.begin(), out.end(), header) == out.end()) out.push_back(std::move(header));
  }
  return out;
}

std::string describe(const std::vector<ParsedActivity>& activities) {
  std::string out;
  for (const ParsedActivity& a : activities)
    out += fmt::format("[{} | {} lines | {}]", a.raw_log, a.line_count, a.content.value_or(""));
  return out;
}

// A live region drawn `frames` times: the header, a status line and a prompt box below it (five rows),
// each frame erasing the last one upwards (row by row from the box's last row) before it draws; the last
// frame shows the tool call's result in place of the status line.
std::string live_region(std::string_view header, int frames) {
  const std::string box =
      "\u256D\u2500\u2500\u2500\u2500\u256E\r\n\u2502 >  \u2502\r\n\u2570\u2500\u2500\u2500\u2500\u256F";
  std::string out = "> earlier prompt\r\n";
  for (int frame = 0; frame < frames; ++frame) {
    if (frame > 0) {
      for (int row = 0; row < 4; ++row) out += "\r\x1b[2K\x1b[1A";
      out += "\r\x1b[2K";
    }
    out += header;
    out += frame + 1 < frames ? fmt::format("\r\n\u273B Working\u2026 ({}s)\r\n", frame)
                              : std::string("\r\n  \u23BF  Read 20 lines\r\n");
    out += box;
  }
  return out;
}

TEST(SplitFeed, OutputPartedAnywhereStoresTheHeadersOfTheWholeOutput) {
  const std::string long_command(230, 'x');  // wider than the 200-column screen: the header wraps
  const std::string architecture = "\u23FA Read(docs/architecture.md)";
  const std::vector<SplitCase> cases = {
      {"two-byte characters after ASCII in one run of text, with the style changes around the name",
       "\u23FA \x1b[1mRead\x1b[22m(docs/\u00E9t\u00E9.md)\r\n  \u23BF  Read 2 lines\r\n> ",
       "\u23FA Read(docs/\u00E9t\u00E9.md)", "docs/\u00E9t\u00E9.md"},
      {"three- and four-byte characters, a wide one among them, a colour with parameters; the output "
       "ends below the result line",
       "\x1b[38;5;208m\u23FA\x1b[0m Write(\u4E2D\u6587/\U0001F600.txt)\r\n  \u23BF  Wrote 1 line\r\n",
       "\u23FA Write(\u4E2D\u6587/\U0001F600.txt)", "\u4E2D\u6587/\U0001F600.txt"},
      {"a title string and a cursor move inside the header",
       "\x1b]0;title\x07\u23FA Bash(echo\x1b[C\u00FC)\r\n", "\u23FA Bash(echo \u00FC)", "echo \u00FC"},
      {"a header longer than a row goes on on the next one",
       "\u23FA Bash(" + long_command + ")\r\n  \u23BF  done\r\n> ",
       "\u23FA Bash(" + long_command.substr(0, 193), long_command},
      {"the cursor leaves the header row by a move alone, drawing nothing",
       "> prompt\r\n\u23FA Edit(a.md)\r\n  | was | now |\r\n  |-----|-----|\r\n\x1b[1;9H",
       "\u23FA Edit(a.md)", "a.md"},
      {"a live region erased upwards and drawn again: header, status line, prompt box",
       live_region(architecture, 3), architecture, "docs/architecture.md", true},
      {"a one-line redraw: the row erased and the same header drawn again",
       architecture + "\r\x1b[2K" + architecture + "\r\x1b[2K" + architecture +
           "\r\n  \u23BF  Read 20 lines\r\n> ",
       architecture, "docs/architecture.md", true},
      {"a header in two pieces with a status line drawn below between them",
       "\u23FA Read(docs/archi\x1b"
       "7\x1b[2B\r\x1b[2K\u273B Thinking\u2026 (3s)\x1b"
       "8tecture.md)\r\n"
       "  \u23BF  Read 20 lines\r\n\r\x1b[2K> ",
       architecture, "docs/architecture.md", true},
  };
  std::mt19937 gen(46);
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ParsedActivity> whole = read_in_pieces(c.bytes, {});
    ASSERT_EQ(whole.size(), 1u) << describe(whole);
    EXPECT_EQ(whole[0].raw_log, c.header);
    EXPECT_EQ(whole[0].target, c.target);
    EXPECT_EQ(whole[0].raw_log.find("\uFFFD"), std::string::npos);
    const auto expected = headers_of(whole);
    int differ = 0;
    const auto check = [&](const std::vector<std::size_t>& cuts) {
      const std::vector<ParsedActivity> got = read_in_pieces(c.bytes, cuts);
      if (headers_of(got) == expected) return;
      if (++differ <= 3) ADD_FAILURE() << fmt::format("cut at {}: ", fmt::join(cuts, ",")) << describe(got);
    };
    for (std::size_t at = 0; at <= c.bytes.size(); ++at) check({at});
    if (c.every_two_cuts) {
      for (std::size_t first = 1; first < c.bytes.size(); ++first)
        for (std::size_t second = first + 1; second < c.bytes.size(); ++second) check({first, second});
    }
    for (int cutting = 0; cutting < kRandomCuttings; ++cutting) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 1 + gen() % kLongestRandomPiece; at < c.bytes.size();
           at += 1 + gen() % kLongestRandomPiece)
        cuts.push_back(at);
      check(cuts);
    }
    EXPECT_EQ(differ, 0) << "splittings that differ from the whole output";
  }
}

}  // namespace
}  // namespace vorlane::pty_log
