#include "terminal_grid.h"

#include <vterm.h>

#include <algorithm>
#include <new>

#include "unicode_text.h"

namespace vorlane::pty_log {
namespace {

constexpr std::uint32_t kWideSpacer = 0xFFFFFFFF;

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

std::string TerminalGrid::row_text(int row) const {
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
  const std::size_t kept = trim_end(text).size();
  text.resize(kept);
  return text;
}

}  // namespace vorlane::pty_log
