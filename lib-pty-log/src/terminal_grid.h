// The extractor's private terminal grid: a terminal emulator screen that keeps the character of each cell
// and records which rows changed.
//
// The terminal library's state layer interprets the bytes; the cells are kept here (the library's own
// screen layer is not used), so every write lands inside the grid whatever the state asks for. Query
// answers go nowhere; the alternate screen is on; no scrollback is kept and the grid is never resized.
//
// The bytes pass an InputGuard first (what the library's parser mishandles). Then a second, parse-only
// instance of the library's own parser finds, at the byte that dispatches it, each sequence that the
// library's state mishandles:
//  - a repeat (REP, CSI Ps b), which the library does without checking the row's end (a double-width
//    character repeated at the last column wrote past the row) and loops on for ever when nothing was
//    printed yet: handed on with its count clamped to the columns that whole characters fill, or dropped;
//  - a device control string (only status requests, whose answers go nowhere here and some of which the
//    library formats from a wrong argument): cancelled.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input_guard.h"

struct VTerm;
struct VTermState;

namespace vorlane::pty_log {

class TerminalGrid {
 public:
  static constexpr int kMaxRows = 100;

  TerminalGrid(int rows, int cols);
  ~TerminalGrid();
  TerminalGrid(const TerminalGrid&) = delete;
  TerminalGrid& operator=(const TerminalGrid&) = delete;

  // Any bytes; a sequence split across feeds is completed by the next one.
  void feed(std::string_view bytes);

  // The rows changed since the last call; clears the record.
  std::bitset<kMaxRows> take_damage();

  // The character of each cell of one row left to right (never the marks or zero-width characters
  // combined with it), the second half of double-width characters skipped, empty cells as spaces,
  // trailing white space removed. Valid until the next feed or reset; read again only when the row's
  // cells changed (a row moved by a scroll keeps its text).
  const std::string& row_text(int row) const;
  // A hash of row_text, kept with it.
  std::uint64_t row_hash(int row) const;

  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // Back to a new grid: both screens empty, the library's state reset, no sequence pending.
  void reset();

  struct Callbacks;  // the library's view of the grid

 private:
  struct Cell {
    char32_t ch = 0;  // 0: empty
    bool is_protected = false;
  };

  // A sequence the scanning parser met at the end of a piece.
  struct Scan {
    bool repeat = false;
    long repeat_count = 0;
    bool alignment = false;  // the screen alignment test (ESC # 8), which prints without being a character
    bool device_control = false;  // a device control string: only status requests, whose answers go
                                  // nowhere here, and the library formats some of them wrongly
  };

  void open();
  void clear_screens();
  void close();
  void write(std::string_view bytes);
  void repeat_clamped(long count);
  // One screen. Rows are stored in any order: scrolling whole rows reorders `order` instead of moving
  // cells, and each stored row's text travels with it.
  struct Screen {
    std::vector<Cell> cells;                    // stored rows of cols_ cells each
    std::vector<int> order;                     // screen row -> stored row
    mutable std::vector<std::string> texts;     // by stored row: its text, unless stale
    mutable std::vector<std::uint64_t> hashes;  // by stored row: the hash of its text
    mutable std::vector<char> stale;            // by stored row: cells changed since its text was read
    std::vector<char> written;                  // by stored row: cells changed since the screen was cleared
  };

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
  // Rows whose cells changed: their texts are stale and they are damaged.
  void touch_rows(int begin, int end);
  void touch_row(int row) {
    Screen& s = screen();
    const std::size_t stored = stored_row(row);
    s.stale[stored] = 1;
    s.written[stored] = 1;
    if (row < kMaxRows) damaged_.set(static_cast<std::size_t>(row));
  }
  // Rows that show other content without their cells changing (moved, or the other screen shown).
  void damage_rows(int begin, int end);
  bool rotate_rows(int src_begin, int src_end, int shift);

  int rows_;
  int cols_;
  VTerm* vt_ = nullptr;  // the grid's terminal (state layer)
  VTermState* state_ = nullptr;
  VTerm* scanner_ = nullptr;  // parse only: finds the sequences that need care
  Scan scan_;
  InputGuard guard_;          // runs first: what the library's parser itself mishandles
  int last_glyph_width_ = 0;  // the width a repeat would give: that of the last printed character
  Screen screens_[2];         // primary, alternate
  bool on_alternate_ = false;
  std::bitset<kMaxRows> damaged_;
};

}  // namespace vorlane::pty_log
