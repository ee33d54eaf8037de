#include "pty_log/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../fuzz/seeds.h"
#include "pty_log/block_key_history.h"

namespace vorlane::pty_log {
namespace {

// The activities after one feed.
std::vector<ParsedActivity> feed(PtyLogParser& parser, std::string_view bytes) {
  parser.feed(bytes);
  return parser.extract_activities();
}

PtyLogParser make_parser(std::optional<std::string> key = std::nullopt) {
  return PtyLogParser("term", "pty-daemon", std::nullopt, std::move(key));
}

// Rows of a screen as details joins them: the given lines, then blank rows down to the bottom.
std::string details_of(const std::vector<std::string>& lines, int screen_rows_below) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  out.append(static_cast<std::size_t>(screen_rows_below), '\n');
  return out;
}

TEST(Parser, ReadBlockWithResultLines) {
  PtyLogParser parser = make_parser();
  // The cursor is below the header row, on a row of the block: the header is complete and the block is
  // read as it stands, while the output is still going on.
  const auto got =
      feed(parser, "\x1b[1m\u23FA\x1b[0m Read(docs/notes.md)\r\n  \u23BF  Read 20 lines\r\n    more\r\n");
  EXPECT_TRUE(parser.extract_final_activities().empty());
  ASSERT_EQ(got.size(), 1u);
  const ParsedActivity& a = got[0];
  EXPECT_EQ(a.raw_log, "\u23FA Read(docs/notes.md)");
  EXPECT_EQ(a.operation, "Read");
  EXPECT_EQ(a.target, "docs/notes.md");
  EXPECT_EQ(a.content, "\u23FA Read(docs/notes.md)\n  \u23BF  Read 20 lines");
  EXPECT_EQ(a.saved_lines, 2);
  // The blank rows below belong to the block, down to the bottom of the 100-row screen.
  EXPECT_EQ(a.line_count, 100);
  EXPECT_EQ(a.details, details_of({"\u23FA Read(docs/notes.md)", "  \u23BF  Read 20 lines", "    more"}, 97));
}

TEST(Parser, RedrawOfIdenticalTextIsNotReportedAgain) {
  PtyLogParser parser = make_parser();
  ASSERT_EQ(feed(parser, "\u23FA Read(a.txt)\r\n  \u23BF  ok\r\n> ").size(), 1u);
  // Same text drawn over itself: no row changed.
  EXPECT_TRUE(feed(parser, "\x1b[H\u23FA Read(a.txt)\r\n  \u23BF  ok\r\n> ").empty());
  // Cleared and drawn again in two feeds: rows change, the block key is already known.
  EXPECT_TRUE(feed(parser, "\x1b[2J\x1b[H").empty());
  EXPECT_TRUE(feed(parser, "\u23FA Read(a.txt)\r\n  \u23BF  ok\r\n> ").empty());
}

TEST(Parser, GrowingBashBlockIsReportedPerSizeAndReadOnce) {
  PtyLogParser parser = make_parser();
  auto got = feed(parser, "\u23FA Bash(npm test)\r\n  \u23BF  ok 1\r\n\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, "Bash");
  EXPECT_EQ(got[0].target, "npm test");
  EXPECT_EQ(got[0].line_count, 3);
  EXPECT_EQ(got[0].content, "\u23FA Bash(npm test)\n  \u23BF  ok 1");

  // One more output row pushes the prompt down: the block has 4 lines now.
  got = feed(parser, "\x1b[3;1H  \u23BF  ok 2\r\n\x1b[K\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].line_count, 4);
  EXPECT_EQ(got[0].content, "\u23FA Bash(npm test)\n  \u23BF  ok 1\n  \u23BF  ok 2");
  EXPECT_EQ(got[0].saved_lines, 3);

  // The same growth for a Read block is not reported again.
  PtyLogParser reader = make_parser();
  ASSERT_EQ(feed(reader, "\u23FA Read(a.txt)\r\n  \u23BF  ok 1\r\n\r\n> ").size(), 1u);
  EXPECT_TRUE(feed(reader, "\x1b[3;1H  \u23BF  ok 2\r\n\x1b[K\r\n> ").empty());
}

// A block whose header row the cursor is still on is read once the cursor has moved below it; when it is
// gone before that (the screen cleared or reset, its row written with other text, or scrolled off the
// top), it is read as the last read-back saw it.
TEST(Parser, WaitingBlockThatIsGoneIsReadAsLastSeen) {
  std::string long_output;
  for (int i = 0; i < 120; ++i) long_output += fmt::format("  line {}\r\n", i);
  struct Case {
    std::string_view name;
    std::string then;  // fed after the block
    int line_count;
  };
  const std::vector<Case> cases = {
      {"cleared", "\x1b[2J\x1b[H", 100},
      {"reset",
       "\x1b"
       "c> ",
       100},
      {"written over", "\r\x1b[2K> prompt", 100},
      {"scrolled off", "\x1b[100H" + long_output, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyLogParser parser = make_parser();
    // The result drawn, then the cursor back at the end of the header.
    EXPECT_TRUE(feed(parser, "\u23FA Bash(make)\r\n  \u23BF  built\x1b[1;13H").empty());
    const auto got = feed(parser, c.then);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "make");
    EXPECT_EQ(got[0].content, "\u23FA Bash(make)\n  \u23BF  built");
    EXPECT_EQ(got[0].line_count, c.line_count);
    EXPECT_TRUE(parser.extract_final_activities().empty());
  }
}

TEST(Parser, CountedToolNamesIncludeSearchInsideWebSearch) {
  PtyLogParser parser = make_parser();
  auto got = feed(parser, "\u23FA WebSearch(q)\r\n  \u23BF  r1\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, "WebSearch");
  EXPECT_EQ(feed(parser, "\x1b[3;1H  \u23BF  r2\r\n> ").size(), 1u);
}

TEST(Parser, HeaderContinuesOnTheNextRowUntilItsBracketCloses) {
  PtyLogParser parser = make_parser();
  const auto got = feed(parser, "\u23FA Bash(npm test\r\n--verbose)\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, "Bash");
  EXPECT_EQ(got[0].target, "npm test--verbose");
  EXPECT_EQ(got[0].raw_log, "\u23FA Bash(npm test");
  // The first row opens a bracket: the content is the rows up to its close, joined as one line.
  EXPECT_EQ(got[0].content, "\u23FA Bash(npm test--verbose)");
  EXPECT_EQ(got[0].saved_lines, 1);
  EXPECT_EQ(got[0].line_count, 2);
}

TEST(Parser, ContinuationGivesUpAfterFiveRows) {
  PtyLogParser parser = make_parser();
  // Rows 2..6 join the header; the closing row is the seventh and is not read.
  const auto got = feed(parser, "\u23FA Grep(a\r\n  b\r\n  c\r\n  d\r\n  e\r\n  f\r\n  g)\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "abcdef");
  EXPECT_EQ(got[0].line_count, 7);
}

TEST(Parser, HeaderWithoutOperationRegistersItsKeyAllTheSame) {
  PtyLogParser parser = make_parser();
  EXPECT_TRUE(feed(parser, "\u23FA Update(file.txt)\r\n  changed\r\n> ").empty());
  // Later the same header with a table below: its key is known, nothing is reported.
  EXPECT_TRUE(feed(parser, "\x1b[2;1H  | a | b |\r\n  |---|---|\r\n> ").empty());
}

TEST(Parser, TablesMakeReports) {
  struct Case {
    std::string name;
    std::string bytes;
    bool report;
  };
  const Case cases[] = {
      {"two indented pipe rows", "\u23FA Update(f)\r\n  | a | b |\r\n  |---|---|\r\n> ", true},
      {"one pipe row", "\u23FA Update(f)\r\n  | a | b |\r\n> ", false},
      {"pipe rows in the first column close the block", "\u23FA Update(f)\r\n| a | b |\r\n|---|---|\r\n> ",
       false},
      {"box",
       "\u23FA Update(f)\r\n  \u250C\u2500\u2510\r\n  \u2502 x \u2502\r\n  \u251C\u2500\u2524\r\n\r\n  "
       "\u2514\u2500\u2518\r\n> ",
       true},
      {"box interrupted by a plain row",
       "\u23FA Update(f)\r\n  \u250C\u2500\u2510\r\n  \u2502 x \u2502\r\n  plain\r\n  "
       "\u2514\u2500\u2518\r\n> ",
       false},
      {"box without its top", "\u23FA Update(f)\r\n  \u2502 x \u2502\r\n  \u2514\u2500\u2518\r\n> ", false},
  };
  for (const Case& c : cases) {
    PtyLogParser parser = make_parser();
    const auto got = feed(parser, c.bytes);
    ASSERT_EQ(got.size(), c.report ? 1u : 0u) << c.name;
    if (c.report) {
      EXPECT_EQ(got[0].operation, "report") << c.name;
      EXPECT_EQ(got[0].target, std::nullopt) << c.name;
    }
  }
}

TEST(Parser, ReportKeepsTheDetectedTargetAndJoinsContentWithoutOperation) {
  PtyLogParser with_op = make_parser();
  auto got = feed(with_op, "\u23FA Read(a.md)\r\n  | a | b |\r\n  |---|---|\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, "report");
  EXPECT_EQ(got[0].target, "a.md");
  EXPECT_EQ(got[0].content, "\u23FA Read(a.md)\n  | a | b |");

  PtyLogParser without_op = make_parser();
  got = feed(without_op, "\u23FA Results\r\n  | a | b |\r\n  |---|---|\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "\u23FA Results | a | b |");
  EXPECT_EQ(got[0].saved_lines, 2);
}

TEST(Parser, BoxTitleIsTheContentOfABoxHeader) {
  PtyLogParser parser = make_parser();
  const auto got = feed(parser,
                        "\u23FA Summary \u250C\r\n  \u250C\u2500\u2500\u2510\r\n  \u2502\u2500 Title here "
                        "\u2500\u2502\r\n  \u2514\u2500\u2500\u2518\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, "report");
  EXPECT_EQ(got[0].content, "Title here");
  EXPECT_EQ(got[0].saved_lines, 1);
}

TEST(Parser, DoubleWidthCharactersOccurOnce) {
  PtyLogParser parser = make_parser();
  auto got = feed(parser, "\u23FA Read(\u65E5\u672C.txt)\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "\u65E5\u672C.txt");

  // A wide character that does not fit in the last column moves to the next row; the cell it leaves
  // behind adds nothing to the row text.
  PtyLogParser edge = make_parser();
  const std::string filler(198, 'x');
  got = feed(edge, "\u23FA Read(" + filler.substr(0, 190) + "\x1b[1;200H\u65E5)\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw_log, "\u23FA Read(" + filler.substr(0, 190));
}

TEST(Parser, CombiningMarksAreNotPartOfTheRowText) {
  PtyLogParser parser = make_parser();
  const auto got = feed(parser, "\u23FA Read(cafe\u0301 \u65E5\u0308.md)\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "cafe \u65E5.md");
}

// A wide character repeated at the last column used to write past the end of the row and kill the
// process: the grid drops that repeat and the parser goes on.
TEST(Parser, WideRepeatAtTheLastColumnIsHarmless) {
  PtyLogParser parser = make_parser();
  EXPECT_TRUE(feed(parser, "\xe4\xb8\xad\x1b[200G\x1b[b").empty());
  const auto got = feed(parser, "\r\n\u23FA Read(after.txt)\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "after.txt");
}

// Every fuzz seed (escape-heavy output: repeats, wide and combining characters, edges, scroll regions,
// resets, split sequences), fed in the pieces the fuzzers cut it into, leaves a parser that still reads
// the next tool call.
TEST(Parser, FuzzSeedsLeaveTheParserWorking) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(build_paths::kPtyLogSeeds)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PtyLogParser parser = make_parser();
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const std::size_t cut = rest.find('\xff');
      parser.feed(rest.substr(0, cut));
      (void)parser.extract_activities();
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    const auto got = feed(parser,
                          "\x1b"
                          "c\u23FA Read(after-seed)\r\n> ");
    // A tool call the seed left the cursor in is read as the reset clears it, before the new one.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().target, "after-seed");
    ++seeds;
  }
  EXPECT_GT(seeds, 10);
}

TEST(Parser, ZeroWidthCharactersAreNotPartOfTheRowText) {
  PtyLogParser parser = make_parser();
  const auto got = feed(parser, "\u23FA Read(a\u200Db\u200B.txt)\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw_log, "\u23FA Read(ab.txt)");
  EXPECT_EQ(got[0].target, "ab.txt");
  // Same block key as the header without them.
  EXPECT_TRUE(feed(parser, "\x1b[2J\x1b[H\u23FA Read(ab.txt)\r\n> ").empty());
}

TEST(Parser, HeadersEqualInTheirFirstHundredCharactersAreOneBlock) {
  PtyLogParser parser = make_parser();
  const std::string head = "\u23FA Read(" + std::string(120, 'a');
  ASSERT_EQ(feed(parser, head + "1)\r\n> ").size(), 1u);
  EXPECT_TRUE(feed(parser, "\x1b[2J\x1b[H" + head + "2)\r\n> ").empty());
}

TEST(Parser, IndentedRowsWithoutABlockAboveAreIgnored) {
  PtyLogParser parser = make_parser();
  EXPECT_TRUE(feed(parser, "   \u23FA Read(x)\r\n   more\r\n").empty());
}

TEST(Parser, ScrolledOutputIsReadAtItsNewRows) {
  PtyLogParser parser = make_parser();
  std::string bytes;
  for (int i = 0; i < 150; ++i) bytes += "plain line " + std::to_string(i) + "\r\n";
  EXPECT_TRUE(feed(parser, bytes).empty());
  const auto got = feed(parser, "\u23FA Glob(**/*.cc)\r\n  \u23BF  Found 3 files\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, "Glob");
  EXPECT_EQ(got[0].line_count, 2);  // the header and its result; the prompt is on the bottom row
  EXPECT_EQ(got[0].content, "\u23FA Glob(**/*.cc)\n  \u23BF  Found 3 files");
}

// Rows moved up or down, by one or more lines, keep what the parser knew of them: a header drawn after
// the move is cut from the screen exactly as it is when the same screen is drawn in one feed.
TEST(Parser, MovedRowsAreCutAsTheScreenIsDrawnWhole) {
  const std::string screen =
      "\u23FA Read(a.md)\r\n  \u23BF  Read 3 lines\r\nplain text\r\n   indented (open\r\n"
      "\u23FA Grep(todo)\r\n  \u23BF  Found 2 lines\r\n";
  const std::string header = "\u23FA Bash(make)\r\n  \u23BF  built\r\n";
  struct Case {
    std::string_view name;
    std::string move;  // then the header is drawn where the cursor is
  };
  const std::vector<Case> cases = {
      {"insert lines at the top", "\x1b[H\x1b[3L"},
      {"delete lines at the top", "\x1b[H\x1b[2M\x1b[20H"},
      {"scroll down", "\x1b[2T\x1b[H"},
      {"scroll up", "\x1b[3S\x1b[H"},
      {"reverse index at the top", "\x1b[H\x1bM\x1bM"},
      {"scroll by the bottom", "\x1b[100H\n\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bash_of = [](const std::vector<ParsedActivity>& got) {
      const auto it =
          std::find_if(got.begin(), got.end(), [](const auto& a) { return a.operation == "Bash"; });
      return it == got.end() ? std::optional<ParsedActivity>() : std::optional<ParsedActivity>(*it);
    };
    // Read at once (the cursor is below the header row), or at the end of the output.
    const auto feed_to_end = [](PtyLogParser& parser, std::string_view bytes) {
      std::vector<ParsedActivity> got = feed(parser, bytes);
      for (ParsedActivity& a : parser.extract_final_activities()) got.push_back(std::move(a));
      return got;
    };
    PtyLogParser moved = make_parser();
    (void)feed(moved, screen);
    (void)feed(moved, c.move);
    const auto after_move = bash_of(feed_to_end(moved, header));
    PtyLogParser whole = make_parser();
    const auto drawn_whole = bash_of(feed_to_end(whole, screen + c.move + header));
    ASSERT_TRUE(after_move && drawn_whole);
    EXPECT_EQ(after_move->line_count, drawn_whole->line_count);
    EXPECT_EQ(after_move->details, drawn_whole->details);
    EXPECT_EQ(after_move->content, drawn_whole->content);
  }
}

TEST(Parser, AlternateScreenIsRead) {
  PtyLogParser parser = make_parser();
  auto got = feed(parser, "\x1b[?1049h\x1b[H\u23FA Edit(src/a.cc)\r\n  \u23BF  Updated\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, "Edit");
  // Leaving it shows the main screen again, which holds nothing.
  EXPECT_TRUE(feed(parser, "\x1b[?1049l").empty());
}

TEST(Parser, SplitSequencesAcrossFeedsAreCompleted) {
  PtyLogParser parser = make_parser();
  const std::string bytes = "\x1b[32m\u23FA\x1b[0m Read(\u00E9t\u00E9.md)\r\n> ";
  std::vector<ParsedActivity> got;
  for (char c : bytes) {
    auto part = feed(parser, std::string_view(&c, 1));
    got.insert(got.end(), part.begin(), part.end());
  }
  // The header row holds the cursor until the prompt is drawn below it: no prefix of it is read.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "\u00E9t\u00E9.md");
}

TEST(Parser, ProviderRestrictsHeaders) {
  PtyLogParser codex("term", std::nullopt, "codex", std::nullopt);
  EXPECT_TRUE(feed(codex, "\u23FA Read(a)\r\n> ").empty());
  const auto got = feed(codex, "\x1b[3;1H\u2022 read_file src/a.rs\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operation, "read_file");
}

TEST(Parser, HistoryIsSharedThroughTheKey) {
  // The history is process-wide: a key of its own for each run (the test may be repeated in one process).
  static int run = 0;
  const std::string key = "parser-test-history-" + std::to_string(run++);
  {
    PtyLogParser first = make_parser(key);
    ASSERT_EQ(feed(first, "\u23FA Read(shared.txt)\r\n> ").size(), 1u);
  }
  PtyLogParser second = make_parser(key);
  EXPECT_TRUE(feed(second, "\u23FA Read(shared.txt)\r\n> ").empty());
  PtyLogParser unkeyed = make_parser();
  EXPECT_EQ(feed(unkeyed, "\u23FA Read(shared.txt)\r\n> ").size(), 1u);
}

TEST(Parser, InvalidBytesNeverFailAFeed) {
  PtyLogParser parser = make_parser();
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 7919) & 0xFF));
  parser.feed(junk);
  (void)parser.extract_activities_guarded();
  const auto got = feed(parser, "\x1b[0m\x1b[2J\x1b[H\u23FA Read(after-junk)\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "after-junk");
}

// A parser's own record of reported block keys is bounded in bytes, like the process-wide history: past
// its capacity the oldest key goes, so a header seen that long ago is reported again. Long keys fill it
// sooner than short ones.
TEST(Parser, OwnBlockKeysAreBoundedInBytes) {
  std::string long_tail;
  for (int i = 0; i < 95; ++i) long_tail += "\u00E9";
  struct Case {
    std::string tail;  // after the header's number
    std::size_t headers;
    bool first_remembered;
  };
  const Case cases[] = {
      {"", 1500, true},          // 1500 keys of about 20 bytes
      {long_tail, 1500, false},  // 1500 keys of about 200 bytes
  };
  for (const Case& c : cases) {
    PtyLogParser parser = make_parser();
    const auto draw = [&](std::size_t n) {
      return feed(parser, fmt::format("\x1b[H\u23FA Read(file-{:05}{})\x1b[K\r\n> ", n, c.tail));
    };
    for (std::size_t n = 0; n < c.headers; ++n) ASSERT_EQ(draw(n).size(), 1u) << n;
    EXPECT_EQ(draw(0).empty(), c.first_remembered) << c.tail.size();
  }
}

TEST(Parser, ResetGivesANewParser) {
  PtyLogParser parser = make_parser();
  ASSERT_EQ(feed(parser, "\u23FA Read(a.txt)\r\n> \x1b[1").size(), 1u);  // ends inside a sequence
  parser.reset();
  const auto got = feed(parser, "\u23FA Read(a.txt)\r\n> ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw_log, "\u23FA Read(a.txt)");
}

TEST(JoinWrappedLines, JoinsWordsAndSeparatesTheRest) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"abc", "def"}, "abcdef"},
      {{"path/to.", "/rest"}, "path/to./rest"},
      {{"a_", "-b"}, "a_-b"},
      {{"a)", "b"}, "a) b"},
      {{"a", "(b"}, "a (b"},
      {{"  x ", "", "   ", " -y"}, "x-y"},
      {{"\u00E9", "\u00DF"}, "\u00E9\u00DF"},
      {{"1", "\u0663"}, "1\u0663"},
      {{"\u4E00", "\u4E8C"}, "\u4E00\u4E8C"},
      {{"a", "\u2500"}, "a \u2500"},
      {{}, ""},
      {{" ", ""}, ""},
  };
  for (const auto& [lines, joined] : cases) EXPECT_EQ(join_wrapped_lines(lines), joined);
}

// The process-wide history holds keys up to a number of bytes over all names; the oldest key goes first.
TEST(BlockKeyHistory, KeepsTheNewestKeysUpToItsCapacityInBytes) {
  const std::string a(300, 'a'), b(300, 'b'), c(300, 'c');
  BlockKeyHistory history(1200);
  const auto holds = [&](const std::string& name, const std::string& key) {
    const std::vector<std::string> keys = history.snapshot(name);
    return std::ranges::find(keys, key) != keys.end();
  };
  history.remember("s1", a);
  history.remember("s1", b);
  history.remember("s1", a);  // known: no new entry
  EXPECT_EQ(history.size(), 2u);
  history.remember("s2", c);  // three such keys pass 1200 bytes: the oldest goes
  EXPECT_EQ(history.size(), 2u);
  EXPECT_EQ(history.snapshot("s1"), std::vector<std::string>{b});
  EXPECT_TRUE(holds("s2", c));
  EXPECT_LE(history.bytes(), 1200u);
  for (int i = 0; i < 100; ++i) history.remember("s3", std::to_string(i));  // short keys: more fit
  EXPECT_TRUE(history.snapshot("s1").empty());
  EXPECT_TRUE(history.snapshot("s2").empty());
  EXPECT_GT(history.size(), 5u);
  EXPECT_TRUE(holds("s3", "99"));
  EXPECT_LE(history.bytes(), 1200u);
}

}  // namespace
}  // namespace vorlane::pty_log
