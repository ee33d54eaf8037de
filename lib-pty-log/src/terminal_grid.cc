#include "terminal_grid.h"

#include <vterm.h>

#include <algorithm>
#include <new>

#include "unicode_text.h"

namespace vorlane::pty_log {
namespace {

constexpr std::uint32_t kWideSpacer = 0xFFFFFFFF;
constexpr std::uint32_t kFirstMark = 0x300;  // no combining mark lies below U+0300

void discard_output(const char*, size_t, void*) {}

int mark_damaged(VTermRect rect, void* user) {
  auto& damaged = *static_cast<std::bitset<TerminalGrid::kMaxRows>*>(user);
  const int end = std::min(rect.end_row, TerminalGrid::kMaxRows);
  for (int r = std::max(rect.start_row, 0); r < end; ++r) damaged.set(static_cast<std::size_t>(r));
  return 1;
}

// Declining the move makes the screen report the moved rows as damage.
int decline_move(VTermRect, VTermRect, void*) {
  return 0;
}

constexpr VTermScreenCallbacks kCallbacks = {
    .damage = mark_damaged,
    .moverect = decline_move,
    .movecursor = nullptr,
    .settermprop = nullptr,
    .bell = nullptr,
    .resize = nullptr,
    .sb_pushline = nullptr,
    .sb_popline = nullptr,
};

}  // namespace

TerminalGrid::TerminalGrid(int rows, int cols) : rows_(std::min(rows, kMaxRows)), cols_(cols) {
  vt_ = vterm_new(rows_, cols_);
  if (vt_ == nullptr) throw std::bad_alloc();
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, discard_output, nullptr);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kCallbacks, &damaged_);
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_CELL);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

TerminalGrid::~TerminalGrid() {
  vterm_free(vt_);
}

void TerminalGrid::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

std::bitset<TerminalGrid::kMaxRows> TerminalGrid::take_damage() {
  std::bitset<kMaxRows> out = damaged_;
  damaged_.reset();
  return out;
}

// The row read cell by cell: only each cell's own character, never the marks combined with it.
std::string TerminalGrid::row_text_by_cell(int row) const {
  std::string text;
  std::size_t pending_spaces = 0;  // empty cells are written only when something follows them
  VTermScreenCell cell;
  for (int col = 0; col < cols_; ++col) {
    if (vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell) == 0) break;
    const std::uint32_t c = cell.chars[0];
    if (c == kWideSpacer) continue;
    if (c == 0 || c == ' ') {
      ++pending_spaces;
      continue;
    }
    text.append(pending_spaces, ' ');
    pending_spaces = 0;
    append_utf8(text, static_cast<char32_t>(c));
  }
  text.resize(trim_end(text).size());
  return text;
}

std::string TerminalGrid::row_text(int row) const {
  // The whole row in one call: spacers skipped, empty cells as spaces up to the last written one. It
  // lists combining marks after their base character, so a row that holds any is read cell by cell.
  chars_.resize(static_cast<std::size_t>(cols_) * VTERM_MAX_CHARS_PER_CELL);
  const std::size_t n =
      vterm_screen_get_chars(screen_, chars_.data(), chars_.size(), VTermRect{row, row + 1, 0, cols_});
  std::string text;
  text.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = chars_[i];
    if (c >= kFirstMark && is_mark(static_cast<char32_t>(c))) return row_text_by_cell(row);
    append_utf8(text, static_cast<char32_t>(c));
  }
  text.resize(trim_end(text).size());
  return text;
}

}  // namespace vorlane::pty_log
