// The extractor's private terminal grid: a terminal emulator screen that records which rows changed.
// Scrolls arrive as damage of the moved rows; query answers go nowhere; the alternate screen is on. The
// scrollback is not kept: nothing reads it and the grid is never resized.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace vorlane::pty_log {

class TerminalGrid {
 public:
  static constexpr int kMaxRows = 100;

  TerminalGrid(int rows, int cols);
  ~TerminalGrid();
  TerminalGrid(const TerminalGrid&) = delete;
  TerminalGrid& operator=(const TerminalGrid&) = delete;

  void feed(std::string_view bytes);

  // The rows changed since the last call; clears the record.
  std::bitset<kMaxRows> take_damage();

  // The characters of one row left to right, the second half of double-width characters skipped, empty
  // cells as spaces, trailing white space removed.
  std::string row_text(int row) const;

  int rows() const { return rows_; }

 private:
  std::string row_text_by_cell(int row) const;

  int rows_;
  int cols_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  std::bitset<kMaxRows> damaged_;
  mutable std::vector<std::uint32_t> chars_;  // read buffer of row_text
};

}  // namespace vorlane::pty_log
