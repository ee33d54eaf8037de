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

#include "differential.h"
#include "pty_log/parser.h"
#include "redraw_shapes.h"

namespace vorlane::pty_log {
namespace {

constexpr int kRandomCuttings = 40;
constexpr std::size_t kLongestRandomPiece = 8;

// Where one random cutting of `size` bytes into pieces of 1..kLongestRandomPiece bytes cuts.
std::vector<std::size_t> random_cuts(std::mt19937& gen, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = 1 + gen() % kLongestRandomPiece; at < size; at += 1 + gen() % kLongestRandomPiece)
    cuts.push_back(at);
  return cuts;
}

struct SplitCase {
  std::string name;
  std::string bytes;   // what the program writes
  std::string header;  // the header row as the screen shows it
  std::string target;
  bool every_two_cuts = false;  // also parted at every pair of offsets (a redraw needs two reads to fault)
};

using differential::read_in_pieces;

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
    for (int cutting = 0; cutting < kRandomCuttings; ++cutting) check(random_cuts(gen, c.bytes.size()));
    EXPECT_EQ(differ, 0) << "splittings that differ from the whole output";
  }
}

// A header wrapped over two rows, and rows moved between them or around them: read whole or parted
// anywhere, a header whose rows were parted is never stored with what came between them, and one moved
// whole, or wrapped at the bottom of a scroll region while a status line is drawn below the region, is
// stored complete.
TEST(SplitFeed, RowsMovedBetweenAHeadersRowsStoreNoPartOfIt) {
  const std::string first = "\u23FA Read(docs/archi";
  const std::string header = "\x1b[H\x1b[2J> earlier prompt\r\n" + first + "\r\n  tecture.md)\r\n";
  const std::string status = "\u273B Working\u2026 (3s)";
  const std::string seven_lines = "> 1\r\n> 2\r\n> 3\r\n> 4\r\n> 5\r\n> 6\r\n> 7\r\n";
  struct PartedCase {
    std::string name;
    std::string bytes;
    bool complete_at_end = false;  // the header is whole on the last screen: every reading stores it
  };
  const std::vector<PartedCase> cases = {
      {"a scroll region ending on the header's first row, a line scrolled into it",
       header + status + "\x1b[1;2r\x1b[2;1H\r\n  scrolled 1\x1b[r\x1b[6;1H> "},
      {"more lines scrolled in below the first row than a header's continuation reads",
       "\x1b[H\x1b[2J" + seven_lines + first + "\r\n  tecture.md)\r\n" + status +
           "\x1b[1;8r\x1b[8;1H\r\n  s7\r\n  s6\r\n  s5\r\n  s4\r\n  s3\r\n  s2\r\n  s1\x1b[r\x1b[12;1H> "},
      {"a line inserted between the header's rows and written",
       header + status + "\x1b[3;1H\x1b[L  inserted\x1b[8;1H> "},
      {"the header's second row deleted, an indented row that closes a bracket moving up under the first",
       header + "  more text)\r\n" + status + "\x1b[3;1H\x1b[M\x1b[8;1H> "},
      {"a line inserted above the header moves both its rows", header + status + "\x1b[2;1H\x1b[L\x1b[8;1H> ",
       true},
      {"wrapped at the bottom of a scroll region, a status line drawn below the region between its rows",
       "\x1b[H\x1b[2J\x1b[1;5r\x1b[5;1H" + first +
           "\x1b"
           "7\x1b[6;1H\x1b[2K" +
           status +
           "\x1b"
           "8\r\n  tecture.md)" +
           "\r\n  \u23BF  Read 20 lines\x1b"
           "7\x1b[6;1H\x1b[2K" +
           status +
           "\x1b"
           "8\x1b[r\x1b[8;1H> ",
       true},
  };
  const std::pair<std::string, std::string> complete{first, "docs/architecture.md"};
  std::mt19937 gen(47);
  for (const PartedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ParsedActivity> whole = read_in_pieces(c.bytes, {});
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(headers_of(whole), c.complete_at_end ? Headers{complete} : Headers{}) << describe(whole);
    int differ = 0;
    const auto check = [&](const std::vector<std::size_t>& cuts) {
      const std::vector<ParsedActivity> got = read_in_pieces(c.bytes, cuts);
      const Headers headers = headers_of(got);
      if (headers == Headers{complete} || (!c.complete_at_end && headers.empty())) return;
      if (++differ <= 3) ADD_FAILURE() << fmt::format("cut at {}: ", fmt::join(cuts, ",")) << describe(got);
    };
    for (std::size_t at = 0; at <= c.bytes.size(); ++at) check({at});
    for (int cutting = 0; cutting < kRandomCuttings; ++cutting) check(random_cuts(gen, c.bytes.size()));
    EXPECT_EQ(differ, 0) << "splittings that store other than the complete header";
  }
}

// The drawings the daemon's end-to-end tests print, fed piece by piece and parted at every byte: each
// stores its complete headers and, besides them, only complete headers it showed on the way.
TEST(SplitFeed, RedrawShapesStoreOnlyCompleteHeaders) {
  std::mt19937 gen(48);
  for (const testing::RedrawShape& shape : testing::redraw_shapes()) {
    SCOPED_TRACE(shape.name);
    std::string bytes;
    std::vector<std::size_t> piece_cuts;
    for (const std::string& piece : shape.pieces) {
      bytes += piece;
      piece_cuts.push_back(bytes.size());
    }
    piece_cuts.pop_back();
    // Read piece by piece, the shape's headers; parted anywhere, those the whole output stores.
    std::vector<std::string> whole;
    for (const ParsedActivity& a : read_in_pieces(bytes, {})) whole.push_back(a.target.value_or(""));
    int differ = 0;
    const auto check = [&](const std::vector<std::size_t>& cuts) {
      const std::vector<ParsedActivity> got = read_in_pieces(bytes, cuts);
      bool ok = true;
      for (const std::string& target : cuts == piece_cuts ? shape.targets : whole) {
        ok = ok &&
             std::any_of(got.begin(), got.end(), [&](const ParsedActivity& a) { return a.target == target; });
      }
      for (const ParsedActivity& a : got) {
        const std::string target = a.target.value_or("");
        ok = ok &&
             (std::find(shape.targets.begin(), shape.targets.end(), target) != shape.targets.end() ||
              std::find(shape.may_store.begin(), shape.may_store.end(), target) != shape.may_store.end());
      }
      if (ok) return;
      if (++differ <= 3) ADD_FAILURE() << fmt::format("cut at {}: ", fmt::join(cuts, ",")) << describe(got);
    };
    check(piece_cuts);
    for (std::size_t at = 0; at <= bytes.size(); ++at) check({at});
    for (int cutting = 0; cutting < kRandomCuttings; ++cutting) check(random_cuts(gen, bytes.size()));
    EXPECT_EQ(differ, 0) << "splittings that store other than the drawing's complete headers";
  }
}

}  // namespace
}  // namespace vorlane::pty_log
