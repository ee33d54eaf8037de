// The differential check of the activity log: an output read in one piece and the same output read in
// pieces store the same tool calls, and a read in pieces never stores a part of a header.
//
// The oracle, for an input and a splitting of it (each piece fed, then read back, as the shadow does, and
// a last read once the output has ended):
//  (1) Every row the splitting stores has a header row and a target that a complete header of the input
//      gives: one the drawing declares it drew whole, one the whole output stores, one the output read a
//      line at a time stores (for inputs that declare nothing), or a header row that closes its bracket
//      itself or opens none (such a row is complete once the cursor has left it, as a status line drawn
//      elsewhere leaves it). A part of a header (its bracket still open) is never stored.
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
// status line, prompt box) redrawn with spinners and a blinking glyph, static text printed above it,
// status lines drawn on any row while a header is half drawn, scroll regions, the alternate screen,
// redraws of the whole screen as after a resize, and headers erased half drawn. A scroll region never
// begins between the rows of a header (see scroll_region). The drawing's choices come
// from bytes (the fuzzer's or a seeded generator's), and a header is parted by a status line only inside
// its brackets: before its "(" the row reads as a bracketless header, complete once the cursor leaves it.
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

// A header row whose bracket opens and closes on the row itself, or that opens none.
inline bool closes_its_bracket(std::string_view row) {
  const std::string stripped = strip_ansi(row);
  const std::size_t open = stripped.find('(');
  return open == std::string::npos || stripped.find(')', open) != std::string::npos;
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
    if (!ref.complete.contains(header) && !closes_its_bracket(a.raw_log))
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
constexpr std::array<std::string_view, 6> kCalls = {"Read(docs/architecture/overview.md)",
                                                    "Bash(npm test -- --shard=3)",
                                                    "Edit(src/parser.cc)",
                                                    "Grep(kLines in src)",
                                                    "Write(notes/today.md)",
                                                    "Glob(include/**/*.h)"};
constexpr std::array<std::string_view, 4> kSpinner = {"\u273B", "\u2722", "\u00B7", "\u2736"};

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

// A status line drawn on a row of its own choosing, the cursor saved and restored around it.
inline std::string status_elsewhere(Choices& c) {
  const int row = 1 + static_cast<int>(c.next(kScreenRows));
  const std::string status = status_text(c);
  return "\x1b"
         "7" +
         cup(row) + "\x1b[2K" + status +
         "\x1b"
         "8";
}

inline HeaderAndTarget declared_of(std::string_view call) {
  const std::string row = std::string(kGlyph) + std::string(call);
  const std::size_t open = call.find('(');
  return {row, std::string(call.substr(open + 1, call.size() - open - 2))};
}

struct Generator {
  Choices& c;
  Drawing d;
  int top = 2;  // the live region's first row (1-based)
  bool alternate = false;

  // The call drawn after its glyph (or a blank in its place), parted by a status line drawn on any row
  // when `interleave`: only inside the brackets.
  std::string header(std::string_view call, bool blank_glyph, bool interleave) {
    std::string out(blank_glyph ? "  " : kGlyph);
    if (!interleave) return out + std::string(call);
    const std::size_t open = call.find('(');
    const std::size_t at = open + 1 + c.next(call.size() - open - 1);
    out += call.substr(0, at);
    out += status_elsewhere(c);
    out += call.substr(at);
    return out;
  }

  void region_done() { top = std::min(top, kScreenRows - kRegionRows + 1); }

  // One frame of the live region, drawn from its first row.
  void frame(bool blink) {
    const std::string_view call = kCalls[c.next(kCalls.size())];
    d.bytes += cup(top) + "\x1b[J";
    if (c.chance(4)) {
      // A half header erased before the frame is drawn.
      d.bytes += std::string(kGlyph) + std::string(call.substr(0, 1 + c.next(call.size() - 1))) + "\r\x1b[2K";
    }
    const bool blank = blink && c.chance(2);
    const bool wrapped = c.chance(4);
    if (wrapped) {
      // Wrapped by the program at a narrower width, inside a word: the rest on the next row, indented.
      std::vector<std::size_t> cuts;
      for (std::size_t at = call.find('(') + 2; at + 1 < call.size(); ++at)
        if (std::isalnum(static_cast<unsigned char>(call[at - 1])) &&
            std::isalnum(static_cast<unsigned char>(call[at])))
          cuts.push_back(at);
      const std::size_t at = cuts[c.next(cuts.size())];
      const std::string first = std::string(blank ? "  " : kGlyph) + std::string(call.substr(0, at));
      d.bytes += first + "\r\n\x1b[2K  " + std::string(call.substr(at));
      if (!blank) d.declared.insert({first, declared_of(call).second});
    } else {
      d.bytes += header(call, blank, c.chance(3));
      if (!blank) d.declared.insert(declared_of(call));
    }
    d.bytes += "\r\n" + status_text(c) + "\r\n";
    d.bytes +=
        "\u256D\u2500\u2500\u2500\u2500\u256E\r\n\u2502 >  \u2502\r\n\u2570\u2500\u2500\u2500\u2500\u256F";
    // Spinner frames redrawn in place on the status line.
    for (std::size_t i = c.next(4); i > 0; --i)
      d.bytes += cup(top + (wrapped ? 2 : 1)) + "\x1b[2K" + status_text(c);
    region_done();
  }

  // The live region erased and text printed in its place (a finished tool call or a message); the
  // region goes on below it.
  void static_text() {
    d.bytes += cup(top) + "\x1b[J";
    int rows = 0;
    if (c.chance(2)) {
      const std::string_view call = kCalls[c.next(kCalls.size())];
      d.bytes += header(call, false, false) + "\r\n  \u23BF  Done\r\n";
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
  }

  void run() {
    d.bytes = "\x1b[H\x1b[2J> earlier prompt\r\n";
    const std::size_t steps = 3 + c.next(8);
    for (std::size_t step = 0; step < steps; ++step) {
      switch (c.next(9)) {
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
          break;
        case 6:
          // The whole screen cleared and drawn again, as after a resize.
          d.bytes += "\x1b[H\x1b[2J> earlier prompt\r\n";
          top = 2;
          break;
        case 7: {
          // A status line on any row, drawn on its own.
          d.bytes += status_elsewhere(c);
          break;
        }
        default: {
          // A header erased half drawn, and never drawn again.
          const std::string_view call = kCalls[c.next(kCalls.size())];
          d.bytes += cup(top) + "\x1b[J" + std::string(kGlyph) +
                     std::string(call.substr(0, 1 + c.next(call.size() - 1))) + "\r\x1b[2K";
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
  detail::Generator g{c, {}};
  g.run();
  return std::move(g.d);
}

// The corpus inputs that declare no headers: the project's assistant transcript and the redraw shapes
// the end-to-end tests print, each written at once. Built once.
inline const std::vector<Drawing>& transcripts() {
  static const std::vector<Drawing> inputs = [] {
    std::vector<Drawing> out;
    out.push_back({testing::make_assistant_transcript(kTranscriptBytes), {}});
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
