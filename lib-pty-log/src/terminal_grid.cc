#include "terminal_grid.h"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>

#include <fmt/format.h>

#include "unicode_text.h"

namespace vorlane::pty_log {
namespace {

constexpr char32_t kWideSpacer = 0xFFFFFFFF;  // the second half of a double-width character
constexpr char32_t kLastScalar = 0x10FFFF;
constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kCancelledRepeat = "\x1b[?b";  // ends the pending sequence; does nothing

// Bytes at which a sequence that needs care may be dispatched: REP's final byte, DECALN's, and the ends
// of a device control string (ESC \ or BEL).
constexpr std::string_view kWatchedFinals = "b8\\\a";
constexpr std::array<bool, 256> kIsWatched = [] {
  std::array<bool, 256> table{};
  for (char c : kWatchedFinals) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

std::size_t find_watched(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (kIsWatched[static_cast<unsigned char>(bytes[i])]) return i;
  }
  return std::string_view::npos;
}

constexpr std::string_view kCancel = "\x18";  // CAN: drops the pending sequence or string
// Ends whatever the library is in the middle of: a pending sequence or string (CAN), a partial UTF-8
// character (a complete two-byte one ends it).
constexpr std::string_view kResetInput = "\x18\xC3\xA9";

void discard_output(const char*, size_t, void*) {}

bool is_scalar(char32_t c) {
  return c <= kLastScalar && !(c >= 0xD800 && c <= 0xDFFF);
}

// How much of `bytes` the library's text handler would take: everything up to the next control byte.
int scan_text(const char* bytes, size_t len, void*) {
  size_t n = 0;
  while (n < len) {
    const auto c = static_cast<unsigned char>(bytes[n]);
    if (c < 0x20 || c == 0x7F) break;
    ++n;
  }
  return static_cast<int>(std::max<size_t>(n, 1));
}

}  // namespace

struct TerminalGrid::Callbacks {
  static TerminalGrid& grid(void* user) { return *static_cast<TerminalGrid*>(user); }

  // Scanning parser.
  static int scan_csi(const char* leader, const long args[], int argcount, const char* intermed, char command,
                      void* user) {
    const bool plain = (leader == nullptr || leader[0] == 0) && (intermed == nullptr || intermed[0] == 0);
    if (command == 'b' && plain) {
      Scan& scan = grid(user).scan_;
      scan.repeat = true;
      scan.repeat_count = argcount > 0 ? CSI_ARG_COUNT(args[0]) : 1;
    }
    return 1;
  }
  static int scan_dcs(const char*, size_t, void* user) {
    grid(user).scan_.device_control = true;
    return 1;
  }
  static int scan_escape(const char* bytes, size_t len, void* user) {
    if (len == 2 && bytes[0] == '#' && bytes[1] == '8') grid(user).scan_.alignment = true;
    return 1;
  }

  // Grid state.
  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    TerminalGrid& g = grid(user);
    g.last_glyph_width_ = info->width;
    // A zero-width character with nothing to join (the library puts it in the cursor's cell without
    // moving on) occupies no cell of its own.
    if (info->width <= 0) return 1;
    const int width = info->width;
    if (pos.row < 0 || pos.row >= g.rows_ || pos.col < 0 || pos.col > g.cols_ - width) return 1;
    Cell* row = g.row_cells(pos.row);
    const char32_t c = info->chars[0];
    row[pos.col] = Cell{is_scalar(c) ? c : kReplacement, info->protected_cell != 0};
    for (int i = 1; i < width; ++i) row[pos.col + i] = Cell{kWideSpacer, info->protected_cell != 0};
    g.touch_row(pos.row);
    return 1;
  }

  static int moverect(VTermRect dest, VTermRect src, void* user) {
    TerminalGrid& g = grid(user);
    const int dr = dest.start_row - src.start_row;
    const int dc = dest.start_col - src.start_col;
    // The source rows and columns whose destination is inside the grid too.
    const int row_begin = std::max({src.start_row, 0, -dr});
    const int row_end = std::min({src.end_row, g.rows_, g.rows_ - dr});
    const int col_begin = std::max({src.start_col, 0, -dc});
    const int col_end = std::min({src.end_col, g.cols_, g.cols_ - dc});
    if (row_begin >= row_end || col_begin >= col_end) return 1;
    if (dc == 0 && col_begin == 0 && col_end == g.cols_ && g.rotate_rows(row_begin, row_end, dr)) return 1;
    const auto width = static_cast<std::size_t>(col_end - col_begin);
    auto copy_row = [&](int r) {
      std::memmove(g.row_cells(r + dr) + col_begin + dc, g.row_cells(r) + col_begin, width * sizeof(Cell));
    };
    if (dr > 0) {
      for (int r = row_end - 1; r >= row_begin; --r) copy_row(r);
    } else {
      for (int r = row_begin; r < row_end; ++r) copy_row(r);
    }
    g.touch_rows(row_begin + dr, row_end + dr);
    return 1;
  }

  static int erase(VTermRect rect, int selective, void* user) {
    TerminalGrid& g = grid(user);
    const int row_begin = std::max(rect.start_row, 0);
    const int row_end = std::min(rect.end_row, g.rows_);
    const int col_begin = std::max(rect.start_col, 0);
    const int col_end = std::min(rect.end_col, g.cols_);
    if (row_begin >= row_end || col_begin >= col_end) return 1;
    for (int r = row_begin; r < row_end; ++r) {
      Cell* row = g.row_cells(r);
      for (int c = col_begin; c < col_end; ++c) {
        if (selective != 0 && row[c].is_protected) continue;
        row[c] = Cell{};
      }
    }
    g.touch_rows(row_begin, row_end);
    return 1;
  }

  // The state keeps the line's width only when this accepts it; the right half of a line made double-width
  // is cleared, as it cannot be shown.
  static int setlineinfo(int row, const VTermLineInfo* now, const VTermLineInfo* before, void* user) {
    TerminalGrid& g = grid(user);
    if (now->doublewidth != 0 && before->doublewidth == 0) {
      erase(VTermRect{row, row + 1, g.cols_ / 2, g.cols_}, 0, user);
    }
    g.damage_rows(row, row + 1);
    return 1;
  }

  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    TerminalGrid& g = grid(user);
    if (prop == VTERM_PROP_ALTSCREEN && (val->boolean != 0) != g.on_alternate_) {
      g.on_alternate_ = val->boolean != 0;
      g.damage_rows(0, g.rows_);
    }
    return 1;
  }
};

namespace {

constexpr VTermParserCallbacks kScanCallbacks = {
    .text = scan_text,
    .control = nullptr,
    .escape = TerminalGrid::Callbacks::scan_escape,
    .csi = TerminalGrid::Callbacks::scan_csi,
    .osc = nullptr,
    .dcs = TerminalGrid::Callbacks::scan_dcs,
    .resize = nullptr,
};

constexpr VTermStateCallbacks kStateCallbacks = {
    .putglyph = TerminalGrid::Callbacks::putglyph,
    .movecursor = nullptr,
    .scrollrect = nullptr,  // done as moverect and erase
    .moverect = TerminalGrid::Callbacks::moverect,
    .erase = TerminalGrid::Callbacks::erase,
    .initpen = nullptr,
    .setpenattr = nullptr,
    .settermprop = TerminalGrid::Callbacks::settermprop,
    .bell = nullptr,
    .resize = nullptr,
    .setlineinfo = TerminalGrid::Callbacks::setlineinfo,
};

}  // namespace

TerminalGrid::TerminalGrid(int rows, int cols)
    : rows_(std::clamp(rows, 1, kMaxRows)), cols_(std::max(cols, 1)) {
  open();
}

TerminalGrid::~TerminalGrid() {
  close();
}

void TerminalGrid::clear_screens() {
  const auto rows = static_cast<std::size_t>(rows_);
  const auto row_bytes = static_cast<std::size_t>(cols_) * sizeof(Cell);
  for (Screen& screen : screens_) {
    screen.cells.resize(rows * static_cast<std::size_t>(cols_));
    screen.written.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      if (screen.written[r] == 0) continue;  // never written since the last clear: still empty
      std::memset(static_cast<void*>(screen.cells.data() + r * static_cast<std::size_t>(cols_)), 0,
                  row_bytes);
      screen.written[r] = 0;
    }
    screen.order.resize(rows);
    std::iota(screen.order.begin(), screen.order.end(), 0);
    screen.texts.resize(rows);
    for (std::string& text : screen.texts) text.clear();
    screen.hashes.assign(rows, std::hash<std::string_view>{}(std::string_view()));
    screen.stale.assign(rows, 0);
  }
  on_alternate_ = false;
  last_glyph_width_ = 0;
  scan_ = {};
  guard_.reset();
}

void TerminalGrid::open() {
  clear_screens();
  vt_ = vterm_new(rows_, cols_);
  scanner_ = vterm_new(1, 1);
  if (vt_ == nullptr || scanner_ == nullptr) {
    close();
    throw std::bad_alloc();
  }
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, discard_output, nullptr);
  state_ = vterm_obtain_state(vt_);
  vterm_state_set_callbacks(state_, &kStateCallbacks, this);
  vterm_state_reset(state_, 1);
  vterm_set_utf8(scanner_, 1);
  vterm_parser_set_callbacks(scanner_, &kScanCallbacks, this);
  damaged_.reset();
}

void TerminalGrid::close() {
  if (vt_ != nullptr) vterm_free(vt_);
  if (scanner_ != nullptr) vterm_free(scanner_);
  vt_ = nullptr;
  scanner_ = nullptr;
  state_ = nullptr;
}

// In place: a cancel ends any pending sequence or string in both parsers (a partial UTF-8 character is
// completed and then erased), the library's state is reset, and the screens are cleared.
void TerminalGrid::reset() {
  write(kResetInput);
  vterm_input_write(scanner_, kCancel.data(), kCancel.size());
  vterm_state_reset(state_, 1);
  clear_screens();
  damage_rows(0, rows_);
}

void TerminalGrid::touch_rows(int begin, int end) {
  for (int r = std::max(begin, 0); r < std::min(end, rows_); ++r) touch_row(r);
}

// Whole rows [src_begin, src_end) moved by `shift` rows: when the source and destination overlap (a
// scroll), the rows are reordered and keep their texts; what the vacated rows hold is erased next by
// the library. False when they do not overlap (the cells are copied then).
bool TerminalGrid::rotate_rows(int src_begin, int src_end, int shift) {
  if (shift == 0 || std::abs(shift) >= src_end - src_begin) return false;
  auto order = screen().order.begin();
  const int first = std::min(src_begin, src_begin + shift);
  const int last = std::max(src_end, src_end + shift);
  const int middle = shift < 0 ? src_begin : src_end;
  std::rotate(order + first, order + middle, order + last);
  damage_rows(first, last);
  return true;
}

void TerminalGrid::damage_rows(int begin, int end) {
  for (int r = std::max(begin, 0); r < std::min(end, kMaxRows); ++r)
    damaged_.set(static_cast<std::size_t>(r));
}

void TerminalGrid::write(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
}

// The scanner runs ahead over each piece that ends at a watched final byte and tells whether that byte
// dispatched a repeat or an alignment test; the grid's terminal then takes the piece up to that byte and
// the sequence in its safe form.
void TerminalGrid::feed(std::string_view input) {
  std::string_view bytes = guard_.filter(input);
  while (!bytes.empty()) {
    const std::size_t cut = find_watched(bytes);
    const std::string_view piece = cut == std::string_view::npos ? bytes : bytes.substr(0, cut + 1);
    bytes.remove_prefix(piece.size());
    scan_ = {};
    vterm_input_write(scanner_, piece.data(), piece.size());
    const std::string_view before_final = piece.substr(0, piece.size() - 1);
    if (scan_.repeat) {
      write(before_final);
      repeat_clamped(scan_.repeat_count);
    } else if (scan_.device_control) {
      write(before_final);
      write(kCancel);
    } else if (scan_.alignment) {
      write(before_final);
      const int width = last_glyph_width_;  // the test's fill is not a printed character
      write(piece.substr(piece.size() - 1));
      last_glyph_width_ = width;
    } else {
      write(piece);
    }
  }
}

// The library puts the last character at the cursor and steps by its width while the cursor is before
// cursor + count (capped at the row's width): the count is cut to the columns that whole characters
// fill, and a repeat that fits nothing (or has no character) is dropped.
void TerminalGrid::repeat_clamped(long count) {
  VTermPos pos{};
  vterm_state_get_cursorpos(state_, &pos);
  const VTermLineInfo* line = vterm_state_get_lineinfo(state_, pos.row);
  const int row_width = line != nullptr && line->doublewidth ? cols_ / 2 : cols_;
  const int width = last_glyph_width_;
  long allowed = 0;
  if (width >= 1 && pos.col >= 0 && pos.col < row_width) {
    const int room = row_width - pos.col;
    allowed = std::min<long>(count, room - room % width);
  }
  if (allowed > 0) {
    write(fmt::format("\x1b[{}b", allowed));
  } else {
    write(kCancelledRepeat);
  }
}

std::bitset<TerminalGrid::kMaxRows> TerminalGrid::take_damage() {
  std::bitset<kMaxRows> out = damaged_;
  damaged_.reset();
  return out;
}

const std::string& TerminalGrid::row_text(int row) const {
  static const std::string kNoRow;
  if (row < 0 || row >= rows_) return kNoRow;
  const Screen& s = screen();
  const std::size_t stored = stored_row(row);
  std::string& text = s.texts[stored];
  if (s.stale[stored] == 0) return text;
  s.stale[stored] = 0;
  text.clear();
  const Cell* cells = row_cells(row);
  std::size_t pending_spaces = 0;  // empty cells are written only when something follows them
  for (int col = 0; col < cols_; ++col) {
    const char32_t c = cells[col].ch;
    if (c == kWideSpacer) continue;
    if (c == 0 || c == U' ') {
      ++pending_spaces;
      continue;
    }
    if (pending_spaces > 0) text.append(pending_spaces, ' ');
    pending_spaces = 0;
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      append_utf8(text, c);
    }
  }
  // Cells hold no ASCII white space but the space: only a non-ASCII ending can be white space.
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0x80) text.resize(trim_end(text).size());
  s.hashes[stored] = std::hash<std::string_view>{}(text);
  return text;
}

std::uint64_t TerminalGrid::row_hash(int row) const {
  if (row < 0 || row >= rows_) return std::hash<std::string_view>{}(std::string_view());
  (void)row_text(row);
  return screen().hashes[stored_row(row)];
}

}  // namespace vorlane::pty_log
