// The differential check of the activity log: an output read in one piece and the same output read in
// pieces store the same tool calls, and a read in pieces never stores a part of a header.
//
// The oracle, for an input and a splitting of it (each piece fed, then read back, as the shadow does, and
// a last read once the output has ended):
//  (1) Every row the splitting stores has a header row and a target that a complete header of the input
//      gives: one the drawing declares it drew whole (a wrapped header by its first row and its whole
//      target), one the whole output stores, or one the output read a line at a time stores (for inputs
//      that declare nothing). Nothing else: not a part of a header, nor new text over the tail of an older
//      row, however its brackets pair up.
//  (2) Every header row and target that the whole output stores, the splitting stores too.
//  (3) Where the two differ otherwise, the difference is one of these timing rules:
//      - kKeyAtFirstExtraction: a block's key is registered at its first extraction, with the block as it
//        was then (the same call drawn wrapped elsewhere registers the key with its first row). The rows
//        below a header, and so its content, details and line count, may be those of an earlier read; a table
//        drawn after the header was extracted does not turn it into a report (so a report of the whole output
//        may be a plain operation in the splitting, or absent from it when its header has no operation of its
//        own).
//      - kCountedToolRecount: a counted tool (Search(, Grep(, Glob(, Bash() is reported again whenever its
//        block's line count changes, so the splitting may store it several times.
//      Any other difference (a header stored twice that is no counted tool, or read as another operation
//      than a report and its header's own) is a failure.
//
// A generated drawing is the screen of an assistant's interface as it is redrawn: a live region (header,
// status line, prompt box) redrawn with spinners and a blinking glyph, each frame drawn in one of three
// ways: erased first, each row rewritten from its start and the rest of it erased, or only the header
// row's changed cells rewritten. Calls are plain or hold bracket pairs, nested ones too, in commands and
// paths, and are wrapped anywhere the log's joining puts them back together (after an inner ")" too).
// A status line is drawn elsewhere at any point of a header (before its glyph or its "(" included), and on
// any row by itself. Finished blocks are left standing below the live region and drawn over; static text
// is printed above it; scroll regions, the alternate screen, redraws of the whole screen as after a resize,
// and headers erased half drawn. The choices come from bytes (the fuzzer's or a seeded generator's).
//
// What it never draws, and why that is safe:
//  - A scroll region that begins between the rows of a header (see scroll_region): a program that scrolls
//    part of a header away from its rest draws no header; the cases with rows moved between a header's
//    rows are the split-feed tests' table.
//  - Changed cells on rows other than the header row: those rows (status line, prompt box, a wrapped
//    header's rest) are rewritten from their start; the header row is the one whose text is stored.
//  - A status line whose cursor is not saved and restored around it (moved away and back by absolute
//    moves): the parser knows the row a saved cursor will come back to, but a program that leaves a row
//    with a plain move and comes back later cannot be told from one that finished it. Such a header row is
//    read once the cursor leaves it.
//  - A status line drawn over a header's own rows while the header is drawn: a program draws its status
//    line elsewhere; one drawn over a header's rows after it is drawn (on any row, by itself) is drawn.
//  - Wide and combining characters in headers, and headers wider than the screen: the grid tests and the
//    split-feed tests cover them; here every cell is one character, so a changed-cells redraw is exact.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant_transcript.h"
#include "pty_log/header_rules.h"
#include "pty_log/parser.h"
#include "redraw_shapes.h"

namespace vorlane::pty_log::differential {

constexpr std::size_t kChoiceBytes = 48;
constexpr std::size_t kTranscriptBytes = 12000;

// A header row as the screen shows it, and the target read from it.
using HeaderAndTarget = std::pair<std::string, std::string>;

struct Drawing {
  std::string bytes;
  // The headers the drawing drew whole; empty for an input that declares none.
  std::set<HeaderAndTarget> declared;
};

// Feeds `bytes` cut before each offset of `cuts` (ascending, inside the input), extracting after every
// feed as the shadow does, and once more when the output has ended.
inline std::vector<ParsedActivity> read_in_pieces(std::string_view bytes,
                                                  const std::vector<std::size_t>& cuts) {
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

inline HeaderAndTarget header_of(const ParsedActivity& a) {
  return {a.raw_log, a.target.value_or("")};
}

inline bool is_counted_tool(std::string_view header) {
  for (std::string_view tool : {"Search(", "Grep(", "Glob(", "Bash("})
    if (header.find(tool) != std::string_view::npos) return true;
  return false;
}

// Cuts after every line feed.
inline std::vector<std::size_t> line_cuts(std::string_view bytes) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == '\n') cuts.push_back(i + 1);
  return cuts;
}

inline std::string describe(const std::vector<ParsedActivity>& activities) {
  std::string out;
  for (const ParsedActivity& a : activities) {
    out += "[" + a.raw_log + " | " + a.operation.value_or("-") + " | " + a.target.value_or("-") + " | " +
           std::to_string(a.line_count) + " lines]";
  }
  return out;
}

// What the whole output gives, computed once per input.
struct Reference {
  std::vector<ParsedActivity> whole;
  std::set<HeaderAndTarget> complete;  // the complete headers of the input, as (1) counts them
};

inline Reference reference_of(const Drawing& drawing) {
  Reference ref;
  ref.whole = read_in_pieces(drawing.bytes, {});
  ref.complete = drawing.declared;
  for (const ParsedActivity& a : ref.whole) ref.complete.insert(header_of(a));
  if (drawing.declared.empty()) {
    for (const ParsedActivity& a : read_in_pieces(drawing.bytes, line_cuts(drawing.bytes)))
      ref.complete.insert(header_of(a));
  }
  return ref;
}

// nullopt when the splitting passes the oracle, else what broke it.
inline std::optional<std::string> check_splitting(const Drawing& drawing, const Reference& ref,
                                                  const std::vector<std::size_t>& cuts) {
  const std::vector<ParsedActivity> split = read_in_pieces(drawing.bytes, cuts);
  std::set<HeaderAndTarget> split_headers;
  for (const ParsedActivity& a : split) {
    const HeaderAndTarget header = header_of(a);
    // (1)
    if (!ref.complete.contains(header))
      return "a part of a header is stored: " + describe({a}) + "\nsplitting: " + describe(split) +
             "\nwhole: " + describe(ref.whole);
    // (3) kCountedToolRecount: only a counted tool is stored more than once.
    if (!split_headers.insert(header).second && !is_counted_tool(a.raw_log))
      return "a header is stored twice: " + describe({a}) + "\nsplitting: " + describe(split);
  }
  // (3) kKeyAtFirstExtraction: the same header read with another operation is a report read once with
  // its table and once without.
  for (const ParsedActivity& a : split) {
    for (const ParsedActivity& w : ref.whole) {
      if (header_of(a) == header_of(w) && a.operation != w.operation && a.operation != "report" &&
          w.operation != "report")
        return "a header is read as another operation: " + describe({a}) + "\nwhole: " + describe({w});
    }
  }
  // (2), with kKeyAtFirstExtraction: a report whose header has no operation of its own may be absent,
  // and a header whose key the same call drawn wrapped (here or there) registered first is stored with
  // that first row.
  for (const ParsedActivity& a : ref.whole) {
    if (split_headers.contains(header_of(a))) continue;
    const auto wrapped_first = [&a](const HeaderAndTarget& h) {
      return a.target && h.second == *a.target &&
             (a.raw_log.starts_with(h.first) || h.first.starts_with(a.raw_log));
    };
    if (std::any_of(split_headers.begin(), split_headers.end(), wrapped_first)) continue;
    if (a.operation == "report" && !detect_operation(a.raw_log)) continue;
    return "a header of the whole output is not stored: " + describe({a}) +
           "\nsplitting: " + describe(split) + "\nwhole: " + describe(ref.whole);
  }
  return std::nullopt;
}

// Bytes read one at a time as choices; past their end every choice is 0.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  // A number below `n` (n > 0).
  std::size_t next(std::size_t n) {
    const std::size_t byte = at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_]) : 0;
    ++at_;
    return byte % n;
  }
  bool chance(std::size_t one_in) { return next(one_in) == 0; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Cuts for `size` bytes from the bytes of `lengths`: each byte the length of one piece (1 to 64 bytes, or
// a long one of up to 4 KiB for a byte past 0xF0).
inline std::vector<std::size_t> cuts_from(std::string_view lengths, std::size_t size) {
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (char c : lengths) {
    const auto b = static_cast<unsigned char>(c);
    at += b > 0xF0 ? 1 + (b - 0xF0) * 256 : 1 + b % 64;
    if (at >= size) break;
    cuts.push_back(at);
  }
  return cuts;
}

namespace detail {

constexpr int kScreenRows = 100;
constexpr int kRegionRows = 6;  // header (one or two rows), status line, three rows of prompt box
constexpr std::string_view kGlyph = "\u23FA ";
// Calls as an assistant prints them: plain ones, and ones that hold bracket pairs, nested ones among
// them, in commands and in paths. None ends in two ")" (a target loses every trailing ")").
constexpr std::array<std::string_view, 10> kCalls = {"Read(docs/architecture/overview.md)",
                                                     "Bash(npm test -- --shard=3)",
                                                     "Edit(src/parser.cc)",
                                                     "Grep(kLines in src)",
                                                     "Write(notes/today.md)",
                                                     "Glob(include/**/*.h)",
                                                     "Bash(echo $(date) > stamp.txt)",
                                                     "Bash(cd $(git rev-parse --show-toplevel) && npm test)",
                                                     "Read(docs/(draft)/notes.md)",
                                                     "Edit(src/f(x)/g((y)).cc)"};
constexpr std::array<std::string_view, 4> kSpinner = {"\u273B", "\u2722", "\u00B7", "\u2736"};
constexpr std::string_view kBox =
    "\u256D\u2500\u2500\u2500\u2500\u256E\r\n\u2502 >  \u2502\r\n\u2570\u2500\u2500\u2500\u2500\u256F";
constexpr std::array<std::string_view, 3> kBoxRows = {
    "\u256D\u2500\u2500\u2500\u2500\u256E", "\u2502 >  \u2502", "\u2570\u2500\u2500\u2500\u2500\u256F"};

inline std::string cup(int row, int col = 1) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

// Every choice is taken in a statement of its own, so that a drawing is the same whatever order a
// compiler evaluates operands in (the fuzzer's build and the tests' are not made by the same one).
inline std::string status_text(Choices& c) {
  const std::string_view spinner = kSpinner[c.next(kSpinner.size())];
  const std::size_t seconds = c.next(60);
  return std::string(spinner) + " Working\u2026 (" + std::to_string(seconds) + "s \u00B7 esc to interrupt)";
}

inline HeaderAndTarget declared_of(std::string_view call) {
  const std::string row = std::string(kGlyph) + std::string(call);
  const std::size_t open = call.find('(');
  return {row, std::string(call.substr(open + 1, call.size() - open - 2))};
}

// The characters of a text, one per cell (the texts drawn here hold no wide or combining characters).
inline std::vector<std::string> cells_of(std::string_view text) {
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    cells.emplace_back(text.substr(i, n));
    i += n;
  }
  return cells;
}

// Where a program that wraps a call at a narrower width may part it: between two characters that the
// log's joining rule joins back without a space, or at a space that it puts back (after an inner ")"
// among them). The first part keeps an open bracket.
inline std::vector<std::pair<std::string, std::string>> wraps_of(std::string_view call) {
  const auto joins_tight = [](char last, char first) {
    const auto in = [](char c, std::string_view set) {
      return std::isalnum(static_cast<unsigned char>(c)) || set.find(c) != std::string_view::npos;
    };
    return in(last, "._-") && in(first, "._/-");
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t at = call.find('(') + 2; at + 1 < call.size(); ++at) {
    std::string_view first = call.substr(0, at);
    std::string_view rest = call.substr(at);
    while (first.ends_with(' ')) first.remove_suffix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (first.empty() || rest.empty()) continue;
    const std::string joined =
        std::string(first) + (joins_tight(first.back(), rest.front()) ? "" : " ") + std::string(rest);
    int depth = 0;
    for (char ch : first) depth += ch == '(' ? 1 : ch == ')' ? -1 : 0;
    if (joined != call || depth <= 0) continue;
    if (out.empty() || out.back().first != first || out.back().second != rest) out.emplace_back(first, rest);
  }
  return out;
}

struct Generator {
  Choices& c;
  Drawing d;
  int top = 2;  // the live region's first row (1-based)
  bool alternate = false;
  // The text of the live region's first row, when the drawing knows it exactly (drawn by a frame or an
  // old block and not touched since): a frame may then rewrite only the cells that changed.
  std::optional<std::string> header_row;

  // A status line drawn on a row of its own choosing, the cursor saved and restored around it; while a
  // header is drawn, never on its own `header_rows` rows (a program draws its status line elsewhere).
  std::string status_elsewhere(int header_rows = 0) {
    int row = 1 + static_cast<int>(c.next(kScreenRows));
    if (row >= top && row < top + header_rows) row = top + header_rows;
    const std::string status = status_text(c);
    if (row == top) header_row.reset();
    return "\x1b"
           "7" +
           cup(row) + "\x1b[2K" + status +
           "\x1b"
           "8";
  }

  // The pieces that draw a header on its `header_rows` rows, as one string, a status line drawn elsewhere
  // between two of them (before the first included) when `interleave`.
  std::string interleaved(const std::vector<std::string>& pieces, int header_rows, bool interleave) {
    const std::size_t at = interleave ? c.next(pieces.size() + 1) : pieces.size() + 1;
    std::string out;
    for (std::size_t i = 0; i <= pieces.size(); ++i) {
      if (i == at) out += status_elsewhere(header_rows);
      if (i < pieces.size()) out += pieces[i];
    }
    return out;
  }

  void region_done() { top = std::min(top, kScreenRows - kRegionRows + 1); }

  // How a frame draws its rows.
  enum class Redraw : std::uint8_t {
    kEraseFirst,    // the region erased, then drawn
    kInPlace,       // each row from its start, then the rest of the row erased
    kChangedCells,  // the header row: only the cells that differ from what it shows; the rest in place
  };

  // The pieces that draw `text` on the header row over what it shows, the way `how` draws.
  std::vector<std::string> header_row_pieces(const std::string& text, Redraw how) {
    std::vector<std::string> pieces;
    const std::vector<std::string> now = cells_of(text);
    if (how == Redraw::kChangedCells && header_row) {
      const std::vector<std::string> was = cells_of(*header_row);
      bool in_run = false;
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (i < was.size() && was[i] == now[i]) {
          in_run = false;
          continue;
        }
        if (!in_run) pieces.push_back(cup(top, static_cast<int>(i) + 1));
        in_run = true;
        pieces.push_back(now[i]);
      }
      if (was.size() > now.size()) pieces.push_back(cup(top, static_cast<int>(now.size()) + 1) + "\x1b[K");
      pieces.push_back(cup(top, static_cast<int>(now.size()) + 1));
      return pieces;
    }
    pieces.push_back(cup(top) + (how == Redraw::kEraseFirst ? "\x1b[J" : ""));
    for (std::string& cell : cells_of(text)) pieces.push_back(std::move(cell));
    if (how != Redraw::kEraseFirst) pieces.push_back("\x1b[K");
    return pieces;
  }

  // One frame of the live region, drawn from its first row.
  void frame(bool blink) {
    const std::string_view call = kCalls[c.next(kCalls.size())];
    auto how = static_cast<Redraw>(c.next(3));
    if (how == Redraw::kEraseFirst && c.chance(4)) {
      // A half header erased before the frame is drawn.
      d.bytes += cup(top) + "\x1b[J" + std::string(kGlyph) +
                 std::string(call.substr(0, 1 + c.next(call.size() - 1))) + "\r\x1b[2K";
      header_row = "";
    }
    const std::string_view glyph = blink && c.chance(2) ? "  " : kGlyph;
    const bool blank = glyph != kGlyph;
    const auto wraps = wraps_of(call);
    const bool wrapped = c.chance(4) && !wraps.empty();
    const bool interleave = c.chance(2);
    const std::string el = how == Redraw::kEraseFirst ? "" : "\x1b[K";
    std::string first_row = std::string(glyph) + std::string(call);
    std::vector<std::string> pieces;
    if (wrapped) {
      // Wrapped by the program at a narrower width: the rest on the next row, indented.
      // Half of the calls that hold a bracket pair are wrapped after the pair's ")".
      std::vector<std::size_t> after_pair;
      for (std::size_t i = 0; i < wraps.size(); ++i)
        if (wraps[i].first.find(')') != std::string::npos) after_pair.push_back(i);
      std::size_t pick = c.next(wraps.size());
      if (!after_pair.empty() && c.chance(2)) pick = after_pair[c.next(after_pair.size())];
      const auto& [first, rest] = wraps[pick];
      first_row = std::string(glyph) + first;
      pieces = header_row_pieces(first_row, how);
      pieces.push_back("\r\n" + (how == Redraw::kEraseFirst ? std::string("\x1b[2K") : std::string()) + "  ");
      for (std::string& cell : cells_of(rest)) pieces.push_back(std::move(cell));
      pieces.push_back(el);
      if (!blank) d.declared.insert({first_row, declared_of(call).second});
    } else {
      pieces = header_row_pieces(first_row, how);
      if (!blank) d.declared.insert(declared_of(call));
    }
    // What the header row shows once drawn, unless the status line is drawn over it meanwhile.
    header_row = first_row;
    d.bytes += interleaved(pieces, wrapped ? 2 : 1, interleave);
    d.bytes += "\r\n" + status_text(c) + el + "\r\n";
    if (how == Redraw::kEraseFirst) {
      d.bytes += kBox;
    } else {
      for (std::size_t i = 0; i < kBoxRows.size(); ++i)
        d.bytes += std::string(kBoxRows[i]) + el + (i + 1 < kBoxRows.size() ? "\r\n" : "");
    }
    // Spinner frames redrawn in place on the status line.
    for (std::size_t i = c.next(4); i > 0; --i)
      d.bytes += cup(top + (wrapped ? 2 : 1)) + "\x1b[2K" + status_text(c);
    region_done();
  }

  // A finished tool call whose output rows stand in the live region's place and below it: the next frame
  // is drawn over it, and what it does not draw over stays.
  void old_block() {
    const std::string_view call = kCalls[c.next(kCalls.size())];
    d.bytes += cup(top) + "\x1b[J" + std::string(kGlyph) + std::string(call);
    d.declared.insert(declared_of(call));
    const std::size_t rows =
        std::min<std::size_t>(6 + c.next(8), static_cast<std::size_t>(kScreenRows - top));
    for (std::size_t i = 1; i <= rows; ++i) d.bytes += "\r\n  cc file" + std::to_string(i) + ".o";
    header_row = std::string(kGlyph) + std::string(call);
    region_done();
  }

  // The live region erased and text printed in its place (a finished tool call or a message); the
  // region goes on below it.
  void static_text() {
    d.bytes += cup(top) + "\x1b[J";
    int rows = 0;
    if (c.chance(2)) {
      const std::string_view call = kCalls[c.next(kCalls.size())];
      d.bytes += std::string(kGlyph) + std::string(call) + "\r\n  \u23BF  Done\r\n";
      d.declared.insert(declared_of(call));
      rows = 2;
    } else {
      d.bytes += std::string(kGlyph) + "Updated the notes as asked.\r\n";
      rows = 1;
    }
    for (std::size_t i = c.next(3) * 20; i > 0; --i) {
      d.bytes += "  line " + std::to_string(i) + " of the output\r\n";
      ++rows;
    }
    d.bytes += "\r\n";
    top = std::min(top + rows + 1, kScreenRows);
    header_row.reset();
    region_done();
  }

  // Lines written at the bottom of a scroll region around the live region's rows. The region begins at
  // or above the live region's header row and may end between the rows of a header drawn lower.
  void scroll_region() {
    const int bottom = std::min(top + kRegionRows - 1, kScreenRows);
    const int first = std::max(1, top - static_cast<int>(c.next(8)));
    d.bytes += "\x1b[" + std::to_string(first) + ";" + std::to_string(bottom) + "r" + cup(bottom);
    for (std::size_t i = 1 + c.next(6); i > 0; --i) d.bytes += "\r\n  scrolled " + std::to_string(i);
    d.bytes += "\x1b[r";
    // The live region goes on from the region's first row. The rows the region held moved up by the
    // lines scrolled in, so a later region may end on a wrapped header's first row and part it from its
    // rest: the parser must drop such a header, never store it with the lines scrolled in between.
    top = first;
    header_row.reset();
  }

  void run() {
    d.bytes = "\x1b[H\x1b[2J> earlier prompt\r\n";
    header_row = "";
    const std::size_t steps = 3 + c.next(8);
    for (std::size_t step = 0; step < steps; ++step) {
      switch (c.next(10)) {
        case 0:
        case 1:
        case 2:
          frame(/*blink=*/true);
          break;
        case 3:
          static_text();
          break;
        case 4:
          scroll_region();
          break;
        case 5:
          // The other screen: a full-screen program draws a frame there, then leaves it (or not yet).
          d.bytes += alternate ? "\x1b[?1049l" : "\x1b[?1049h\x1b[H\x1b[2J";
          alternate = !alternate;
          header_row.reset();
          break;
        case 6:
          // The whole screen cleared and drawn again, as after a resize.
          d.bytes += "\x1b[H\x1b[2J> earlier prompt\r\n";
          top = 2;
          header_row = "";
          break;
        case 7:
          // A status line on any row, drawn on its own.
          d.bytes += status_elsewhere();
          break;
        case 8:
          old_block();
          break;
        default: {
          // A header erased half drawn, and never drawn again.
          const std::string_view call = kCalls[c.next(kCalls.size())];
          d.bytes += cup(top) + "\x1b[J" + std::string(kGlyph) +
                     std::string(call.substr(0, 1 + c.next(call.size() - 1))) + "\r\x1b[2K";
          header_row = "";
          break;
        }
      }
    }
  }
};

}  // namespace detail

// A drawing from its choices.
inline Drawing generate_drawing(std::string_view choices) {
  Choices c(choices);
  detail::Generator g{c, {}, 2, false, std::nullopt};
  g.run();
  return std::move(g.d);
}

// The corpus inputs that are not generated: the project's assistant transcript (which declares its
// headers) and the redraw shapes the end-to-end tests print (which declare none), each written at once.
// Built once.
inline const std::vector<Drawing>& transcripts() {
  static const std::vector<Drawing> inputs = [] {
    std::vector<Drawing> out;
    Drawing transcript{testing::make_assistant_transcript(kTranscriptBytes), {}};
    for (auto& header : testing::assistant_transcript_headers(kTranscriptBytes))
      transcript.declared.insert(std::move(header));
    out.push_back(std::move(transcript));
    for (const testing::RedrawShape& shape : testing::redraw_shapes()) {
      Drawing d;
      for (const std::string& piece : shape.pieces) d.bytes += piece;
      out.push_back(std::move(d));
    }
    return out;
  }();
  return inputs;
}

inline const Reference& transcript_reference(std::size_t index) {
  static const std::vector<Reference> refs = [] {
    std::vector<Reference> out;
    for (const Drawing& d : transcripts()) out.push_back(reference_of(d));
    return out;
  }();
  return refs[index];
}

// One differential input as the fuzzer and the corpus folder hold it: the first byte picks a generated
// drawing (its next kChoiceBytes bytes are the drawing's choices) or, when a multiple of 4, a transcript
// (the next byte picks which); the bytes after are the lengths of the pieces. nullopt when it passes.
inline std::optional<std::string> check_input(std::string_view data) {
  if (data.size() < 2) return std::nullopt;
  const auto selector = static_cast<unsigned char>(data[0]);
  if (selector % 4 == 0) {
    const std::size_t index = static_cast<unsigned char>(data[1]) % transcripts().size();
    const Drawing& d = transcripts()[index];
    return check_splitting(d, transcript_reference(index), cuts_from(data.substr(2), d.bytes.size()));
  }
  const std::string_view choices = data.substr(1, kChoiceBytes);
  const std::string_view lengths = data.size() > 1 + kChoiceBytes ? data.substr(1 + kChoiceBytes) : "";
  const Drawing d = generate_drawing(choices);
  return check_splitting(d, reference_of(d), cuts_from(lengths, d.bytes.size()));
}

}  // namespace vorlane::pty_log::differential
