#include "terminal_grid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <numeric>

#include <unicode/utf8.h>

#include "unicode_text.h"
#include "vorlane/json/text.h"

namespace vorlane::pty_log {
namespace {

constexpr char32_t kWideSpacer = 0xFFFFFFFF;  // the second half of a double-width character
constexpr int kTabWidth = 8;
constexpr char32_t kAlignmentFill = U'E';

// C0 controls the grid acts on.
constexpr unsigned char kBs = 0x08;
constexpr unsigned char kHt = 0x09;
constexpr unsigned char kLf = 0x0A;
constexpr unsigned char kVt = 0x0B;
constexpr unsigned char kFf = 0x0C;
constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kSo = 0x0E;
constexpr unsigned char kSi = 0x0F;

// DEC special graphics: the characters shown for 0x60 to 0x7E.
constexpr unsigned char kFirstGraphic = 0x60;
constexpr std::array<char32_t, 0x7F - kFirstGraphic> kSpecialGraphics = {
    U'\u25C6', U'\u2592', U'\u2409', U'\u240C', U'\u240D', U'\u240A', U'\u00B0', U'\u00B1',
    U'\u2424', U'\u240B', U'\u2518', U'\u2510', U'\u250C', U'\u2514', U'\u253C', U'\u23BA',
    U'\u23BB', U'\u2500', U'\u23BC', U'\u23BD', U'\u251C', U'\u2524', U'\u2534', U'\u252C',
    U'\u2502', U'\u2264', U'\u2265', U'\u03C0', U'\u2260', U'\u00A3', U'\u00B7',
};

char32_t special_graphic(unsigned char c) {
  return c >= kFirstGraphic ? kSpecialGraphics[c - kFirstGraphic] : c;
}

// The British set differs from ASCII in one character.
char32_t united_kingdom(unsigned char c) {
  return c == '#' ? U'\u00A3' : c;
}

// Private modes (CSI ? Pm h / l).
constexpr std::uint32_t kModeOrigin = 6;
constexpr std::uint32_t kModeAutowrap = 7;
constexpr std::uint32_t kModeAltScreen = 47;
constexpr std::uint32_t kModeAltScreenClear = 1047;
constexpr std::uint32_t kModeAltScreenSaveCursor = 1049;
// ANSI modes (CSI Pm h / l).
constexpr std::uint32_t kModeInsert = 4;

int clamp_index(std::int64_t value, int low, int high) {
  return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

}  // namespace

TerminalGrid::TerminalGrid(int rows, int cols)
    : rows_(std::clamp(rows, 1, kMaxRows)),
      cols_(std::max(cols, 1)),
      empty_hash_(std::hash<std::string_view>{}(empty_text_)) {
  clear_screens();
  reset_state();
}

void TerminalGrid::clear_screens() {
  const auto rows = static_cast<std::size_t>(rows_);
  const auto row_bytes = static_cast<std::size_t>(cols_) * sizeof(Cell);
  for (Screen& screen : screens_) {
    screen.cells.resize(rows * static_cast<std::size_t>(cols_));
    screen.row_state.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      RowState& state = screen.row_state[r];
      if (state.written) {
        std::memset(static_cast<void*>(screen.cells.data() + r * static_cast<std::size_t>(cols_)), 0,
                    row_bytes);
      }
      state.text.clear();  // keeps its memory
      state.hash = empty_hash_;
      state.stale = false;
      state.written = false;
      state.above = static_cast<int>(r) - 1;  // rows stored in screen order
      state.lost_below = false;
      state.pass_end = 0;
    }
    screen.order.resize(rows);
    std::iota(screen.order.begin(), screen.order.end(), 0);
    screen.saved = SavedCursor{};
    screen.saved_pending = false;
  }
  on_alternate_ = false;
}

// Modes, margins, tab stops and the cursor as a new terminal has them; the cells are not touched.
void TerminalGrid::reset_state() {
  soft_reset();
  autowrap_ = true;
  cursor_ = Cursor{};
  tab_stops_.assign(static_cast<std::size_t>(cols_), 0);
  for (std::size_t c = 0; c < tab_stops_.size(); c += kTabWidth) tab_stops_[c] = 1;
  last_char_ = 0;
  last_width_ = 1;
}

// Modes, margins, character sets and the saved cursor; autowrap is left as it is.
void TerminalGrid::soft_reset() {
  charsets_ = Charsets{};
  origin_mode_ = false;
  insert_mode_ = false;
  top_ = 0;
  bottom_ = rows_ - 1;
  cursor_.pending_wrap = false;
  screen().saved = SavedCursor{};
  screen().saved_pending = false;
}

void TerminalGrid::reset() {
  parser_.reset();
  clear_screens();
  reset_state();
  damage_rows(0, rows_);
}

void TerminalGrid::feed(std::string_view bytes) {
  parser_.feed(bytes, *this);
}

std::bitset<TerminalGrid::kMaxRows> TerminalGrid::take_damage() {
  return take_changes().damaged;
}

TerminalGrid::Changes TerminalGrid::take_changes() {
  Changes out{damaged_, written_, scrolled_, moved_other_};
  damaged_.reset();
  written_.reset();
  scrolled_ = 0;
  moved_other_ = false;
  return out;
}

void TerminalGrid::damage_rows(int begin, int end) {
  begin = std::max(begin, 0);
  end = std::min(end, rows_);
  if (begin >= end) return;
  moved_other_ = true;
  std::bitset<kMaxRows> rows;
  rows.set();
  damaged_ |= (rows >> static_cast<std::size_t>(kMaxRows - (end - begin))) << static_cast<std::size_t>(begin);
}

// ---- Printing

// Runs of ASCII go straight into the cells of the cursor's row, up to its end, then wrap.
void TerminalGrid::print_ascii(std::string_view run) {
  const Charset charset = charsets_.active();
  if (insert_mode_ || charset != Charset::kAscii) {
    for (const char c : run) {
      const auto byte = static_cast<unsigned char>(c);
      switch (charset) {
        case Charset::kSpecialGraphics:
          put_char(special_graphic(byte), 1);
          break;
        case Charset::kUnitedKingdom:
          put_char(united_kingdom(byte), 1);
          break;
        case Charset::kAscii:
          put_char(byte, 1);
          break;
      }
    }
    return;
  }
  last_char_ = static_cast<unsigned char>(run.back());
  last_width_ = 1;
  while (!run.empty()) {
    if (cursor_.pending_wrap) {
      cursor_.pending_wrap = false;
      if (autowrap_) {
        carriage_return();
        line_feed();
      }
    }
    Cell* row = row_cells(cursor_.row);
    const auto room = static_cast<std::size_t>(cols_ - cursor_.col);
    touch_row(cursor_.row);
    if (!autowrap_ && run.size() > room) {
      // Without autowrap the characters past the row's end all land in the last column: the last wins.
      for (std::size_t i = 0; i + 1 < room; ++i)
        row[cursor_.col + static_cast<int>(i)] = static_cast<unsigned char>(run[i]);
      row[cols_ - 1] = static_cast<unsigned char>(run.back());
      pass_written(cursor_.row, cursor_.col, static_cast<int>(room));
      cursor_.col = cols_ - 1;
      return;
    }
    const std::size_t n = std::min(room, run.size());
    Cell* out = row + cursor_.col;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(run[i]);
    pass_written(cursor_.row, cursor_.col, static_cast<int>(n));
    run.remove_prefix(n);
    cursor_.col += static_cast<int>(n);
    if (cursor_.col == cols_) {
      cursor_.col = cols_ - 1;
      cursor_.pending_wrap = autowrap_;
    }
  }
}

void TerminalGrid::print(char32_t c) {
  KnownWidth& known = known_widths_[c % known_widths_.size()];
  if (known.c != c) known = KnownWidth{c, char_width(c)};
  const int width = known.width;
  if (width == 0) return;  // combined with the previous cell, which keeps only its own character
  put_char(c, width);
}

void TerminalGrid::put_char(char32_t c, int width) {
  if (cursor_.pending_wrap) {
    cursor_.pending_wrap = false;
    if (autowrap_) {
      carriage_return();
      line_feed();
    }
  }
  if (width > cols_) return;  // a wide character on a one-column grid: nowhere to go
  if (cursor_.col + width > cols_) {
    // A wide character in the last column goes to the next row, autowrap or not.
    erase_cells(cursor_.row, cursor_.col, cols_);
    carriage_return();
    line_feed();
  }
  Cell* row = row_cells(cursor_.row);
  const int col = cursor_.col;
  if (insert_mode_) {
    const int kept = cols_ - col - width;  // cells that move right; the rest fall off the row's end
    std::memmove(row + col + width, row + col, static_cast<std::size_t>(kept) * sizeof(Cell));
  }
  row[col] = c;
  if (width == 2) row[col + 1] = kWideSpacer;
  touch_row(cursor_.row);
  pass_written(cursor_.row, col, width);
  last_char_ = c;
  last_width_ = width;
  if (col + width < cols_) {
    cursor_.col = col + width;
  } else if (autowrap_) {
    cursor_.col = cols_ - 1;
    cursor_.pending_wrap = true;
  }  // else the cursor stays on the character, which the next one overwrites
}

// REP: the last character again, as if printed, but only as far as the cursor's row reaches.
void TerminalGrid::repeat(std::uint32_t count) {
  if (last_char_ == 0 || cursor_.pending_wrap) return;
  const auto fits = static_cast<std::uint32_t>((cols_ - cursor_.col) / last_width_);
  const std::uint32_t n = std::min(count, fits);
  for (std::uint32_t i = 0; i < n; ++i) put_char(last_char_, last_width_);
}

// Fills the screen; the cursor, the margins and the modes stay as they are.
void TerminalGrid::alignment_test() {
  for (int r = 0; r < rows_; ++r) {
    Cell* row = row_cells(r);
    std::fill(row, row + cols_, kAlignmentFill);
    touch_row(r);
    pass_cut(r, 0);
  }
}

// ---- Cursor

void TerminalGrid::move_to(int row, int col) {
  cursor_.row = std::clamp(row, 0, rows_ - 1);
  cursor_.col = std::clamp(col, 0, cols_ - 1);
  cursor_.pending_wrap = false;
}

void TerminalGrid::move_to_origin_relative(int row, int col) {
  if (origin_mode_) {
    move_to(clamp_index(std::int64_t{top_} + row, top_, bottom_), col);
  } else {
    move_to(row, col);
  }
}

void TerminalGrid::carriage_return() {
  cursor_.col = 0;
  cursor_.pending_wrap = false;
}

void TerminalGrid::line_feed() {
  cursor_.pending_wrap = false;
  if (cursor_.row == bottom_) {
    scroll_up(top_, bottom_, 1);
  } else if (cursor_.row < rows_ - 1) {
    ++cursor_.row;
  }
}

void TerminalGrid::reverse_index() {
  cursor_.pending_wrap = false;
  if (cursor_.row == top_) {
    scroll_down(top_, bottom_, 1);
  } else if (cursor_.row > 0) {
    --cursor_.row;
  }
}

// Each step scans on from the cursor, so the whole is bounded by the row's width whatever the count.
// At the last column nothing moves, so a pending wrap stays pending.
void TerminalGrid::tab_forward(std::uint32_t count) {
  for (std::uint32_t i = 0; i < count && cursor_.col < cols_ - 1; ++i) {
    int col = cursor_.col + 1;
    while (col < cols_ - 1 && tab_stops_[static_cast<std::size_t>(col)] == 0) ++col;
    cursor_.col = col;
    cursor_.pending_wrap = false;
  }
}

void TerminalGrid::tab_back(std::uint32_t count) {
  cursor_.pending_wrap = false;
  for (std::uint32_t i = 0; i < count && cursor_.col > 0; ++i) {
    int col = cursor_.col - 1;
    while (col > 0 && tab_stops_[static_cast<std::size_t>(col)] == 0) --col;
    cursor_.col = col;
  }
}

void TerminalGrid::save_cursor() {
  screen().saved = SavedCursor{cursor_, origin_mode_, charsets_};
  screen().saved_pending = true;
}

void TerminalGrid::restore_cursor() {
  const SavedCursor& saved = screen().saved;
  screen().saved_pending = false;
  cursor_ = saved.cursor;  // inside the grid: it never changes size
  origin_mode_ = saved.origin_mode;
  charsets_ = saved.charsets;
}

// Entering the alternate screen clears it, also when it is shown already; the primary keeps its cells
// while hidden.
void TerminalGrid::switch_screen(bool alternate) {
  if (alternate == on_alternate_ && !alternate) return;
  on_alternate_ = alternate;
  if (alternate) erase_rows(0, rows_);
  damage_rows(0, rows_);
}

// ---- Cells

void TerminalGrid::erase_cells(int row, int begin, int end) {
  RowState& state = screen().row_state[stored_row(row)];
  if (begin >= end) return;
  if (!state.written) {
    // Nothing to erase, but the empty row is now erased below the row above it.
    const int above = row_above(row);
    if (state.above != above) {
      state.above = above;
      damaged_.set(static_cast<std::size_t>(row));
      written_.set(static_cast<std::size_t>(row));
    }
    return;
  }
  Cell* cells = row_cells(row);
  // The first half of a cut wide character. A second half whose first was written over since stays
  // alone: the character now before it is not part of it.
  if (cells[begin] == kWideSpacer && begin > 0 && cells[begin - 1] != kWideSpacer &&
      char_width(cells[begin - 1]) == 2)
    --begin;
  while (end < cols_ && cells[end] == kWideSpacer) ++end;  // the second half
  std::fill(cells + begin, cells + end, Cell{0});
  touch_row(row);
  pass_cut(row, begin);
  if (begin == 0 && end == cols_) state.written = false;
}

void TerminalGrid::erase_rows(int begin, int end) {
  for (int r = begin; r < end; ++r) erase_cells(r, 0, cols_);
}

void TerminalGrid::insert_cells(std::uint32_t count) {
  const int col = cursor_.col;
  const int n = clamp_index(count, 0, cols_ - col);
  Cell* row = row_cells(cursor_.row);
  std::memmove(row + col + n, row + col, static_cast<std::size_t>(cols_ - col - n) * sizeof(Cell));
  std::fill(row + col, row + col + n, Cell{0});
  touch_row(cursor_.row);
  pass_cut(cursor_.row, col);
}

void TerminalGrid::delete_cells(std::uint32_t count) {
  const int col = cursor_.col;
  const int n = clamp_index(count, 0, cols_ - col);
  Cell* row = row_cells(cursor_.row);
  std::memmove(row + col, row + col + n, static_cast<std::size_t>(cols_ - col - n) * sizeof(Cell));
  std::fill(row + cols_ - n, row + cols_, Cell{0});
  touch_row(cursor_.row);
  pass_cut(cursor_.row, col);
}

// Rows move by reordering: each keeps its cells and its text; the rows that come in are erased.
void TerminalGrid::scroll_up(int top, int bottom, std::uint32_t count) {
  const int height = bottom - top + 1;
  const int n = clamp_index(count, 0, height);
  if (n == 0) return;
  // The row that comes to the top of the whole screen goes on from nothing above it: its hash changes
  // when it did not go on from the row above it before.
  const bool top_row_torn = n < rows_ && !continues_row_above(n);
  part_rows(top);
  part_rows(bottom + 1);
  auto order = screen().order.begin();
  std::rotate(order + top, order + top + n, order + bottom + 1);
  if (top == 0 && bottom == rows_ - 1) {
    // The whole screen: every row is damaged, and the written ones move with the rest.
    const bool moved_other = moved_other_;
    damage_rows(0, rows_);
    moved_other_ = moved_other;
    written_ >>= static_cast<std::size_t>(n);
    if (top_row_torn) written_.set(0);
    scrolled_ = std::min(scrolled_ + n, rows_);
  } else {
    // The row below the region no longer goes on from the row above it.
    damage_rows(top, bottom + 2);
  }
  erase_rows(bottom + 1 - n, bottom + 1);
}

void TerminalGrid::part_rows(int lower) {
  if (lower <= 0 || lower >= rows_ || !continues_row_above(lower)) return;
  const std::string& text = row_text(lower);
  if (!text.starts_with(' ')) return;  // blank, or not indented: nothing that went on from the row above
  RowState& upper = screen().row_state[stored_row(lower - 1)];
  if (!upper.written || upper.lost_below) return;
  upper.lost_below = true;
  damaged_.set(static_cast<std::size_t>(lower - 1));  // its hash changed (also above a region)
  written_.set(static_cast<std::size_t>(lower - 1));
}

void TerminalGrid::scroll_down(int top, int bottom, std::uint32_t count) {
  const int height = bottom - top + 1;
  const int n = clamp_index(count, 0, height);
  if (n == 0) return;
  part_rows(top);
  part_rows(bottom + 1);
  auto order = screen().order.begin();
  std::rotate(order + top, order + bottom + 1 - n, order + bottom + 1);
  damage_rows(top, bottom + 2);  // the row below the region too: the row above it is another now
  erase_rows(top, top + n);
}

void TerminalGrid::erase_display(std::uint32_t how) {
  switch (how) {
    case 0:
      erase_cells(cursor_.row, cursor_.col, cols_);
      erase_rows(cursor_.row + 1, rows_);
      break;
    case 1:
      erase_rows(0, cursor_.row);
      erase_cells(cursor_.row, 0, cursor_.col + 1);
      break;
    case 2:
      erase_rows(0, rows_);
      break;
    default:
      break;  // 3 erases the scrollback: there is none
  }
}

void TerminalGrid::erase_line(std::uint32_t how) {
  switch (how) {
    case 0:
      erase_cells(cursor_.row, cursor_.col, cols_);
      break;
    case 1:
      erase_cells(cursor_.row, 0, cursor_.col + 1);
      break;
    case 2:
      erase_cells(cursor_.row, 0, cols_);
      break;
    default:
      break;
  }
}

// ---- Controls and sequences

void TerminalGrid::execute(unsigned char c) {
  switch (c) {
    case kBs:
      if (cursor_.col > 0) --cursor_.col;
      cursor_.pending_wrap = false;
      break;
    case kHt:
      tab_forward(1);
      break;
    case kLf:
    case kVt:
    case kFf:
      line_feed();
      break;
    case kCr:
      carriage_return();
      break;
    case kSo:
      charsets_.shifted = true;
      break;
    case kSi:
      charsets_.shifted = false;
      break;
    default:
      break;  // BEL, NUL and the rest change nothing shown
  }
}

void TerminalGrid::esc_dispatch(const VtSequence& seq) {
  if (seq.intermediate_count == 0) {
    switch (seq.final_byte) {
      case '7':
        save_cursor();
        break;
      case '8':
        restore_cursor();
        break;
      case 'c':
        clear_screens();
        reset_state();
        damage_rows(0, rows_);
        break;
      case 'D':
        line_feed();
        break;
      case 'E':
        carriage_return();
        line_feed();
        break;
      case 'H':
        tab_stops_[static_cast<std::size_t>(cursor_.col)] = 1;
        break;
      case 'M':
        reverse_index();
        break;
      default:
        break;
    }
    return;
  }
  if (seq.has_intermediate('#') && seq.final_byte == '8') {
    alignment_test();
  } else if (seq.has_intermediate('(')) {
    charsets_.g0 = designated(seq.final_byte);
  } else if (seq.has_intermediate(')')) {
    charsets_.g1 = designated(seq.final_byte);
  }
}

TerminalGrid::Charset TerminalGrid::designated(unsigned char final_byte) {
  switch (final_byte) {
    case '0':
      return Charset::kSpecialGraphics;
    case 'A':
      return Charset::kUnitedKingdom;
    default:
      return Charset::kAscii;
  }
}

void TerminalGrid::set_mode(const VtSequence& seq, bool on) {
  for (int i = 0; i < seq.param_count; ++i) {
    const std::uint32_t mode = seq.params[static_cast<std::size_t>(i)];
    if (seq.private_marker == 0) {
      if (mode == kModeInsert) insert_mode_ = on;
      continue;
    }
    switch (mode) {
      case kModeOrigin:
        origin_mode_ = on;
        move_to_origin_relative(0, 0);
        break;
      case kModeAutowrap:
        autowrap_ = on;
        if (!on) cursor_.pending_wrap = false;
        break;
      case kModeAltScreen:
      case kModeAltScreenClear:
        switch_screen(on);
        break;
      case kModeAltScreenSaveCursor:
        if (on) {
          save_cursor();
          switch_screen(true);
        } else {
          switch_screen(false);
          restore_cursor();
        }
        break;
      default:
        break;
    }
  }
}

void TerminalGrid::csi_dispatch(const VtSequence& seq) {
  const auto n = [&seq] { return seq.param_or(0, 1); };
  const auto index = [&seq](int i) { return static_cast<std::int64_t>(seq.param_or(i, 1)) - 1; };
  if (seq.final_byte == 'h' || seq.final_byte == 'l') {
    if (seq.intermediate_count == 0 && (seq.private_marker == 0 || seq.private_marker == '?'))
      set_mode(seq, seq.final_byte == 'h');
    return;
  }
  if (seq.private_marker == '?' && seq.intermediate_count == 0) {
    // Selective erase: no cell is protected, so it erases like the plain form.
    if (seq.final_byte == 'J') erase_display(seq.param_or(0, 0));
    if (seq.final_byte == 'K') erase_line(seq.param_or(0, 0));
    return;
  }
  if (seq.has_intermediate('!') && seq.private_marker == 0 && seq.final_byte == 'p') {
    soft_reset();
    return;
  }
  if (!seq.plain()) return;
  const int row = cursor_.row;
  const int col = cursor_.col;
  const bool in_region = row >= top_ && row <= bottom_;
  const int up_limit = in_region ? top_ : 0;  // CUU and CUD stop at the margins inside the region
  const int down_limit = in_region ? bottom_ : rows_ - 1;
  switch (seq.final_byte) {
    case 'A':  // CUU
      move_to(clamp_index(std::int64_t{row} - n(), up_limit, rows_ - 1), col);
      break;
    case 'B':  // CUD
      move_to(clamp_index(std::int64_t{row} + n(), 0, down_limit), col);
      break;
    case 'e':  // VPR
      move_to(clamp_index(std::int64_t{row} + n(), 0, rows_ - 1), col);
      break;
    case 'C':  // CUF
    case 'a':  // HPR
      move_to(row, clamp_index(std::int64_t{col} + n(), 0, cols_ - 1));
      break;
    case 'D':  // CUB
      move_to(row, clamp_index(std::int64_t{col} - n(), 0, cols_ - 1));
      break;
    case 'E':  // CNL
      move_to(clamp_index(std::int64_t{row} + n(), 0, rows_ - 1), 0);
      break;
    case 'F':  // CPL
      move_to(clamp_index(std::int64_t{row} - n(), 0, rows_ - 1), 0);
      break;
    case 'G':  // CHA
    case '`':  // HPA
      move_to(row, clamp_index(index(0), 0, cols_ - 1));
      break;
    case 'd':  // VPA
      move_to_origin_relative(clamp_index(index(0), 0, rows_ - 1), col);
      break;
    case 'H':  // CUP
    case 'f':  // HVP
      move_to_origin_relative(clamp_index(index(0), 0, rows_ - 1), clamp_index(index(1), 0, cols_ - 1));
      break;
    case 'I':  // CHT
      tab_forward(n());
      break;
    case 'Z':  // CBT
      tab_back(n());
      break;
    case 'J':
      erase_display(seq.param_or(0, 0));
      break;
    case 'K':
      erase_line(seq.param_or(0, 0));
      break;
    case 'X':  // ECH
      erase_cells(row, col, clamp_index(std::int64_t{col} + n(), 0, cols_));
      break;
    case '@':  // ICH
      insert_cells(n());
      break;
    case 'P':  // DCH
      delete_cells(n());
      break;
    case 'L':  // IL
      if (in_region) scroll_down(row, bottom_, n());
      break;
    case 'M':  // DL
      if (in_region) scroll_up(row, bottom_, n());
      break;
    case 'S':  // SU
      scroll_up(top_, bottom_, n());
      break;
    case 'T':  // SD
      scroll_down(top_, bottom_, n());
      break;
    case 'b':  // REP
      repeat(n());
      break;
    case 'g':  // TBC
      if (seq.param_or(0, 0) == 0) tab_stops_[static_cast<std::size_t>(col)] = 0;
      if (seq.param_or(0, 0) == 3) std::fill(tab_stops_.begin(), tab_stops_.end(), 0);
      break;
    case 'r': {  // DECSTBM
      const int top = clamp_index(index(0), 0, rows_ - 1);
      const int bottom =
          clamp_index(seq.param_or(1, static_cast<std::uint32_t>(rows_)) - std::int64_t{1}, 0, rows_ - 1);
      if (top < bottom) {
        top_ = top;
        bottom_ = bottom;
        move_to_origin_relative(0, 0);
      }
      break;
    }
    case 's':
      save_cursor();
      break;
    case 'u':
      restore_cursor();
      break;
    default:
      break;  // pen attributes, queries and the rest: nothing shown changes
  }
}

// ---- Reading rows

bool TerminalGrid::drawn_in_one_pass(int row) const {
  if (row < 0 || row >= rows_) return false;
  const int end = screen().row_state[stored_row(row)].pass_end;
  if (end == 0) return false;
  const Cell* cells = row_cells(row);
  return std::all_of(cells + end, cells + cols_, [](Cell c) { return c == 0; });
}

void TerminalGrid::read_row(std::size_t stored) const {
  const Screen& s = screen();
  RowState& state = s.row_state[stored];
  std::string& text = state.text;
  state.stale = false;
  if (!state.written) {  // every cell is empty
    text.clear();
    state.hash = empty_hash_;
    return;
  }
  // Trailing empty cells and white space are left out: the text ends at the last other cell.
  const Cell* cells = s.cells.data() + stored * static_cast<std::size_t>(cols_);
  // (Below U+0080 the only white space that can be in a cell is the space.)
  const auto trailing = [](Cell c) {
    return c == 0 || c == U' ' || c == kWideSpacer || (c >= 0x80 && json::is_white_space(c));
  };
  int used = cols_;
  // Empty cells several at a time first: most rows end in many.
  constexpr int kStride = 8;
  const auto all_empty = [](const Cell* run) {
    Cell any = 0;
    for (int k = 0; k < kStride; ++k) any |= run[k];
    return any == 0;
  };
  while (used >= kStride && all_empty(cells + used - kStride)) used -= kStride;
  while (used > 0 && trailing(cells[used - 1])) --used;
  // Written through a pointer into room for the longest text, then cut to what was written.
  constexpr std::size_t kMaxUtf8Bytes = 4;
  text.resize(static_cast<std::size_t>(used) * kMaxUtf8Bytes);
  char* const begin = text.data();
  char* out = begin;
  for (int col = 0; col < used; ++col) {
    const char32_t c = cells[col];
    if (c == kWideSpacer) continue;
    if (c < 0x80) {
      *out++ = c == 0 ? ' ' : static_cast<char>(c);
    } else {
      std::int32_t length = 0;
      U8_APPEND_UNSAFE(out, length, static_cast<UChar32>(c));  // cells hold only scalar values
      out += length;
    }
  }
  text.resize(static_cast<std::size_t>(out - begin));
  state.hash = std::hash<std::string_view>{}(text);
}

}  // namespace vorlane::pty_log
