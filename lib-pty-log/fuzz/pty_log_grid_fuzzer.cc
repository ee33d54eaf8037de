// Feeds arbitrary terminal output to the extractor's terminal grid and reads back every row. No byte
// sequence may fault the process (run under ASan and UBSan), hang it, leave a row text that is not valid
// UTF-8 or is longer than its cells allow, or change a row's text without reporting the row as damaged.
//
// The first byte picks the grid: the daemon's 100 x 200 one, or a small one (odd width, so that wide
// characters, tabs and wraps meet the row's end often). The rest is cut into feeds at 0xFF bytes, so
// sequences and characters split across feeds are covered. Both grids live for the whole run and are
// reset between inputs.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "seed_inputs.h"
#include "terminal_grid.h"

namespace {

constexpr std::size_t kMaxUtf8Bytes = 4;

bool valid_utf8(std::string_view s) {
  const auto len = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// A grid and the texts of its rows as last read.
struct CheckedGrid {
  CheckedGrid(int rows, int cols) : grid(rows, cols), texts(static_cast<std::size_t>(rows)) {}
  vorlane::pty_log::TerminalGrid grid;
  std::vector<std::string> texts;
};

void check_rows(CheckedGrid& checked) {
  vorlane::pty_log::TerminalGrid& grid = checked.grid;
  const auto damaged = grid.take_damage();
  for (int r = 0; r < grid.rows(); ++r) {
    const auto i = static_cast<std::size_t>(r);
    const std::string& text = grid.row_text(r);
    if (text == checked.texts[i]) continue;
    if (!damaged.test(i)) std::abort();  // changed without damage: the extractor would miss it
    if (text.size() > static_cast<std::size_t>(grid.cols()) * kMaxUtf8Bytes || !valid_utf8(text))
      std::abort();
    checked.texts[i] = text;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorlane::pty_log::fuzz::add_seed_inputs(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CheckedGrid daemon_grid(100, 200);
  static CheckedGrid small_grid(5, 9);
  if (size == 0) return 0;
  CheckedGrid& checked = (data[0] & 1) != 0 ? small_grid : daemon_grid;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\xff');
    checked.grid.feed(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    check_rows(checked);
  }
  checked.grid.reset();
  check_rows(checked);
  return 0;
}
