#include "terminal_grid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"wide repeat on a double-width line", {"\x1b#6\u4E2D\x1b[100G\x1b[b"}, "\u4E2D"},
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
       "a\uFFFDb"},
      {"parameters beyond the library's table",
       {"ab\x1b[" + std::string(300, ';') + "mc\x1b[1" + std::string(40, ':') + "2Cd"},
       "abc d"},
      {"parameters split across feeds",
       {"a\x1b[" + std::string(10, ';'), std::string(30, ';') + "4", "5Cb"},
       "a b"},
      {"parameters after an intermediate",
       {"a\x1b$[" + std::string(60, ';') + "mb\x1b \x80[" + std::string(60, ';') + "mc"},
       "abc"},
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
