// The extractor's private terminal grid: a terminal emulator screen that keeps the character of each cell
// and records which rows changed.
//
// A VtParser turns the bytes into actions; the grid applies them to its cells: the cursor with its pending
// wrap, autowrap, origin mode, the scroll region, tab stops, insert mode, the alternate screen, saved
// cursors, DEC special graphics with SO/SI, wide and zero-width characters, cursor moves, erasing,
// insertion and deletion of characters and lines, scrolling, repeat, the resets and the alignment test.
// Every position is clamped into the grid and every count to what the grid holds, so no input moves an
// index out of a row and no work grows with a parameter's value. Pen attributes, queries, mouse and
// keyboard modes and the like are consumed: answers go nowhere. No scrollback is kept and the grid is
// never resized.
//
// Differences from the reference emulator (the terminal library the tests use as a reference):
//  - Malformed UTF-8 gives one U+FFFD per maximal invalid subpart. A character interrupted by a byte
//    that does not continue it (a control, ESC, ASCII) gives one U+FFFD and that byte acts as itself; the
//    reference keeps the lead byte pending across the control.
//  - Decoded C1 controls (U+0080 to U+009F) are dropped: they take no cell and move nothing. The
//    reference prints them as characters of width -1.
//  - More than 16 parameters: the rest are dropped (the reference writes them past its table).
//  - Character widths come from the Unicode properties of the ICU in use (zero: nonspacing and enclosing
//    marks, format characters, Hangul medial vowels and finals; two: East Asian Wide and Fullwidth,
//    Emoji_Presentation); the reference's own tables are older and differ for recent characters.
//  - REP repeats only as far as the row reaches, and nothing before the first character (the reference
//    wrote past the row for a wide character and loops for ever with no character).
//  - Double-width and double-height lines (ESC # 3, 4, 5, 6) are not kept: every row keeps its full
//    width.
//  - Cells are not protected (DECSCA): a selective erase (CSI ? J, CSI ? K) erases like ED and EL.
//  - Erasing one half of a wide character erases both halves; the reference erases only that cell.
//  - In insert mode a wide character shifts the row by two cells; the reference shifts it by one.
//  - A wide character that does not fit in the last column leaves that column empty.
//  - ED 3 (erase the scrollback) leaves the screen alone: there is no scrollback.
//  - Left and right margins (DECSLRM), new-line mode (LNM) and column-mode changes (DECCOLM) are
//    ignored.
//  - CSI s and CSI u save and restore the cursor (the reference ignores both); DECRC and CSI u restore
//    the character sets too.
//  - Mode 47 switches to the alternate screen like 1047 (the reference ignores it). Entering the
//    alternate screen clears it; each screen keeps its own saved cursor.
//  - DECSTR resets insert mode, origin mode, the margins, the character sets and the saved cursor
//    (the reference leaves them); autowrap is left as it is in both.
//  - SOS, PM and APC strings are consumed up to ST or BEL (the reference prints their contents); BEL
//    ends a device control string too.
//  - A restore of the cursor (DECRC, CSI u, leaving 1049) brings back origin mode and a pending wrap;
//    the reference keeps the current origin mode and does not restore a pending wrap.
//  - A scroll region of fewer than two rows (after clamping to the screen) is ignored and the cursor
//    stays; the reference sets it and moves the cursor home.
//  - ICH and DCH act outside the scroll region too (the reference ignores them there); in insert mode
//    REP inserts (the reference overwrites).
//  - A line feed or index that scrolls and a reverse index at the top margin end a pending wrap; the
//    reference keeps it.
//  - After a wide character that ends in the last column the cursor is in the last column; the reference
//    leaves it on the character's first cell (seen after a line feed, which keeps the column). A REP that
//    ends in the next-to-last column leaves the cursor in the last column; the reference then wraps the
//    next character as if the row were full.
//  - A combining character that does not directly follow a printed character is dropped; the reference
//    gives it a cell of its own or joins it to the character before the cursor's old place.
//  - DEC special graphics map y and z to U+2264 and U+2265 (the reference: U+2A7D, U+2A7E), also for
//    ASCII that follows non-ASCII text in one write (the reference then prints plain ASCII).
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vt_parser.h"

namespace vorlane::pty_log {

class TerminalGrid : private VtActions {
 public:
  static constexpr int kMaxRows = 100;

  TerminalGrid(int rows, int cols);
  TerminalGrid(const TerminalGrid&) = delete;
  TerminalGrid& operator=(const TerminalGrid&) = delete;

  // Any bytes; a sequence or character split across feeds is completed by the next one.
  void feed(std::string_view bytes);

  // The rows changed since the last call; clears the record.
  std::bitset<kMaxRows> take_damage();

  // What changed since the last call, in more detail; clears the record (as take_damage does).
  struct Changes {
    std::bitset<kMaxRows> damaged;  // as take_damage: rows that show other text, moved or written
    // Unless `moved_other`: the whole screen scrolled up by `scrolled` rows (a row now at r was at
    // r + scrolled), and `written` holds the rows whose cells changed, at their places now. Every other
    // damaged row shows the text that was `scrolled` rows below it.
    std::bitset<kMaxRows> written;
    int scrolled = 0;
    bool moved_other = false;  // rows moved in another way (a region, insertion, the other screen, a reset)
  };
  Changes take_changes();

  // The character of each cell of one row left to right (never the marks or zero-width characters
  // combined with it), the second half of double-width characters skipped, empty cells as spaces,
  // trailing white space removed. Valid until the next feed or reset; read again only when the row's
  // cells changed (a row moved by a scroll keeps its text).
  const std::string& row_text(int row) const {
    if (row < 0 || row >= rows_) return empty_text_;
    const std::size_t stored = stored_row(row);
    const RowState& state = screen().row_state[stored];
    if (state.stale) read_row(stored);
    return state.text;
  }
  // A hash of row_text, kept with it, and of whether the row goes on from the row above it (a row that
  // does not hashes otherwise than the same text that does).
  std::uint64_t row_hash(int row) const {
    if (row < 0 || row >= rows_) return empty_hash_;
    const std::size_t stored = stored_row(row);
    const RowState& state = screen().row_state[stored];
    if (state.stale) read_row(stored);
    std::uint64_t hash = state.hash;
    if (!continues_row_above(row)) hash ^= kTornRowMark;
    if (state.lost_below) hash ^= kLostBelowMark;
    return hash;
  }
  // Whether the row was last written (or erased) below the row that is above it now, or came onto the
  // screen below it: false once rows moved between them (a scroll region or a line inserted or deleted
  // moved one and not the other), until the row is written again. The top row goes on from nothing.
  bool continues_row_above(int row) const {
    if (row <= 0 || row >= rows_) return true;
    return screen().row_state[stored_row(row)].above == screen().order[static_cast<std::size_t>(row - 1)];
  }
  // Whether an indented row that went on from this one was moved away from it (the rows that are below it
  // now came in after it), and the row was not written since.
  bool lost_row_below(int row) const {
    if (row < 0 || row >= rows_) return false;
    return screen().row_state[stored_row(row)].lost_below;
  }

  // When the row's cells were last written or erased: a later write has a greater number.
  std::uint64_t row_written_at(int row) const {
    if (row < 0 || row >= rows_) return 0;
    return screen().row_state[stored_row(row)].written_at;
  }
  // Whether every character the row shows was written in its current drawing pass: from the first
  // column on, each write going on where the one before it ended, and nothing left of an older drawing
  // after it. A row drawn again in place over other text (the cursor back at its start, new text written,
  // the rest of the row not yet erased), or only in its changed cells, is not.
  bool drawn_in_one_pass(int row) const;

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // The screen row the next character goes to (or the row before it, while a wrap is pending).
  int cursor_row() const { return cursor_.row; }
  // While the cursor is saved (DECSC, CSI s) and not restored yet, the row it was saved on: a program
  // that draws elsewhere for a moment (a status line) comes back there. -1 otherwise.
  int away_row() const { return screen().saved_pending ? screen().saved.cursor.row : -1; }

  // Back to a new grid: both screens empty, every mode at its default, no sequence pending.
  void reset();

 private:
  // A cell holds one character; 0 is empty.
  using Cell = char32_t;

  enum class Charset : std::uint8_t { kAscii, kSpecialGraphics, kUnitedKingdom };

  struct Charsets {
    Charset g0 = Charset::kAscii;
    Charset g1 = Charset::kAscii;
    bool shifted = false;  // SO: G1 in use
    Charset active() const { return shifted ? g1 : g0; }
  };
  // The set an ESC ( or ESC ) sequence designates: any set not known here is taken as ASCII.
  static Charset designated(unsigned char final_byte);

  struct Cursor {
    int row = 0;
    int col = 0;
    bool pending_wrap = false;  // printed in the last column: the next character wraps first
  };

  struct SavedCursor {
    Cursor cursor;
    bool origin_mode = false;
    Charsets charsets;
  };

  // What is kept of a stored row besides its cells.
  struct RowState {
    std::string text;        // unless stale
    std::uint64_t hash = 0;  // of text
    bool stale = false;      // cells changed since the text was read
    bool written = false;    // false when every cell is known to be empty
    // The stored row that was right above this one when its cells were last written or erased, or when
    // it came onto the screen; -1 on the top row.
    int above = -1;
    bool lost_below = false;       // see lost_row_below
    std::uint64_t written_at = 0;  // see row_written_at
    // Cells [0, pass_end) were written in the current drawing pass, each write going on from the last.
    int pass_end = 0;
  };

  // One screen. Rows are stored in any order: scrolling whole rows reorders `order` instead of moving
  // cells, and each stored row's text travels with it.
  struct Screen {
    std::vector<Cell> cells;                  // stored rows of cols_ cells each
    std::vector<int> order;                   // screen row -> stored row
    mutable std::vector<RowState> row_state;  // by stored row
    SavedCursor saved;                        // DECSC on this screen
    bool saved_pending = false;               // saved and not restored since
  };

  // VtActions.
  void print_ascii(std::string_view run) override;
  void print(char32_t c) override;
  void execute(unsigned char c) override;
  void esc_dispatch(const VtSequence& seq) override;
  void csi_dispatch(const VtSequence& seq) override;

  void set_mode(const VtSequence& seq, bool on);
  void reset_state();
  void soft_reset();
  void clear_screens();

  // Printing.
  void put_char(char32_t c, int width);
  void repeat(std::uint32_t count);
  void alignment_test();

  // Cursor.
  void move_to(int row, int col);
  void move_to_origin_relative(int row, int col);  // CUP: inside the region in origin mode
  void carriage_return();
  void line_feed();
  void reverse_index();
  void tab_forward(std::uint32_t count);
  void tab_back(std::uint32_t count);
  void save_cursor();
  void restore_cursor();
  void switch_screen(bool alternate);

  // Cells.
  void erase_cells(int row, int begin, int end);  // [begin, end), both halves of a cut wide character
  void erase_rows(int begin, int end);
  void insert_cells(std::uint32_t count);
  void delete_cells(std::uint32_t count);
  void scroll_up(int top, int bottom, std::uint32_t count);  // rows [top, bottom] move up by count
  void scroll_down(int top, int bottom, std::uint32_t count);
  void erase_display(std::uint32_t how);
  void erase_line(std::uint32_t how);

  Screen& screen() { return screens_[on_alternate_ ? 1 : 0]; }
  const Screen& screen() const { return screens_[on_alternate_ ? 1 : 0]; }
  std::size_t stored_row(int row) const {
    return static_cast<std::size_t>(screen().order[static_cast<std::size_t>(row)]);
  }
  Cell* row_cells(int row) {
    return screen().cells.data() + stored_row(row) * static_cast<std::size_t>(cols_);
  }
  const Cell* row_cells(int row) const {
    return screen().cells.data() + stored_row(row) * static_cast<std::size_t>(cols_);
  }
  // The text and hash of a stored row from its cells.
  void read_row(std::size_t stored) const;

  // The stored row above a screen row, -1 for the top row.
  int row_above(int row) const { return row > 0 ? screen().order[static_cast<std::size_t>(row - 1)] : -1; }
  // A row whose cells changed: its text is stale and it is damaged.
  void touch_row(int row) {
    RowState& state = screen().row_state[stored_row(row)];
    state.stale = true;
    state.written = true;
    state.above = row_above(row);
    state.lost_below = false;
    state.written_at = ++writes_;
    damaged_.set(static_cast<std::size_t>(row));
    written_.set(static_cast<std::size_t>(row));
  }
  // Characters written into cells [col, col + width) of a row: its drawing pass goes on when they follow
  // the pass's last write or start a new one at the first column, and is broken otherwise.
  void pass_written(int row, int col, int width) {
    RowState& state = screen().row_state[stored_row(row)];
    state.pass_end = col == 0 || col == state.pass_end ? col + width : 0;
  }
  // Cells from `col` on changed otherwise than by writing (erased, shifted): the pass ends before them.
  void pass_cut(int row, int col) {
    RowState& state = screen().row_state[stored_row(row)];
    state.pass_end = std::min(state.pass_end, col);
  }
  // Before rows move: when the row at `lower` goes on from the row above it and is indented, whichever
  // of the two moves leaves the other, so the upper one loses the row that went on from it.
  void part_rows(int lower);
  // Rows that show other content without their cells changing (moved, or the other screen shown).
  void damage_rows(int begin, int end);

  int rows_;
  int cols_;
  VtParser parser_;
  Screen screens_[2];  // primary, alternate
  bool on_alternate_ = false;
  Cursor cursor_;
  Charsets charsets_;
  bool autowrap_ = true;
  bool origin_mode_ = false;
  bool insert_mode_ = false;
  int top_ = 0;     // scroll region, inclusive
  int bottom_ = 0;  // rows_ - 1 when the region is the whole screen
  std::vector<char> tab_stops_;
  char32_t last_char_ = 0;  // the last printed character, for REP; 0: none since the reset
  // The widths of the characters printed last, one per slot (most output repeats a few characters).
  struct KnownWidth {
    char32_t c = kNoCharacter;
    int width = 1;
  };
  static constexpr char32_t kNoCharacter = 0xFFFFFFFF;
  // Set in the hash of a row that does not go on from the row above it.
  static constexpr std::uint64_t kTornRowMark = 0x5BD1E9955BD1E995ULL;
  // Set in the hash of a row that lost the row below it.
  static constexpr std::uint64_t kLostBelowMark = 0x2545F4914F6CDD1DULL;
  std::array<KnownWidth, 256> known_widths_{};
  int last_width_ = 1;
  std::bitset<kMaxRows> damaged_;
  std::uint64_t writes_ = 0;  // rows written or erased so far, for row_written_at
  // Changes in detail (see Changes).
  std::bitset<kMaxRows> written_;
  int scrolled_ = 0;
  bool moved_other_ = false;
  std::string empty_text_;  // of a row outside the grid
  // The hash of an empty text.
  std::uint64_t empty_hash_ = 0;
};

}  // namespace vorlane::pty_log
