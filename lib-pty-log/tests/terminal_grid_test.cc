#include "terminal_grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference_screen.h"
#include "unicode_text.h"

namespace vorlane::pty_log {
namespace {

constexpr int kRows = 100;
constexpr int kCols = 200;

std::string spaces(std::size_t n) {
  return std::string(n, ' ');
}

struct RowCase {
  const char* name;
  std::vector<std::string> feeds;  // fed one after another
  std::string row0;                // the text of the top row afterwards
};

// Repeat (REP, CSI Ps b) repeats the last character: never past the last column of its row, and a wide
// one that does not fit at all is dropped.
TEST(TerminalGrid, RepeatStaysInsideTheRow) {
  const RowCase cases[] = {
      {"wide repeat at the last column", {"\u4E2D\x1b[200G\x1b[b"}, "\u4E2D"},
      {"wide repeat after a forward move past the end", {"\u4E2D\x1b[300C\x1b[b"}, "\u4E2D"},
      {"sequence split across feeds", {"\u4E2D\x1b[200G\x1b", "[", "b"}, "\u4E2D"},
      {"wide repeat with room for one", {"\u4E2D\x1b[198G\x1b[5b"}, "\u4E2D" + spaces(195) + "\u4E2D"},
      {"narrow repeat clamped to the row", {"a\x1b[198G\x1b[9b"}, "a" + spaces(196) + "aaa"},
      {"huge count", {"x\x1b[99999999999b"}, std::string(kCols, 'x')},
      {"double-width lines keep their full width",
       {"\x1b#6\u4E2D\x1b[100G\x1b[b"},
       "\u4E2D" + spaces(97) + "\u4E2D"},
      {"repeat before any character", {"\x1b[5bok"}, "ok"},
      {"ordinary repeat", {"ab\x1b[3bc"}, "abbbbc"},
      {"private sequence ending in b is no repeat", {"ab\x1b[?3bc"}, "abc"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalGrid grid(kRows, kCols);
    for (const std::string& bytes : c.feeds) grid.feed(bytes);
    EXPECT_EQ(grid.row_text(0), c.row0);
    // The grid goes on working below.
    grid.feed("\x1b[2;1Hnext");
    EXPECT_EQ(grid.row_text(1), "next");
  }
}

// Rows read back as the characters of their cells and nothing else.
TEST(TerminalGrid, RowTextHoldsOnlyEachCellsOwnCharacter) {
  const RowCase cases[] = {
      {"zero-width joiner and space", {"a\u200Db\u200Bc\u2060d"}, "abcd"},
      {"combining marks", {"e\u0301 \u4E2D\u0308x"}, "e \u4E2Dx"},
      {"zero-width characters only", {"\u200B\u200D"}, ""},
      // The library prints these as characters of width -1: the cursor walked left of the row's start.
      {"C1 controls written in UTF-8", {"ab\xc2\x85\xc2\x85\xc2\x85Z"}, "abZ"},
      {"C1 control split across feeds",
       {"ab\xc2",
        "\x9b"
        "Z"},
       "abZ"},
      {"a lone lead byte is no control",
       {"a\xc2"
        "b\xc2\xa0"
        "c"},
       "a\uFFFDb\u00A0c"},
      {"code point beyond Unicode",
       {"a\xf8\x88\x80\x80\x80"
        "b"},
       "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb"},
      {"parameters beyond the library's table",
       {"ab\x1b[" + std::string(300, ';') + "mc\x1b[1" + std::string(40, ':') + "2Cd"},
       "abc d"},
      {"parameters split across feeds",
       {"a\x1b[" + std::string(10, ';'), std::string(30, ';') + "4", "5Cb"},
       "a b"},
      {"an escape ends at its final byte, even '['",
       {"a\x1b$[" + std::string(60, ';') + "mb\x1b \x80[" + std::string(60, ';') + "mc"},
       "a" + std::string(60, ';') + "mb" + std::string(60, ';') + "mc"},
      {"separators in text are kept", {std::string(40, ';')}, std::string(40, ';')},
      {"status request", {"\x1bP$q\"p\x1b\\ok\x1bP$qm\aend"}, "okend"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalGrid grid(kRows, kCols);
    for (const std::string& bytes : c.feeds) grid.feed(bytes);
    EXPECT_EQ(grid.row_text(0), c.row0);
  }
}

}  // namespace
}  // namespace vorlane::pty_log

namespace vorlane::pty_log {
namespace {

using testing::ReferenceScreen;

// Scrolling, scroll regions, insertion and deletion of lines and characters, erasing, double-width
// lines, the alternate screen and resets give the rows the library's own screen gives.
TEST(TerminalGrid, RowsMatchTheLibrarysScreen) {
  const std::string rows_abcd = "A\r\nB\r\nC\r\nD";
  const std::vector<std::string> cases = {
      "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7",
      rows_abcd + "\x1b[2;3r\x1b[3;1H\n\n",
      rows_abcd + "\x1b[2;3r\x1b[2;1H\x1bM\x1bM",
      rows_abcd + "\x1b[2;1H\x1b[L",
      rows_abcd + "\x1b[2;1H\x1b[2M",
      rows_abcd + "\x1b[2;3r\x1b[2;1H\x1b[5L\x1b[r",
      rows_abcd + "\x1b[2S\x1b[T",
      rows_abcd + "\x1b[1;1H\x1b[3@x\x1b[2;1H\x1b[P\x1b[3;1H\x1b[5X",
      "abcdefghij\x1b[1;4H\x1b[K\x1b[2;1Hklm\x1b[1K\x1b[3;1Hnop\x1b[2K\x1b[4;1Hqrs\x1b[1;1H\x1b[J",
      "\x1b#6wide\r\n\x1b#3top\r\nplain\x1b[1;1H\x1b#5",
      "main\x1b[?1049halt\x1b[?1049l\x1b[2;1Hmore",
      "main\x1b[?1049halt\r\n\u4E2D\u6587",
      "one\x1b"
      "ctwo",
      "\u4E2D\u6587\u5B57\x1b[1;2Hx\x1b[2;1H\u4E2D\x1b[2;1Hy",
      "0123456789\u4E2D",
      "\x1b[?7l0123456789abc\x1b[?7h",
      "\x1b[?6h\x1b[2;3r\x1b[1;1Hin\x1b[?6l",
      "tab\tx\x1b[3g\ty",
      "\x1b(0lqqk\x1b(B x",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    for (std::size_t cut : {bytes.size(), bytes.size() / 2, std::size_t{1}}) {
      TerminalGrid grid(4, 10);
      ReferenceScreen reference(4, 10);
      grid.feed(std::string_view(bytes).substr(0, cut));
      grid.feed(std::string_view(bytes).substr(cut));
      reference.feed(bytes);
      for (int r = 0; r < 4; ++r) EXPECT_EQ(grid.row_text(r), reference.row_text(r)) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace vorlane::pty_log
