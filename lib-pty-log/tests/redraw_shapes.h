// Assistant drawings that part a tool-call header between two reads of the output, each as the pieces a
// program writes with pauses between them, and the targets the activity log stores for it: the complete
// headers it shows, never the part of one seen between two pieces. The library's tests feed the pieces
// one by one; the daemon's end-to-end tests have a shell print them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vorlane::pty_log::testing {

struct RedrawShape {
  std::string name;  // a test name: letters, digits and underscores
  std::vector<std::string> pieces;
  std::vector<std::string> targets;  // stored, in any order
  // Complete headers that are also stored when the reads part a piece so that one of them sees it.
  std::vector<std::string> may_store = {};
};

inline void PrintTo(const RedrawShape& shape, std::ostream* os) {
  *os << shape.name;
}

namespace redraw_shapes_detail {

inline const std::string kBox =
    "\u256D\u2500\u2500\u2500\u2500\u256E\r\n\u2502 >  \u2502\r\n\u2570\u2500\u2500\u2500\u2500\u256F";
// From the prompt box's last row up to the header row of a live region (header, status, three box rows),
// each row erased on the way; the cursor ends at the start of the header row.
inline const std::string kEraseRegion =
    "\r\x1b[2K\x1b[1A\r\x1b[2K\x1b[1A\r\x1b[2K\x1b[1A\r\x1b[2K\x1b[1A\r\x1b[2K";
inline const std::string kPrompt = "> earlier prompt\r\n";
inline const std::string kResult = "\r\n  \u23BF  Read 20 lines\r\n";

inline std::string status(int second) {
  return "\r\n\u273B Working\u2026 (" + std::to_string(second) + "s)\r\n";
}

}  // namespace redraw_shapes_detail

inline std::vector<RedrawShape> redraw_shapes() {
  using namespace redraw_shapes_detail;
  const std::string overview = "Read(docs/architecture/overview.md)";
  const std::string architecture = "\u23FA Read(docs/architecture.md)";
  std::vector<RedrawShape> shapes;
  // A live region whose header row shows its glyph every other frame: the part seen before the glyph went
  // blank is never drawn again.
  shapes.push_back(
      {"BlinkingGlyphInALiveRegion",
       {kPrompt + "\u23FA Read(docs/archi",
        "tecture/overview.md)" + status(0) + kBox + kEraseRegion + "  " + overview + status(1) + kBox,
        kEraseRegion + "\u23FA " + overview + kResult + kBox},
       {"docs/architecture/overview.md"}});
  // The live region is erased and a finished message printed where its header stood; the region is drawn
  // again below it.
  shapes.push_back(
      {"FinishedMessageAboveARedrawnLiveRegion",
       {kPrompt + "\u23FA Read(docs/archi",
        "tecture.md)" + status(0) + kBox + kEraseRegion + "\u23FA Updated the notes as asked.\r\n\r\n",
        architecture + kResult + kBox},
       {"docs/architecture.md"}});
  // A status line drawn on the terminal's bottom row while the header is half drawn.
  shapes.push_back({"StatusLineOnTheBottomRow",
                    {kPrompt + "\u23FA Read(docs/archi\x1b"
                               "7\x1b[24;1H\x1b[2K\u273B Thinking\u2026 (3s)",
                     "\x1b"
                     "8tecture.md)" +
                         kResult + "> "},
                    {"docs/architecture.md"}});
  // A header erased half drawn, and the output ends.
  shapes.push_back({"HalfHeaderErasedAndNeverDrawnAgain",
                    {kPrompt + "\u23FA Read(docs/one.md)" + kResult + "\u23FA Read(docs/archi", "\r\x1b[2K",
                     "\r\n\u273B Thinking\u2026"},
                    {"docs/one.md"}});
  // More headers erased half drawn than the parser keeps waiting, each on the row below the last.
  {
    RedrawShape many{
        "MoreHalfHeadersThanTheCap", {kPrompt + "\u23FA Read(docs/one.md)" + kResult}, {"docs/one.md"}};
    for (int i = 0; i < 11; ++i)
      many.pieces.push_back((i > 0 ? "\r\x1b[2K\n" : "") + std::string("\u23FA Read(docs/half-") +
                            std::to_string(i));
    many.pieces.push_back("\r\x1b[2K\n> ");
    shapes.push_back(std::move(many));
  }
  // The read that completes a header scrolls it off the screen.
  {
    std::string lines;
    for (int i = 0; i < 120; ++i) lines += "  line " + std::to_string(i) + " of the tool's output\r\n";
    shapes.push_back({"HeaderScrolledOffInTheReadThatCompletesIt",
                      {kPrompt + "\u23FA Read(docs/archi", "tecture.md)" + kResult + lines,
                       "\u23FA Read(docs/two.md)" + kResult + "> "},
                      {"docs/two.md"},
                      {"docs/architecture.md"}});
  }
  // A header half drawn on the last row of a scroll region; the region then scrolls it out.
  shapes.push_back({"HeaderScrolledOutOfARegion",
                    {"\x1b[2J\x1b[1;6r\x1b[6;1H\u23FA Read(docs/archi",
                     "tecture.md)\r\n  \u23BF  one\r\n  \u23BF  two\r\n  \u23BF  three\r\n  \u23BF  four\r\n"
                     "  \u23BF  five\r\n  \u23BF  six\r\n  \u23BF  seven",
                     "\x1b[r\x1b[10;1H\u23FA Read(docs/two.md)" + kResult + "> "},
                    {"docs/two.md"},
                    {"docs/architecture.md"}});
  // The alternate screen entered between two pieces of a header, and left before its end is drawn.
  shapes.push_back({"AlternateScreenBetweenThePieces",
                    {kPrompt + "\u23FA Read(docs/archi",
                     "\x1b[?1049h\x1b[H\x1b[2J\r\n\u23FA Edit(docs/other.md)\r\n  \u23BF  Updated\r\n> ",
                     "\x1b[?1049l", "tecture.md)" + kResult + "> "},
                    {"docs/other.md", "docs/architecture.md"}});
  // A live region's header redrawn in place over another one: the cursor back on its row, the new header
  // written over the old one, then the rest of the row erased. Read between the two, the row shows the new
  // text followed by the old row's tail, its bracket closed by the old row's ")".
  shapes.push_back(
      {"HeaderRedrawnInPlaceOverAnother",
       {kPrompt + "\u23FA Bash(npm test -- --shard=3)" + status(0) + kBox, "\x1b[4A\r\u23FA Read(x",
        ".md)\x1b[K" + status(1) + kBox, "\x1b[4A\r\u23FA Read(x.md)\x1b[K" + kResult + kBox},
       {"x.md"},
       {"npm test -- --shard=3"}});
  // The same, the new header longer than the old one: the old row's tail shows behind the new header's
  // first part.
  shapes.push_back({"HeaderRedrawnInPlaceAsALongerOne",
                    {kPrompt + "\u23FA Read(x.md)" + status(0) + kBox, "\x1b[4A\r\u23FA Read(do",
                     "cs/x.md)\x1b[K" + kResult + kBox},
                    {"docs/x.md"},
                    {"x.md"}});
  // A call that holds a bracket pair, erased half drawn after its inner ")".
  shapes.push_back({"CallHoldingABracketPairErasedHalfDrawn",
                    {kPrompt + "\u23FA Read(docs/one.md)" + kResult + "\u23FA Bash(echo $(date) > st",
                     "\r\x1b[2K", "\r\n\u273B Thinking\u2026"},
                    {"docs/one.md"}});
  // A call that holds a bracket pair, wrapped after its inner ")".
  shapes.push_back({"CallHoldingABracketPairWrappedAfterIt",
                    {kPrompt + "\u23FA Bash(echo $(date) >", "\r\n  stamp.txt)" + kResult + "> "},
                    {"echo $(date) > stamp.txt"}});
  // A call that holds a bracket pair in a live region whose glyph blinks.
  {
    const std::string call = "Bash(cd $(git rev-parse --show-toplevel) && npm test)";
    shapes.push_back({"CallHoldingABracketPairUnderTheBlinkingGlyph",
                      {kPrompt + "\u23FA Bash(cd $(git rev-parse --show-toplevel) && npm te",
                       "st)" + status(0) + kBox + kEraseRegion + "  " + call + status(1) + kBox,
                       kEraseRegion + "\u23FA " + call + kResult + kBox},
                      {"cd $(git rev-parse --show-toplevel) && npm test"}});
  }
  // A header written over an old block whose output rows stand below it, longer than a header's
  // continuation reads, the cursor away at a status line while the header's bracket is open.
  {
    std::string old_block = kPrompt + "\u23FA Bash(make)\r\n";
    for (int i = 1; i <= 8; ++i) old_block += "  cc file" + std::to_string(i) + ".o\r\n";
    shapes.push_back({"HalfHeaderOverAnOldBlock",
                      {old_block + "> ",
                       "\x1b[2;1H\u23FA Read(docs/\x1b"
                       "7\x1b[24;1H\x1b[2K\u273B Thinking\u2026 (3s)",
                       "\x1b"
                       "8architecture.md)\x1b[K\r\n\x1b[J  \u23BF  Read 20 lines\r\n> "},
                      {"docs/architecture.md"},
                      {"make"}});
  }
  // A header cut just before its "(" while the cursor is away at a status line.
  shapes.push_back({"HeaderCutBeforeItsBracket",
                    {kPrompt + "\u23FA Bash\x1b"
                               "7\x1b[24;1H\x1b[2K\u273B Thinking\u2026 (3s)",
                     "\x1b"
                     "8(npm ci)" +
                         kResult + "> "},
                    {"npm ci"}});
  return shapes;
}

}  // namespace vorlane::pty_log::testing
