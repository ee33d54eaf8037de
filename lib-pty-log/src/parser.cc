#include "pty_log/parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <span>

#include "pty_log/block_key_history.h"
#include "pty_log/header_rules.h"
#include "terminal_grid.h"
#include "unicode_text.h"

namespace vorlane::pty_log {
namespace {

constexpr std::size_t kBlockKeyHeadChars = 100;
constexpr std::size_t kKnownHeaderSlots = 256;
constexpr std::size_t kHeaderContinuationLines = 5;
// Complete headers kept waiting while their rows are drawn, beyond those the cursor is on: past this many
// the others are read as last seen (each keeps the lines of its block). A part of a header is never kept.
constexpr std::size_t kMostHeldHeaders = 8;
constexpr std::size_t kScrolledOff = std::numeric_limits<std::size_t>::max();  // a waiting header's row
constexpr std::array<std::string_view, 4> kCountedTools = {"Search(", "Grep(", "Glob(", "Bash("};
constexpr std::string_view kReportOperation = "report";
constexpr std::string_view kLinesInKey = "_lines_";  // then the block's line count
constexpr std::size_t kDecimalDigits = 12;           // of a 32-bit count

constexpr std::string_view kBoxTopLeft = "\u250C";     // ┌
constexpr std::string_view kBoxBottomLeft = "\u2514";  // └
constexpr std::string_view kBoxTee = "\u251C";         // ├
constexpr std::string_view kBoxVertical = "\u2502";    // │
constexpr std::string_view kBoxHorizontal = "\u2500";  // ─
constexpr std::string_view kResultMark = "\u23BF";     // ⎿

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::int32_t bracket_depth(std::string_view s) {
  std::int32_t depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
  }
  return depth;
}

// More "(" than ")": a bracket still waiting for its ")" (a call holding a bracket pair stays open past
// the inner pair's ")").
bool opens_bracket(std::string_view s) {
  return bracket_depth(s) > 0;
}

// A tool's name with nothing after it, its call not drawn yet ("Bash" of "Bash(npm ci)"): no tool row.
bool bare_tool_name(std::string_view header) {
  std::string_view t = trim(header);
  for (std::string_view glyph :
       {std::string_view("\u23FA"), std::string_view("\u2022"), std::string_view("\u2726")})
    if (t.starts_with(glyph)) t = trim(t.substr(glyph.size()));
  return t == "Bash" || t == "TodoWrite";
}

std::string join_lines(std::span<const std::string_view> lines) {
  std::size_t size = lines.size();
  for (std::string_view line : lines) size += line.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Lines [begin, end) of the screen.
struct Block {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What cutting the screen into blocks needs of a line, worked out once each time the line changes.
struct LineShape {
  enum class Header : std::uint8_t { kUnknown, kNo, kYes };
  bool blank = true;
  bool indented = false;
  bool opens_bracket = false;  // more "(" than ")"
  // Whether the line is a header, worked out when a block first starts with it.
  Header header = Header::kUnknown;
};

// Only white space (the ASCII checks first: they decide almost every line).
bool is_blank(std::string_view line) {
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string_view::npos) return true;
  const auto c = static_cast<unsigned char>(line[first]);
  if (c > ' ' && c < 0x80) return false;
  return trim_end(line.substr(first)).empty();
}

// Whether two lines cut the screen alike.
bool cuts_alike(const LineShape& a, const LineShape& b) {
  return a.blank == b.blank && a.indented == b.indented && a.opens_bracket == b.opens_bracket;
}

LineShape shape_of(std::string_view line) {
  return LineShape{is_blank(line), starts_with_white_space(line), opens_bracket(line)};
}

// Into `blocks`, which is cleared first.
void cut_blocks(std::span<const LineShape> lines, std::vector<Block>& blocks) {
  blocks.clear();
  bool open = false;
  Block block;
  bool last_opens_bracket = false;  // the open block's last line has more "(" than ")"
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineShape& line = lines[i];
    if (line.blank) {
      if (open) {
        block.end = i + 1;
        last_opens_bracket = line.opens_bracket;
      }
      continue;
    }
    if (open && !last_opens_bracket && !line.indented) {
      blocks.push_back(block);
      open = false;
    }
    if (open) {
      block.end = i + 1;
    } else {
      if (line.indented) continue;
      block = Block{i, i + 1};
      open = true;
    }
    last_opens_bracket = line.opens_bracket;
  }
  if (open) blocks.push_back(block);
}

// A block's lines and their number, as one hash.
std::uint64_t block_fingerprint(std::span<const std::uint64_t> line_hashes) {
  std::uint64_t h = line_hashes.size();
  for (std::uint64_t line : line_hashes) h ^= line + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

// Counts table spans: boxes from a "┌" line to a "└" line (only "├", "│" and empty lines between), and
// runs of two or more "|...|" rows.
int count_table_spans(std::span<const std::string_view> lines) {
  int spans = 0;
  bool box_open = false;
  int pipe_rows = 0;
  for (std::string_view line : lines) {
    const std::string_view t = trim_start(line);
    if (t.starts_with(kBoxTopLeft)) {
      box_open = true;
    } else if (t.starts_with(kBoxBottomLeft)) {
      if (box_open) ++spans;
      box_open = false;
    } else if (box_open && !(t.starts_with(kBoxTee) || t.starts_with(kBoxVertical) || t.empty())) {
      box_open = false;
    }
    if (t.starts_with('|') && t.ends_with('|')) {
      ++pipe_rows;
    } else {
      if (pipe_rows >= 2) ++spans;
      pipe_rows = 0;
    }
  }
  if (pipe_rows >= 2) ++spans;
  return spans;
}

// The first "│ title │" line of a box, cleaned of its frame; the block's first line when there is none.
std::string box_title(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) {
    const std::string_view t = trim(line);
    if (is_box_border(t) || !t.starts_with(kBoxVertical)) continue;
    std::string_view inner = t;
    while (inner.starts_with(kBoxVertical)) inner.remove_prefix(kBoxVertical.size());
    while (inner.ends_with(kBoxVertical)) inner.remove_suffix(kBoxVertical.size());
    std::string cleaned;
    for (std::size_t i = 0; i < inner.size();) {
      if (inner.substr(i).starts_with(kBoxHorizontal)) {
        i += kBoxHorizontal.size();
      } else {
        cleaned.push_back(inner[i++]);
      }
    }
    const std::string_view title = trim(cleaned);
    if (!title.empty()) return std::string(title);
  }
  return std::string(lines.front());
}

}  // namespace

std::string join_wrapped_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    const std::string_view t = trim(line);
    if (t.empty()) continue;
    if (first) {
      out.assign(t);
      first = false;
    } else {
      append_joined(out, t);
    }
  }
  return out;
}

struct PtyLogParser::State {
  TerminalGrid grid{kLines, kColumns};
  std::string terminal_id;
  std::optional<std::string> terminal_name;
  std::optional<std::string> ai_provider;
  std::optional<std::string> key;
  BoundedKeySet seen_block_keys{BoundedKeySet::kParserCapacityBytes};
  // Each row as last read back: the hash of its text (as the grid hashed it) and its shape.
  std::array<std::uint64_t, kLines> line_hash{};
  std::uint64_t empty_hash = 0;  // of an empty row
  std::array<LineShape, kLines> line_shape{};
  // A header block of a read-back that was looked at: its rows (moved along when the screen scrolls) and
  // its fingerprint.
  struct KnownBlock {
    Block rows;
    std::uint64_t fingerprint = 0;
  };
  // The header blocks of the last read-back that were looked at, top to bottom. A block met again
  // unchanged was analysed then: its key was registered, so it produces nothing now and is not analysed
  // again. One at the same rows, none of which changed, is known without its fingerprint.
  std::vector<KnownBlock> last_blocks;
  // The blocks of the last read-back, cut again only when needed.
  std::vector<Block> blocks;
  // Kept between read-backs only so that their memory is reused.
  std::vector<KnownBlock> blocks_now;
  std::vector<std::string_view> block_lines;
  std::vector<std::size_t> dirty_rows;
  // Whether a row text is a header line, by the text's hash: the last text met in each slot.
  struct KnownHeader {
    std::uint64_t hash = 0;
    bool valid = false;
    bool header = false;
  };
  std::array<KnownHeader, kKnownHeaderSlots> known_headers{};

  // Hashes and shapes as the last read-back left them, while the rows are read again.
  std::array<std::uint64_t, kLines> old_hash{};
  std::array<LineShape, kLines> old_shape{};

  // A header block whose header row was complete (it closes its bracket itself) but still being drawn at
  // a read-back (the cursor was on it): it was not looked at then, and is looked at once it is finished.
  // Its lines as they were then, in case it is gone before that (the screen cleared, the block scrolled off
  // the top, its row written with other text). A header whose bracket was still open is never kept: it is
  // a part of a header until its row is finished, and read only from the screen.
  struct Waiting {
    std::size_t row = 0;       // the header row
    std::size_t last_row = 0;  // the last row the header may take text from
    // Whether a block starts at `row` now; else the row is being drawn again in place (a prefix of
    // lines.front()) and what it showed is kept.
    bool drawn = true;
    bool goes_on = false;  // during a read-back: whether it still waits after it
    std::vector<std::string> lines;
    std::vector<std::uint64_t> hashes;  // of lines
  };
  // At most one per row, in no particular order.
  std::vector<Waiting> waiting;
  std::vector<Waiting> still_waiting;  // kept between read-backs only so that its memory is reused
  // The last read-back left a header block unread because it was not finished: the next one looks again,
  // also when the screen did not change (the cursor alone may have moved, or the output ended).
  bool held_back = false;

  // The activities of the blocks that changed since the last read-back. A header block whose header row
  // is still being drawn waits for a later read-back, unless the output has ended.
  std::vector<ParsedActivity> extract(bool output_ended);

  // The shape of row `i`, whose text now has `hash`: taken over from the row that held that text last
  // time (looked for `shift` rows away first, the distance a scroll moved the rows before it, then
  // anywhere; `shift` becomes the distance found), else worked out.
  LineShape shape_of_moved(std::size_t i, std::uint64_t hash, std::ptrdiff_t& shift) const;
  // Whether row `i` is a header line, worked out once per text the row holds.
  bool is_header_row(std::size_t i);
  // Whether a header block of the screen now begins with the first line of `w`, as it was or grown
  // (drawn on since).
  bool header_still_shown(const Waiting& w);
  // The last row a header block's header may take text from (its first row, or the row that closes its
  // bracket, or the last row its continuation reads while none does), whether it is closed, and whether
  // rows of the block below that continuation hold text.
  struct HeaderRows {
    std::size_t last_row = 0;
    bool complete = false;
    bool text_below = false;
    // A row of an older drawing stands where the header goes on: written again, even with the same
    // text, it may complete the header.
    bool older_below = false;
  };
  HeaderRows header_rows(const Block& block) const;
  // Whether a header block's header is finished, so that the block is read now: the cursor has left the
  // rows it takes text from (and is not saved on one of them, drawing elsewhere for a moment) and, for a
  // header whose bracket opens and is not closed in them, rows of its block below them, written after
  // it, hold text (a cursor gone to draw elsewhere finishes no header). Past the end of the output the
  // cursor draws no more, but a header whose bracket stays open is never finished.
  bool finished(const Block& block, const HeaderRows& rows, std::size_t cursor, std::size_t away,
                bool output_ended) const;
  // Records `block` as waiting (its lines copied as they changed since `w` saw them).
  void keep_waiting(Waiting& w, const Block& block, const HeaderRows& rows);
  // A block whose first line is a header.
  std::optional<ParsedActivity> activity_of(std::span<const std::string_view> block);
  // seen_block_keys as a new parser has it: the shared history's keys under `key`, if any.
  void inherit_block_keys();
  // After the grid was reset: every row read back as empty, no block seen.
  void forget_lines();
};

PtyLogParser::PtyLogParser(std::string terminal_id, std::optional<std::string> terminal_name,
                           std::optional<std::string> ai_provider, std::optional<std::string> key)
    : state_(std::make_unique<State>()) {
  state_->terminal_id = std::move(terminal_id);
  state_->terminal_name = std::move(terminal_name);
  state_->ai_provider = std::move(ai_provider);
  state_->key = std::move(key);
  state_->inherit_block_keys();
  state_->forget_lines();
}

LineShape PtyLogParser::State::shape_of_moved(std::size_t i, std::uint64_t hash,
                                              std::ptrdiff_t& shift) const {
  const auto row = static_cast<std::ptrdiff_t>(i);
  if (row + shift >= 0 && row + shift < kLines && old_hash[static_cast<std::size_t>(row + shift)] == hash)
    return old_shape[static_cast<std::size_t>(row + shift)];
  const auto found = std::find(old_hash.begin(), old_hash.end(), hash);
  if (found == old_hash.end()) return shape_of(grid.row_text(static_cast<int>(i)));
  const std::ptrdiff_t from = found - old_hash.begin();
  shift = from - row;
  return old_shape[static_cast<std::size_t>(from)];
}

bool PtyLogParser::State::is_header_row(std::size_t i) {
  LineShape& shape = line_shape[i];
  if (shape.header == LineShape::Header::kUnknown) {
    // Texts come back (a spinner's frames, a prompt redrawn): the answer is kept by the text's hash.
    KnownHeader& known = known_headers[line_hash[i] % known_headers.size()];
    if (!known.valid || known.hash != line_hash[i]) {
      const std::string_view text = grid.row_text(static_cast<int>(i));
      // strip_ansi changes only a text that holds an escape or a NUL.
      const bool plain = text.find_first_of(std::string_view("\x1b\0", 2)) == std::string_view::npos;
      known.header =
          plain ? is_header_line(text, ai_provider) : is_header_line(strip_ansi(text), ai_provider);
      known.hash = line_hash[i];
      known.valid = true;
    }
    shape.header = known.header ? LineShape::Header::kYes : LineShape::Header::kNo;
  }
  return shape.header == LineShape::Header::kYes;
}

bool PtyLogParser::State::header_still_shown(const Waiting& w) {
  // Mostly it is where it was, or moved by a scroll, and unchanged.
  for (const Block& block : blocks) {
    if (line_hash[block.begin] == w.hashes.front() && is_header_row(block.begin)) return true;
  }
  const std::string_view header = w.lines.front();
  for (const Block& block : blocks) {
    if (is_header_row(block.begin) && grid.row_text(static_cast<int>(block.begin)).starts_with(header))
      return true;
  }
  return false;
}

PtyLogParser::State::HeaderRows PtyLogParser::State::header_rows(const Block& block) const {
  const std::string_view first = grid.row_text(static_cast<int>(block.begin));
  if (!line_shape[block.begin].opens_bracket) return HeaderRows{block.begin, contains(first, "("), false};
  // As the header's continuation reads them, up to the row that closes its bracket: a row whose own
  // brackets pair up (a status line's "(3s)" drawn below a part of a header) closes nothing.
  const std::size_t last = std::min(block.begin + kHeaderContinuationLines, std::size_t{kLines} - 1);
  // A header line at the row's start begins a tool call of its own: the one above, left open, is a part
  // of a header whose rest was written over, and is never finished. So is a header whose rows were
  // parted by rows moving between them (a scroll region that holds one of them and not the other, a line
  // inserted or deleted): a row that was not written below the one above it, or a row whose indented
  // continuation was moved away from it, ends what is left of it.
  // Rows below that were written before the header row are left of an older drawing (an old block's
  // output standing below a header written over it): they neither go on with the header nor finish it.
  std::int32_t depth = bracket_depth(first);
  if (grid.lost_row_below(static_cast<int>(block.begin))) return HeaderRows{last, false, false};
  const std::uint64_t header_written = grid.row_written_at(static_cast<int>(block.begin));
  const auto older = [&](std::size_t r) { return grid.row_written_at(static_cast<int>(r)) < header_written; };
  for (std::size_t r = block.begin + 1; r <= last && r < block.end; ++r) {
    if (!grid.continues_row_above(static_cast<int>(r))) return HeaderRows{last, false, false};
    if (line_shape[r].blank) continue;
    if (older(r)) return HeaderRows{last, false, false, true};
    const std::string_view text = grid.row_text(static_cast<int>(r));
    if (!line_shape[r].indented && is_header_line(strip_ansi(text), ai_provider))
      return HeaderRows{last, false, false};
    depth += bracket_depth(text);
    if (depth <= 0) return HeaderRows{r, true, false};
    if (grid.lost_row_below(static_cast<int>(r))) return HeaderRows{last, false, false};
  }
  // Read though its bracket stays open only as one drawing with the text below it.
  bool text_below = false;
  bool older_below = false;
  for (std::size_t r = last + 1; r < block.end; ++r) {
    if (!grid.continues_row_above(static_cast<int>(r))) return HeaderRows{last, false, false};
    if (line_shape[r].blank) continue;
    text_below = text_below || !older(r);
    older_below = older_below || older(r);
  }
  return HeaderRows{last, false, text_below, older_below};
}

bool PtyLogParser::State::finished(const Block& block, const HeaderRows& rows, std::size_t cursor,
                                   std::size_t away, bool output_ended) const {
  if (line_shape[block.begin].opens_bracket && !rows.complete && !rows.text_below) return false;
  const auto on = [&](std::size_t row) { return block.begin <= row && row <= rows.last_row; };
  return output_ended || (!on(cursor) && !on(away));
}

void PtyLogParser::State::keep_waiting(Waiting& w, const Block& block, const HeaderRows& rows) {
  w.row = block.begin;
  w.last_row = rows.last_row;
  w.drawn = true;
  w.goes_on = true;
  const std::size_t count = block.end - block.begin;
  w.lines.resize(count);
  w.hashes.resize(count, ~line_hash[block.begin]);
  for (std::size_t i = 0; i < count; ++i) {
    if (w.hashes[i] == line_hash[block.begin + i]) continue;  // the same text
    w.hashes[i] = line_hash[block.begin + i];
    w.lines[i] = grid.row_text(static_cast<int>(block.begin + i));
  }
}

void PtyLogParser::State::forget_lines() {
  empty_hash = grid.row_hash(0);  // every row is empty
  line_hash.fill(empty_hash);
  line_shape.fill(LineShape{});
  blocks.clear();
  last_blocks.clear();
  waiting.clear();
  held_back = false;
}

void PtyLogParser::State::inherit_block_keys() {
  seen_block_keys.clear();
  if (!key) return;
  for (std::string& block_key : pty_log::seen_block_keys().snapshot(*key))
    seen_block_keys.insert(std::move(block_key));
}

void PtyLogParser::reset() {
  State& s = *state_;
  s.grid.reset();
  (void)s.grid.take_damage();
  s.forget_lines();
  s.inherit_block_keys();
}

PtyLogParser::~PtyLogParser() = default;

void PtyLogParser::feed(std::string_view bytes) {
  state_->grid.feed(bytes);
}

std::vector<ParsedActivity> PtyLogParser::extract_activities() {
  return state_->extract(/*output_ended=*/false);
}

std::vector<ParsedActivity> PtyLogParser::extract_final_activities() {
  return state_->extract(/*output_ended=*/true);
}

std::vector<ParsedActivity> PtyLogParser::State::extract(bool output_ended) {
  State& s = *this;
  const TerminalGrid::Changes changes = s.grid.take_changes();
  bool changed = false;
  bool recut = false;  // the blocks change only when some line cuts the screen differently
  // Rows whose text is not the one the known blocks saw there, in order (all of them when rows moved some
  // other way than a scroll).
  s.dirty_rows.clear();
  bool all_dirty = false;
  if (!changes.moved_other) {
    // At most a scroll of the whole screen: the rows that stayed on it move up with what is known of them
    // (their hashes are the grid's, as their texts travelled with them), and only written rows are read.
    if (changes.scrolled > 0) {
      const auto k = static_cast<std::size_t>(std::min(changes.scrolled, kLines));
      std::copy(s.line_hash.begin() + static_cast<std::ptrdiff_t>(k), s.line_hash.end(), s.line_hash.begin());
      std::copy(s.line_shape.begin() + static_cast<std::ptrdiff_t>(k), s.line_shape.end(),
                s.line_shape.begin());
      std::fill(s.line_hash.end() - static_cast<std::ptrdiff_t>(k), s.line_hash.end(), s.empty_hash);
      std::fill(s.line_shape.end() - static_cast<std::ptrdiff_t>(k), s.line_shape.end(), LineShape{});

      // The known blocks move up with their rows; one whose first row went off the top is no block now.
      std::erase_if(s.last_blocks, [k](const KnownBlock& known) { return known.rows.begin < k; });
      for (KnownBlock& known : s.last_blocks) {
        known.rows.begin -= k;
        known.rows.end -= k;
      }
      for (Waiting& w : s.waiting) {
        if (w.row < k) {
          w.row = kScrolledOff;
          continue;
        }
        w.row -= k;
        w.last_row -= k;
      }
      changed = true;
      recut = true;
    }
    for (std::size_t i = changes.written._Find_first(); i < kLines; i = changes.written._Find_next(i)) {
      const int r = static_cast<int>(i);
      const std::uint64_t hash = s.grid.row_hash(r);
      if (hash == s.line_hash[i]) continue;
      const LineShape shape = shape_of(s.grid.row_text(r));
      recut = recut || !cuts_alike(shape, s.line_shape[i]);
      s.line_hash[i] = hash;
      s.line_shape[i] = shape;
      s.dirty_rows.push_back(i);
      changed = true;
    }
    if (changes.scrolled > 0) {
      // The rows that came in at the bottom.
      for (std::size_t r = kLines - static_cast<std::size_t>(std::min(changes.scrolled, kLines)); r < kLines;
           ++r)
        if (s.dirty_rows.empty() || s.dirty_rows.back() < r) s.dirty_rows.push_back(r);
    }
  } else {
    all_dirty = true;  // the known blocks are found by their fingerprints
    std::ptrdiff_t shift = 1;
    for (int r = 0; r < kLines; ++r) {
      if (!changes.damaged.test(static_cast<std::size_t>(r))) continue;
      // The hash stands for the text, as it does in the blocks' fingerprints: a row moved by a scroll is
      // compared without copying its text.
      const auto i = static_cast<std::size_t>(r);
      const std::uint64_t hash = s.grid.row_hash(r);
      if (hash == s.line_hash[i]) continue;
      if (!changed) {
        // Rows mostly move (scrolled, or the other screen shown): a row whose text was on the screen last
        // time takes over its shape from there.
        s.old_hash = s.line_hash;
        s.old_shape = s.line_shape;
      }
      s.line_hash[i] = hash;
      s.line_shape[i] = s.shape_of_moved(i, hash, shift);
      changed = true;
      recut = recut || !cuts_alike(s.line_shape[i], s.old_shape[i]);
    }
  }
  // Past the end of the output no header is being drawn any more; before it, the one the cursor is on may
  // be.
  const std::size_t cursor = output_ended ? kLines : static_cast<std::size_t>(s.grid.cursor_row());
  // The row the cursor was saved on while it draws elsewhere for a moment is still being drawn.
  const int away_row = s.grid.away_row();
  const std::size_t away = output_ended || away_row < 0 ? kLines : static_cast<std::size_t>(away_row);
  const auto being_drawn = [cursor, away](std::size_t first, std::size_t last) {
    return (first <= cursor && cursor <= last) || (first <= away && away <= last);
  };
  // The screen is as the last read-back left it: only a header that waited then can be due now.
  if (!changed && !s.held_back && std::none_of(s.waiting.begin(), s.waiting.end(), [&](const Waiting& w) {
        return output_ended || (w.drawn && !being_drawn(w.row, w.last_row));
      }))
    return {};
  s.held_back = false;

  // Every change of the screen is reported as damage, so the shapes and hashes are those of every row
  // now; the grid keeps each row's text until the next feed.
  std::vector<ParsedActivity> out;
  if (recut) cut_blocks(s.line_shape, s.blocks);
  // The complete headers that waited: shown still (looked at again below), their row being drawn again
  // in place (a prefix of what it showed) while the cursor is on it, or gone without being finished: read
  // as they were last seen. Past kMostHeldHeaders the oldest are read so.
  s.still_waiting.clear();
  for (Waiting& w : s.waiting) {
    bool gone = w.row == kScrolledOff;
    if (!gone && s.header_still_shown(w)) {
      // Waits on only if the block at its row is still being drawn.
      w.drawn = true;
      w.goes_on = false;
      s.still_waiting.push_back(std::move(w));
      continue;
    }
    if (!gone) {
      const std::string_view now = s.grid.row_text(static_cast<int>(w.row));
      const bool redrawn =
          !is_blank(now) && std::string_view(w.lines.front()).starts_with(now) && being_drawn(w.row, w.row);
      gone = !redrawn || output_ended;
    }
    if (gone) {
      s.block_lines.assign(w.lines.begin(), w.lines.end());
      if (auto activity = s.activity_of(s.block_lines)) out.push_back(std::move(*activity));
      continue;
    }
    w.drawn = false;
    w.goes_on = true;
    s.still_waiting.push_back(std::move(w));
  }
  s.blocks_now.clear();
  // Blocks keep their order when the screen moves: each is looked for after the last one found first.
  std::size_t next_last = 0;
  const auto seen_last_time = [&s, &next_last](std::uint64_t fingerprint) {
    const auto& last = s.last_blocks;
    const auto same = [fingerprint](const KnownBlock& known) { return known.fingerprint == fingerprint; };
    auto found = std::find_if(last.begin() + static_cast<std::ptrdiff_t>(next_last), last.end(), same);
    if (found == last.end()) found = std::find_if(last.begin(), last.end(), same);
    if (found == last.end()) return false;
    next_last = static_cast<std::size_t>(found - last.begin()) + 1;
    return true;
  };
  // The known block at a block's rows, when none of them changed (the known blocks are in row order).
  std::size_t next_at = 0;
  const auto known_at = [&s, &next_at, all_dirty](const Block& block) -> const KnownBlock* {
    const auto& last = s.last_blocks;
    while (next_at < last.size() && last[next_at].rows.begin < block.begin) ++next_at;
    if (next_at == last.size() || last[next_at].rows.begin != block.begin ||
        last[next_at].rows.end != block.end)
      return nullptr;
    if (all_dirty) return nullptr;
    const auto dirty = std::lower_bound(s.dirty_rows.begin(), s.dirty_rows.end(), block.begin);
    if (dirty != s.dirty_rows.end() && *dirty < block.end) return nullptr;
    return &last[next_at];
  };
  for (const Block& block : s.blocks) {
    // Only a block that starts with a header can produce an activity, so only those are remembered.
    if (!s.is_header_row(block.begin)) continue;
    const auto waited = std::find_if(s.still_waiting.begin(), s.still_waiting.end(),
                                     [&block](const Waiting& w) { return w.row == block.begin; });
    if (output_ended || being_drawn(block.begin, block.begin + kHeaderContinuationLines) ||
        s.line_shape[block.begin].opens_bracket) {
      const HeaderRows rows = s.header_rows(block);
      if (!s.finished(block, rows, cursor, away, output_ended)) {
        // Not looked at, so not remembered either: it is looked at once it is finished. Unless text is
        // still missing below an open bracket, the cursor alone (or a row below written again) may finish
        // it.
        if (!s.line_shape[block.begin].opens_bracket || rows.complete || rows.text_below || rows.older_below)
          s.held_back = true;
        const std::string_view row = s.grid.row_text(static_cast<int>(block.begin));
        if (waited != s.still_waiting.end() && !waited->drawn &&
            std::string_view(waited->lines.front()).starts_with(row)) {
          // Drawn again up to a part of what it showed: what it showed is kept.
          waited->drawn = true;
          waited->goes_on = true;
          waited->last_row = std::max(rows.last_row, waited->last_row);
          continue;
        }
        // Only a header row that closes its bracket itself, all of it drawn in the current pass, is kept
        // as it stands; any other is a part of a header (or of a header drawn over an older one) until it
        // is finished.
        const bool whole_row = !s.line_shape[block.begin].opens_bracket && contains(row, "(") &&
                               s.grid.drawn_in_one_pass(static_cast<int>(block.begin));
        if (!whole_row || output_ended) {
          if (waited != s.still_waiting.end()) waited->goes_on = false;
          continue;
        }
        if (waited == s.still_waiting.end()) {
          s.keep_waiting(s.still_waiting.emplace_back(), block, rows);
          continue;
        }
        s.keep_waiting(*waited, block, rows);
        continue;
      }
    }
    // Read as it stands now.
    if (waited != s.still_waiting.end()) waited->goes_on = false;
    if (const KnownBlock* known = known_at(block)) {
      s.blocks_now.push_back(*known);
      continue;
    }
    const std::size_t count = block.end - block.begin;
    const std::uint64_t fingerprint = block_fingerprint(std::span(s.line_hash).subspan(block.begin, count));
    s.blocks_now.push_back(KnownBlock{block, fingerprint});
    if (seen_last_time(fingerprint)) continue;
    s.block_lines.clear();
    for (std::size_t r = block.begin; r < block.end; ++r)
      s.block_lines.push_back(s.grid.row_text(static_cast<int>(r)));
    if (auto activity = s.activity_of(s.block_lines)) out.push_back(std::move(*activity));
  }
  std::swap(s.last_blocks, s.blocks_now);
  s.waiting.clear();
  for (std::size_t i = 0; i < s.still_waiting.size(); ++i) {
    Waiting& w = s.still_waiting[i];
    if (!w.goes_on) continue;
    if (s.waiting.size() == kMostHeldHeaders) {
      // Past the cap a complete header is read as last seen.
      s.block_lines.assign(w.lines.begin(), w.lines.end());
      if (auto activity = s.activity_of(s.block_lines)) out.push_back(std::move(*activity));
      continue;
    }
    s.waiting.push_back(std::move(w));
  }
  return out;
}

std::vector<ParsedActivity> PtyLogParser::extract_activities_guarded() noexcept {
  try {
    return extract_activities();
  } catch (...) {
    return {};
  }
}

std::vector<ParsedActivity> PtyLogParser::extract_final_activities_guarded() noexcept {
  try {
    return extract_final_activities();
  } catch (...) {
    return {};
  }
}

std::optional<ParsedActivity> PtyLogParser::State::activity_of(std::span<const std::string_view> block) {
  std::string header = strip_ansi(block.front());
  if (opens_bracket(header)) {
    header.resize(trim_end(header).size());
    const std::size_t last = std::min(block.size(), kHeaderContinuationLines + 1);
    for (std::size_t i = 1; i < last; ++i) {
      const std::string stripped = strip_ansi(block[i]);
      const std::string_view t = trim(stripped);
      if (t.empty()) continue;
      append_joined(header, t);
      if (bracket_depth(header) <= 0) break;
    }
  }

  std::optional<DetectedOperation> detected = detect_operation(header);
  if (detected && !detected->target && bare_tool_name(header)) return std::nullopt;

  const auto line_count = static_cast<std::int32_t>(block.size());
  std::string block_key(first_chars(header, kBlockKeyHeadChars));
  for (std::string_view tool : kCountedTools) {
    if (contains(header, tool)) {
      std::array<char, kDecimalDigits> digits{};
      const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), line_count);
      block_key.append(kLinesInKey).append(digits.data(), written.ptr);
      break;
    }
  }
  if (!seen_block_keys.insert(block_key)) return std::nullopt;
  if (key) pty_log::seen_block_keys().remember(*key, std::move(block_key));

  const bool has_table = count_table_spans(block) > 0;
  if (!has_table && !detected) return std::nullopt;

  std::string content;
  std::int32_t saved_lines = 1;
  if (has_table && contains(header, kBoxTopLeft)) {
    content = box_title(block);
  } else if (bracket_depth(block.front()) > 0 && block.size() > 1) {
    std::int32_t depth = bracket_depth(block.front());
    std::size_t stop = block.size() - 1;
    for (std::size_t i = 1; i < block.size(); ++i) {
      depth += bracket_depth(block[i]);
      if (depth <= 0) {
        stop = i;
        break;
      }
    }
    content = join_wrapped_lines(std::vector<std::string_view>(block.begin(), block.begin() + stop + 1));
  } else {
    std::size_t count = 2;
    if (block.size() <= 2) {
      count = block.size();
    } else if (trim_start(block[1]).starts_with(kResultMark)) {
      while (count < block.size() && trim_start(block[count]).starts_with(kResultMark)) ++count;
    }
    const std::span<const std::string_view> kept = block.first(count);
    content = !detected && count >= 2
                  ? join_wrapped_lines(std::vector<std::string_view>(kept.begin(), kept.end()))
                  : join_lines(kept);
    saved_lines = static_cast<std::int32_t>(count);
  }

  ParsedActivity activity;
  activity.raw_log = std::string(block.front());
  activity.operation = has_table ? std::string(kReportOperation) : detected->operation;
  if (detected) activity.target = std::move(detected->target);
  activity.content = std::move(content);
  activity.details = join_lines(block);
  activity.line_count = line_count;
  activity.saved_lines = saved_lines;
  return activity;
}

}  // namespace vorlane::pty_log
