// The terminal library's own screen, the reference the grid is compared with (and the bench's slower
// baseline): a terminal of the given size with UTF-8 and the alternate screen on, whose answers go
// nowhere. Rows read back as TerminalGrid::row_text gives them: each cell's own character, the second
// half of wide characters skipped, empty cells as spaces, trailing white space removed.
#pragma once

#include <vterm.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "unicode_text.h"

namespace vorlane::pty_log::testing {

class ReferenceScreen {
 public:
  ReferenceScreen(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(
        vt_, [](const char*, size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~ReferenceScreen() { vterm_free(vt_); }
  ReferenceScreen(const ReferenceScreen&) = delete;
  ReferenceScreen& operator=(const ReferenceScreen&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  std::string row_text(int row) const {
    static constexpr std::uint32_t kWideSecondHalf = 0xFFFFFFFF;
    std::string text;
    VTermScreenCell cell;
    for (int col = 0; col < cols_; ++col) {
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      const std::uint32_t c = cell.chars[0];
      if (c == kWideSecondHalf) continue;
      if (c == 0) {
        text.push_back(' ');
      } else {
        append_utf8(text, static_cast<char32_t>(c));
      }
    }
    return std::string(trim_end(text));
  }

  int rows() const { return rows_; }

 private:
  int rows_;
  int cols_;
  VTerm* vt_;
  VTermScreen* screen_;
};

}  // namespace vorlane::pty_log::testing
