// The grid's terminal emulation: what a terminal shows after the sequences programs use, the inputs that
// faulted the terminal library the grid used before, and the damage record the extractor relies on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/seeds.h"
#include "terminal_grid.h"

namespace vorlane::pty_log {
namespace {

constexpr int kSmallRows = 4;
constexpr int kSmallCols = 10;
constexpr int kDaemonRows = 100;
constexpr int kDaemonCols = 200;

std::vector<std::string> rows_of(const TerminalGrid& grid) {
  std::vector<std::string> rows;
  for (int r = 0; r < grid.rows(); ++r) rows.push_back(grid.row_text(r));
  return rows;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct ScreenCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> rows;  // the 4 rows of a 4 x 10 grid afterwards
};

// Each case is fed whole and then byte by byte: the state between feeds is the state inside one.
void expect_screens(const std::vector<ScreenCase>& cases) {
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalGrid whole(kSmallRows, kSmallCols);
    whole.feed(c.bytes);
    EXPECT_EQ(rows_of(whole), c.rows);
    TerminalGrid bytewise(kSmallRows, kSmallCols);
    for (const char b : c.bytes) bytewise.feed(std::string_view(&b, 1));
    EXPECT_EQ(rows_of(bytewise), c.rows) << "fed byte by byte";
  }
}

const std::string kAbcd = "A\r\nB\r\nC\r\nD";

TEST(VtEmulator, CursorWrapAndScrolling) {
  expect_screens({
      {"the character after the last column wraps", "0123456789X", {"0123456789", "X", "", ""}},
      {"a carriage return cancels the pending wrap", "0123456789\rX", {"X123456789", "", "", ""}},
      {"backspace cancels it and steps back", "0123456789\bX", {"01234567X9", "", "", ""}},
      {"without autowrap the last column is overwritten",
       "\x1b[?7l0123456789abc",
       {"012345678c", "", "", ""}},
      {"a wide character that does not fit goes to the next row",
       "012345678\u4E2D",
       {"012345678", "\u4E2D", "", ""}},
      {"so it does without autowrap", "\x1b[?7l012345678\u4E2D", {"012345678", "\u4E2D", "", ""}},
      {"without autowrap the cursor stays on a wide character in the last columns",
       "\x1b[?7l01234567\u4E2Dx",
       {"01234567x", "", "", ""}},
      {"erasing characters keeps the pending wrap", "0123456789\x1b[Xa", {"012345678", "a", "", ""}},
      {"a line feed at the bottom scrolls", "1\r\n2\r\n3\r\n4\r\n5", {"2", "3", "4", "5"}},
      {"a line feed at the region's bottom scrolls the region",
       kAbcd + "\x1b[2;3r\x1b[3;1H\nX",
       {"A", "C", "X", "D"}},
      {"reverse index at the region's top scrolls it down",
       kAbcd + "\x1b[2;3r\x1b[2;1H\x1bMX",
       {"A", "X", "B", "D"}},
      {"below the region a line feed stops at the screen's edge",
       "\x1b[1;2r\x1b[4;1H\n\nX",
       {"", "", "", "X"}},
      {"an invalid region is ignored", kAbcd + "\x1b[3;2r\x1b[4;1H\nX", {"B", "C", "D", "X"}},
      {"origin mode addresses and confines to the region",
       "\x1b[2;3r\x1b[?6h\x1b[1;1HA\x1b[9;1HB",
       {"", "A", "B", ""}},
      {"relative moves stop at the margins inside the region",
       "\x1b[2;3r\x1b[3;1H\x1b[9AX\x1b[9BY",
       {"", "X", " Y", ""}},
      {"index and next line",
       "ab\x1b"
       "Dc\x1b"
       "Ed",
       {"ab", "  c", "d", ""}},
      {"vertical tab and form feed are line feeds",
       "ab\x0b"
       "c\x0c"
       "d",
       {"ab", "  c", "   d", ""}},
      {"absolute moves", "\x1b[3;4Hx\x1b[2dy\x1b[1Gz\x1b[3`w", {"", "z w y", "   x", ""}},
      {"next and previous line", "ab\x1b[2Ec\x1b[Fd", {"ab", "d", "c", ""}},
  });
}

TEST(VtEmulator, TabStops) {
  expect_screens({
      {"every 8 columns, then the last column", "a\tb\tc", {"a       bc", "", "", ""}},
      {"set after clearing all", "\x1b[3g\x1b[4G\x1bH\r\tx", {"   x", "", "", ""}},
      {"cleared at the cursor", "\x1b[9G\x1b[g\r\tx", {"         x", "", "", ""}},
      {"forward and back by count", "\x1b[2Ix\x1b[Z\x1b[Zy", {"y        x", "", "", ""}},
  });
}

TEST(VtEmulator, EditingAndErasing) {
  const std::string three_rows = "AAAA\r\nBBBB\r\nCCCC\x1b[2;3H";
  expect_screens({
      {"insert mode shifts the rest of the row", "abcdef\x1b[1G\x1b[4hXY\x1b[4lZ", {"XYZbcdef", "", "", ""}},
      {"insert mode loses what passes the last column",
       "0123456789\x1b[1G\x1b[4hab",
       {"ab01234567", "", "", ""}},
      {"erase below", three_rows + "\x1b[J", {"AAAA", "BB", "", ""}},
      {"erase above", three_rows + "\x1b[1J", {"", "   B", "CCCC", ""}},
      {"erase all", three_rows + "\x1b[2J", {"", "", "", ""}},
      {"erase the scrollback only", three_rows + "\x1b[3J", {"AAAA", "BBBB", "CCCC", ""}},
      {"erase right", "abcdef\x1b[3G\x1b[K", {"ab", "", "", ""}},
      {"erase left", "abcdef\x1b[3G\x1b[1K", {"   def", "", "", ""}},
      {"erase the line", "abcdef\x1b[3G\x1b[2K", {"", "", "", ""}},
      {"erase characters", "abcdef\x1b[2G\x1b[3X", {"a   ef", "", "", ""}},
      {"insert characters", "abcdef\x1b[2G\x1b[2@", {"a  bcdef", "", "", ""}},
      {"delete characters", "abcdef\x1b[2G\x1b[2P", {"adef", "", "", ""}},
      {"insert lines", kAbcd + "\x1b[2;1H\x1b[L", {"A", "", "B", "C"}},
      {"inserting lines keeps the cursor's column", kAbcd + "\x1b[2;3H\x1b[Lx", {"A", "  x", "B", "C"}},
      {"delete lines", kAbcd + "\x1b[2;1H\x1b[M", {"A", "C", "D", ""}},
      {"insert lines outside the region does nothing",
       kAbcd + "\x1b[2;3r\x1b[4;1H\x1b[L",
       {"A", "B", "C", "D"}},
      {"delete lines within the region", kAbcd + "\x1b[1;3r\x1b[1;1H\x1b[M", {"B", "C", "", "D"}},
      {"scroll up", kAbcd + "\x1b[2S", {"C", "D", "", ""}},
      {"scroll down", kAbcd + "\x1b[T", {"", "A", "B", "C"}},
      {"erasing half of a wide character erases both", "\u4E2D\u6587\x1b[2G\x1b[X", {"  \u6587", "", "", ""}},
      {"erasing left up to a wide character's first half", "\u4E2D\u6587\x1b[3G\x1b[1K", {"", "", "", ""}},
      {"backspace stops at the first column", "\bab\b\b\bX", {"Xb", "", "", ""}},
  });
}

TEST(VtEmulator, ScreensCursorsCharsetsAndResets) {
  expect_screens({
      {"1049 keeps the main screen and restores the cursor",
       "main\x1b[?1049halt\x1b[?1049lX",
       {"mainX", "", "", ""}},
      {"47 keeps the main screen, not the cursor", "main\x1b[?47halt\x1b[?47lX", {"main   X", "", "", ""}},
      {"the alternate screen shows its own cells", "main\x1b[?1049h\x1b[Halt", {"alt", "", "", ""}},
      {"entering the alternate screen clears it", "\x1b[?1047hold\x1b[?1047l\x1b[?1047h", {"", "", "", ""}},
      {"save and restore the cursor",
       "ab\x1b"
       "7\x1b[3;5Hx\x1b"
       "8y",
       {"aby", "", "    x", ""}},
      {"CSI s and u save and restore it too", "ab\x1b[s\x1b[3;5Hx\x1b[uy", {"aby", "", "    x", ""}},
      {"restore brings back a pending wrap",
       "0123456789\x1b"
       "7\r\x1b"
       "8X",
       {"0123456789", "X", "", ""}},
      {"restore brings back the character set",
       "\x1b(0\x1b"
       "7\x1b(Bq\x1b"
       "8q",
       {"\u2500", "", "", ""}},
      {"DEC special graphics", "\x1b(0lqk\x1b(Bq", {"\u250C\u2500\u2510q", "", "", ""}},
      {"shift out and in switch to G1 and back", "\x1b)0a\x0eq\x0fq", {"a\u2500q", "", "", ""}},
      {"full reset",
       "abc\x1b[2;3r\x1b[?6h\x1b(0\x1b"
       "cq\n\n\nX",
       {"q", "", "", " X"}},
      {"soft reset: modes and margins, not the screen",
       "\r\nkeep\x1b[4h\x1b[2;3r\x1b[!p\x1b[4;1H0123456789ab",
       {"keep", "", "0123456789", "ab"}},
      {"alignment test: the cursor stays",
       "ab\x1b#8x",
       {"EExEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE"}},
      {"the British character set", "\x1b(A#\x1b(B#", {"\u00A3#", "", "", ""}},
  });
}

TEST(VtEmulator, ParserAndText) {
  expect_screens({
      {"CAN and SUB cancel a sequence",
       "a\x1b[3\x18"
       "Cb\x1b[2\x1a"
       "Cc",
       {"aCbCc", "", "", ""}},
      {"controls inside a sequence act at once", "abcd\x1b[\r1Cx", {"axcd", "", "", ""}},
      {"operating system commands end at BEL or ST",
       "a\x1b]0;title\x07"
       "b\x1b]2;t\r\n\x1b\\c",
       {"abc", "", "", ""}},
      {"unknown sequences and strings are consumed",
       "a\x1b[>4;2mb\x1b[?2026hc\x1b[6nd\x1bP+q544e\x1b\\e\x1b_apc\x1b\\f\x1b^pm\x1b\\g\x1bXsos\x1b\\h",
       {"abcdefgh", "", "", ""}},
      {"parameters past the table are dropped",
       "a\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18Cb",
       {"a b", "", "", ""}},
      {"sub-parameters are accepted", "\x1b[38:2:255:0:0mx\x1b[4:3mA", {"xA", "", "", ""}},
      {"a marker after parameters voids the sequence", "a\x1b[1?2Cb", {"ab", "", "", ""}},
      {"pen attributes change no text", "\x1b[1;31;48;5;200mred\x1b[0m", {"red", "", "", ""}},
      {"a stray continuation byte",
       "a\x80"
       "b",
       {"a\uFFFDb", "", "", ""}},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf", {"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", "", "", ""}},
      {"a surrogate", "\xed\xa0\x80", {"\uFFFD\uFFFD\uFFFD", "", "", ""}},
      {"past U+10FFFF", "\xf4\x90\x80\x80", {"\uFFFD\uFFFD\uFFFD\uFFFD", "", "", ""}},
      {"a truncated character before ASCII", "\xe4\xb8x", {"\uFFFDx", "", "", ""}},
      {"a truncated character before a sequence", "\xe4\xb8\x1b[2Cx", {"\uFFFD  x", "", "", ""}},
      {"C1 controls take no cell", "ab\xc2\x85\xc2\x9b\xc2\x88Z", {"abZ", "", "", ""}},
      {"marks and zero-width characters take no cell", "e\u0301\u200Dx\u4E2Dy", {"ex\u4E2Dy", "", "", ""}},
      {"four-byte characters", "\xf0\x9f\x98\x80x", {"\U0001F600x", "", "", ""}},
  });
}

// The inputs that faulted the terminal library the grid used before, on the daemon's grid.
TEST(VtEmulator, InputsThatFaultedTheLibrary) {
  const std::string fffd = "\uFFFD";
  struct FaultCase {
    const char* name;
    std::vector<std::string> feeds;
    int row;
    std::string text;
  };
  const FaultCase cases[] = {
      // A C1 control interrupted by a C0 control, then a tab stop set: the library's cursor walked left
      // of the row, and the tab stop was set before its table. Each piece is two malformed characters.
      {"C1 lead, C0 control, tab set",
       {"\r\n" + repeated("\xC2\x01\x90\x1bH", 3000)},
       30,
       repeated(fffd, 200)},
      {"C1 lead, C0 control, tab set: no more rows", {"\r\n" + repeated("\xC2\x01\x90\x1bH", 3000)}, 31, ""},
      // A lead byte pending at a feed's end, then more leads: the library's decoder overflowed its array.
      {"lead pending across feeds", {"\xCA", "\xCA\xCA\xCA\x62"}, 0, repeated(fffd, 4) + "b"},
      {"lead interrupted by NUL", {std::string("\xCA\x00\xCA\xCA\xCA\x62", 6)}, 0, repeated(fffd, 4) + "b"},
      // A wide character repeated at the last column: the library wrote past the row.
      {"wide repeat at the last column", {"\xE4\xB8\xAD\x1b[200G\x1b[b"}, 0, "\u4E2D"},
      // A character split across two feeds after ASCII in the same run was stored as U+FFFD.
      {"character split after ASCII",
       {"\u23FA \x1b[1mRead\x1b[22m(docs/\xC3", "\xA9t\xC3\xA9.md)"},
       0,
       "\u23FA Read(docs/\u00E9t\u00E9.md)"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalGrid grid(kDaemonRows, kDaemonCols);
    for (const std::string& bytes : c.feeds) grid.feed(bytes);
    EXPECT_EQ(grid.row_text(c.row), c.text);
    // Nothing is left that makes an ordinary sequence misbehave.
    grid.feed("\x1b[99;1H\x1b[2Kstill ok");
    EXPECT_EQ(grid.row_text(98), "still ok");
  }
}

// Counts far beyond the grid clamp to it: the result is what the largest count that fits gives.
TEST(VtEmulator, HugeParametersClampToTheGrid) {
  const std::string huge = "99999999999";
  struct HugeCase {
    std::string bytes;
    int row;
    std::string text;
  };
  const HugeCase cases[] = {
      {"\x1b[" + huge + ";" + huge + "Hx", kDaemonRows - 1, std::string(kDaemonCols - 1, ' ') + "x"},
      {"\x1b[" + huge + "Cx\x1b[" + huge + "Dy", 0, "y" + std::string(kDaemonCols - 2, ' ') + "x"},
      {"\x1b[" + huge + "Bx\x1b[" + huge + "Ay", 0, " y"},
      {"\x1b[" + huge + "Ix\x1b[" + huge + "Zy", 0, "y" + std::string(kDaemonCols - 2, ' ') + "x"},
      {"abc\x1b[1G\x1b[" + huge + "@x", 0, "x"},
      {"abc\x1b[1G\x1b[" + huge + "Px", 0, "x"},
      {"abc\x1b[1G\x1b[" + huge + "Xx", 0, "x"},
      {"abc\r\nd\x1b[1;1H\x1b[" + huge + "Lx", 1, ""},
      {"abc\r\nd\x1b[1;1H\x1b[" + huge + "Mx", 0, "x"},
      {"abc\r\nd\x1b[" + huge + "S", 0, ""},
      {"abc\r\nd\x1b[" + huge + "T", 1, ""},
      {"a\x1b[" + huge + "b", 0, std::string(kDaemonCols, 'a')},
      {"a\x1b[" + huge + "b", 1, ""},
      {"\x1b[" + huge + ";" + huge + "r\x1b[" + huge + ";1Hx", kDaemonRows - 1, "x"},
      {"\x1b[" + repeated(huge + ";", 40) + "Hx", kDaemonRows - 1, std::string(kDaemonCols - 1, ' ') + "x"},
  };
  for (const HugeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    TerminalGrid grid(kDaemonRows, kDaemonCols);
    grid.feed(c.bytes);
    EXPECT_EQ(grid.row_text(c.row), c.text);
  }
}

// A tool-call header split at every byte reads back as written whole.
TEST(VtEmulator, SplitAtEveryByte) {
  const std::string inputs[] = {
      "\x1b[32m\u23FA\x1b[0m \x1b[1mRead\x1b[22m(docs/\u00E9t\u00E9.md)\r\n  \u23BF  \u8AAD\u307F\U0001F600",
      "\x1b]0;\u00E9\x07\x1b(0lq\x1b(B\x1b[2;3Hx\x1bP$q\"p\x1b\\\xe4\xb8\x1b[5@\u0301y",
  };
  for (const std::string& bytes : inputs) {
    TerminalGrid whole(kSmallRows, kDaemonCols);
    whole.feed(bytes);
    const std::vector<std::string> expected = rows_of(whole);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      TerminalGrid split(kSmallRows, kDaemonCols);
      split.feed(std::string_view(bytes).substr(0, cut));
      split.feed(std::string_view(bytes).substr(cut));
      EXPECT_EQ(rows_of(split), expected);
    }
  }
}

// The extractor reads only damaged rows: every row whose text changed must be reported, whatever moved
// it (printing, erasing, scrolling, a screen switch, a reset). The fuzz seeds, cut into feeds as the grid
// fuzzer cuts them, are fed to a small grid and to the daemon's.
TEST(VtEmulator, DamageCoversEveryChangedRow) {
  std::vector<std::string> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(build_paths::kPtyLogSeeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(inputs.empty());
  for (const auto& [rows, cols] : {std::pair{5, 9}, std::pair{kDaemonRows, kDaemonCols}}) {
    TerminalGrid grid(rows, cols);
    for (const std::string& input : inputs) {
      std::vector<std::string> before = rows_of(grid);
      std::string_view rest(input);
      while (!rest.empty()) {
        const std::size_t cut = rest.find('\xff');
        grid.feed(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        const auto damaged = grid.take_damage();
        std::vector<std::string> after = rows_of(grid);
        for (int r = 0; r < rows; ++r) {
          const auto i = static_cast<std::size_t>(r);
          if (after[i] != before[i]) {
            EXPECT_TRUE(damaged.test(i)) << "row " << r << " after " << testing::PrintToString(input);
          }
        }
        before = std::move(after);
      }
      grid.reset();
      EXPECT_TRUE(grid.take_damage().count() == static_cast<std::size_t>(rows));
    }
  }
}

}  // namespace
}  // namespace vorlane::pty_log
