// The grid against an established emulator: the terminal library's own screen reads the same bytes at the
// same size, and every row must read back the same. The library runs in a child process for each input,
// so that its own faults (it has several on hostile input) end only that input, which is then not
// compared. The grid gets the bytes in pieces of varying size, the reference in one piece.
//
// Inputs: the fuzz seeds, the assistant-session transcript, and generated escape-heavy text. The
// generator keeps to what both are meant to agree on: it leaves out the differences listed in
// terminal_grid.h and the library's known faults (C1 controls, interrupted characters, a repeat after a
// wide character, device control strings).
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../fuzz/seeds.h"
#include "assistant_transcript.h"
#include "reference_screen.h"
#include "terminal_grid.h"

namespace vorlane::pty_log {
namespace {

using Rows = std::vector<std::string>;

// The processor time a reference run may take before it counts as hung (the library loops for ever on
// some input); the longest input takes a tenth of it.
constexpr suseconds_t kReferenceMicroseconds = 500'000;

struct Input {
  std::string name;
  int rows = 0;
  int cols = 0;
  std::vector<std::string> feeds;  // as the grid gets them; the reference gets them joined
};

std::string joined(const std::vector<std::string>& feeds) {
  std::string out;
  for (const std::string& f : feeds) out += f;
  return out;
}

// The library's screen after `bytes`.
Rows library_rows(int rows, int cols, std::string_view bytes) {
  testing::ReferenceScreen screen(rows, cols);
  screen.feed(bytes);
  Rows out;
  for (int row = 0; row < rows; ++row) out.push_back(screen.row_text(row));
  return out;
}

// library_rows in a child process; nothing when the child faulted or hung.
std::optional<Rows> reference_rows(int rows, int cols, std::string_view bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    // The library's faults end the child; their reports (a sanitizer's among them) are not the test's.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDERR_FILENO);
    const itimerval limit{.it_interval = {}, .it_value = {.tv_sec = 0, .tv_usec = kReferenceMicroseconds}};
    ::setitimer(ITIMER_VIRTUAL, &limit, nullptr);
    std::string out;
    for (const std::string& row : library_rows(rows, cols, bytes)) out += row + '\n';
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  Rows result;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    result.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return result;
}

Rows grid_rows(const Input& in) {
  TerminalGrid grid(in.rows, in.cols);
  for (const std::string& f : in.feeds) grid.feed(f);
  Rows out;
  for (int row = 0; row < in.rows; ++row) out.push_back(grid.row_text(row));
  return out;
}

// Cuts `bytes` into pieces of 1 to `longest` bytes.
std::vector<std::string> cut(std::string_view bytes, std::mt19937& gen, std::size_t longest) {
  std::vector<std::string> feeds;
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1 + gen() % longest);
    feeds.emplace_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return feeds;
}

// A seed as the grid fuzzer reads it: the first byte picks the grid, 0xFF parts the feeds.
Input seed_input(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Input out{"seed " + file.filename().string(), 100, 200, {}};
  if (data.empty()) return out;
  if ((data[0] & 1) != 0) {
    out.rows = 5;
    out.cols = 9;
  }
  std::string_view rest = std::string_view(data).substr(1);
  for (;;) {
    const std::size_t at = rest.find('\xff');
    out.feeds.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return out;
}

// Escape-heavy text: printing (narrow and wide characters), controls, cursor moves, erasing,
// editing, scrolling, margins, modes, tabs, character sets, saved cursors, the alternate screen, resets,
// pen changes, strings and queries, with parameters around the grid's size and beyond it.
//
// What the two are not meant to agree on (terminal_grid.h lists it) is left out or made harmless: CSI s and
// CSI u; the cursor saved and restored together with the alternate screen or the SO/SI shift (each input has
// one of the three groups), a restore before any save or after a full reset (a save follows); scroll regions
// of fewer than two rows, relative vertical moves and character insertion or deletion while a region is set,
// and the margins, modes and character sets after a soft reset or the alignment test (defaults follow);
// entering the alternate screen while on it and leaving it while not, mode 47, and origin mode with a saved
// cursor or the alternate screen; DEC graphics together with non-ASCII text, and the graphics for y and z;
// the cursor left where the alignment test or a line insertion or deletion puts it (a move follows); a wide
// character reaching the last column (it is printed after a move to a column where it fits), a wide character
// or a repeat in insert mode, the cursor after a repeat (a carriage return follows); combining marks; a
// pending wrap met by a line feed, an index, a reverse index, a character insertion, deletion or erasure, or
// saved with the cursor (a step back and forth ends it first).
class TextGenerator {
 public:
  TextGenerator(unsigned seed, int rows, int cols) : gen_(seed), rows_(rows), cols_(cols) {
    group_ = static_cast<Group>(below(3));
  }

  std::string make(std::size_t size) {
    std::string out = group_ == Group::kSavedCursor ? "\0337" : "";
    while (out.size() < size) add(out);
    return out;
  }

 private:
  enum class Group { kSavedCursor, kAlternateScreen, kCharsets };

  unsigned below(unsigned n) { return static_cast<unsigned>(gen_() % n); }
  // A parameter: mostly inside the grid, sometimes at its edges or far past them.
  unsigned param() {
    switch (below(8)) {
      case 0:
        return 0;
      case 1:
        return static_cast<unsigned>(std::max(rows_, cols_)) + below(3);
      case 2:
        return 1000 + below(100000);
      default:
        return 1 + below(static_cast<unsigned>(std::max(rows_, cols_)));
    }
  }
  void printed(std::string& out, std::string_view text, bool narrow) {
    out += text;
    repeatable_ = narrow;
  }
  void control(std::string& out, std::string_view text) {
    out += text;
    repeatable_ = false;
  }
  // Ends a pending wrap, leaving the cursor where it is (or one column right of the first).
  static constexpr std::string_view kEndWrap = "\b\x1b[C";
  // A reset: a full one (RIS) leaves the alternate screen first; after a partial one the margins, the
  // modes and the character sets are set as a full one leaves them. The cursor is saved again.
  void reset(std::string& out, std::string_view sequence, bool full) {
    if (full && alternate_ != nullptr) out += fmt::format("\x1b[?{}l", alternate_);
    out += sequence;
    if (!full) out += "\x1b[r\x1b[?7h\x1b[?6l\x1b[4l\x1b(B\x1b)B\x0f";
    if (group_ == Group::kSavedCursor) out += "\0337";
    alternate_ = full ? nullptr : alternate_;
    region_ = false;
    insert_ = false;
    repeatable_ = false;
  }

  void add(std::string& out) {
    static constexpr std::string_view kNarrow[] = {"\u00E9", "\u00DF", "\u03A9",
                                                   "\u0416", "\u2500", "\u2502"};
    static constexpr std::string_view kWide[] = {"\u4E2D", "\u6587", "\u3042", "\uAC00", "\uFF21"};
    static constexpr std::string_view kMoves[] = {"\r", "\b", "\t", "\x07", "\x1b=", "\x1b>"};
    static constexpr std::string_view kLineFeeds[] = {"\n",
                                                      "\x0b",
                                                      "\x0c",
                                                      "\033D",
                                                      "\033E",
                                                      "\x1b"
                                                      "M"};
    static constexpr std::string_view kCharsets[] = {"\x1b(0", "\x1b(B", "\x1b)0", "\x1b)B", "\x0e", "\x0f"};
    static constexpr std::string_view kModes[] = {"?6", "?7", "?25", "?2004", "?2026", "?1000"};
    const unsigned kind = below(100);
    if (kind < 25) {
      std::string word;
      for (unsigned n = 1 + below(12); n > 0; --n) {
        char c = static_cast<char>(0x20 + below(0x5F));
        if (group_ == Group::kCharsets && (c == 'y' || c == 'z')) c = 'x';
        word.push_back(c);
      }
      printed(out, word, true);
    } else if (kind < 33) {
      if (group_ != Group::kCharsets) printed(out, kNarrow[below(std::size(kNarrow))], true);
    } else if (kind < 40) {
      if (group_ == Group::kCharsets || insert_) return;
      const unsigned col = 1 + below(static_cast<unsigned>(std::max(cols_ - 2, 1)));
      printed(out, fmt::format("\x1b[{}G{}", col, kWide[below(std::size(kWide))]), false);
    } else if (kind < 46) {
      control(out, kMoves[below(std::size(kMoves))]);
    } else if (kind < 52) {
      control(out, fmt::format("{}{}", kEndWrap, kLineFeeds[below(std::size(kLineFeeds))]));
    } else if (kind < 56) {
      switch (group_) {
        case Group::kSavedCursor:
          control(out, below(2) == 0 ? fmt::format("{}\0337", kEndWrap) : "\0338");
          break;
        case Group::kCharsets:
          control(out, kCharsets[below(std::size(kCharsets))]);
          break;
        case Group::kAlternateScreen: {
          const char* mode = alternate_ != nullptr ? alternate_ : (below(2) == 0 ? "1049" : "1047");
          control(out, fmt::format("\x1b[?{}{}", mode, alternate_ != nullptr ? 'l' : 'h'));
          alternate_ = alternate_ != nullptr ? nullptr : mode;
          break;
        }
      }
    } else if (kind < 58) {
      const unsigned which = below(6);
      if (which == 0) {
        reset(out, "\033c", true);
      } else {
        reset(out, which < 3 ? "\x1b[!p" : "\x1b#8", false);
      }
    } else if (kind < 78) {
      static constexpr std::string_view kFinals = "ABCDEFGHfd`aeIZXLMST";
      static constexpr std::string_view kVertical = "ABEFe";
      const char final = kFinals[below(kFinals.size())];
      if (region_ && kVertical.find(final) != std::string_view::npos) return;
      std::string seq = "\x1b[";
      if (below(4) != 0) seq += std::to_string(param());
      if ((final == 'H' || final == 'f') && below(2) == 0) seq += fmt::format(";{}", param());
      seq.push_back(final);
      if (final == 'L' || final == 'M') seq += '\r';
      control(out, final == 'X' ? fmt::format("{}{}", kEndWrap, seq) : seq);
    } else if (kind < 80) {
      if (region_) return;
      control(out, fmt::format("{}\x1b[{}{}", kEndWrap, below(3) == 0 ? param() : 1 + below(3),
                               below(2) == 0 ? '@' : 'P'));
    } else if (kind < 84) {
      const char final = "JKg"[below(3)];
      const unsigned how = final == 'g' ? (below(2) == 0 ? 0 : 3) : below(3);
      control(out, fmt::format("\x1b[{}{}", how, final));
    } else if (kind < 87) {
      const unsigned top = 1 + below(static_cast<unsigned>(rows_ - 1));
      const unsigned bottom = top + 1 + below(static_cast<unsigned>(rows_) - top);
      region_ = below(5) != 0;
      control(out, region_ ? fmt::format("\x1b[{};{}r", top, bottom) : std::string("\x1b[r"));
    } else if (kind < 91) {
      if (below(3) == 0) {
        insert_ = below(2) == 0;
        control(out, insert_ ? "\x1b[4h" : "\x1b[4l");
      } else {
        const std::string_view mode = kModes[below(std::size(kModes))];
        if (mode == "?6" && group_ != Group::kCharsets) return;
        control(out, fmt::format("\x1b[{}{}", mode, below(2) == 0 ? 'h' : 'l'));
      }
    } else if (kind < 95) {
      if (repeatable_ && !insert_) out += fmt::format("\x1b[{}b\r", below(4) == 0 ? param() : below(5));
    } else if (kind < 97) {
      out += fmt::format("\x1b[{};{};{}m", below(110), below(10), below(50));
    } else if (kind < 99) {
      out += below(2) == 0 ? "\x1b]0;a title\x07" : "\x1b]8;;http://x\x1b\\";
    } else {
      static constexpr std::string_view kQueries[] = {"\x1b[6n", "\x1b[c", "\x1b[>c", "\x1b[5n"};
      out += kQueries[below(std::size(kQueries))];
    }
  }

  std::mt19937 gen_;
  int rows_;
  int cols_;
  Group group_;
  const char* alternate_ = nullptr;  // the mode that entered the alternate screen, while on it
  bool region_ = false;              // a scroll region is set
  bool insert_ = false;              // insert mode is on
  bool repeatable_ = false;          // the last thing written was a narrow character
};

// Seeds written to show a difference that terminal_grid.h lists: not compared.
constexpr std::pair<std::string_view, std::string_view> kSeedsShowingListedDifferences[] = {
    {"alternate_screen", "mode ?47"},
    {"charsets", "G2, LS2 and SS2"},
    {"cursor_to_every_edge", "a wide character that does not fit in the last column"},
    {"double_width_lines", "double-width lines"},
    {"selective_erase", "protected cells"},
    {"strings_and_queries", "SOS, PM and APC strings"},
    {"utf8_lead_interrupted_by_nul", "a character interrupted by another byte"},
};

bool shows_listed_difference(const std::filesystem::path& seed) {
  return std::ranges::any_of(kSeedsShowingListedDifferences,
                             [&](const auto& entry) { return seed.filename() == entry.first; });
}

std::vector<Input> all_inputs() {
  std::vector<Input> inputs;
  std::mt19937 gen(7);
  for (const auto& entry : std::filesystem::directory_iterator(build_paths::kPtyLogSeeds)) {
    if (!shows_listed_difference(entry.path())) inputs.push_back(seed_input(entry.path()));
  }
  const std::string transcript = testing::make_assistant_transcript(200'000);
  inputs.push_back({"assistant transcript", 100, 200, cut(transcript, gen, 64)});
  inputs.push_back({"assistant transcript, small grid", 24, 80, cut(transcript, gen, 4096)});
  struct Size {
    int rows, cols;
  };
  for (const Size size : {Size{24, 80}, Size{6, 11}, Size{100, 200}}) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
      TextGenerator text(seed, size.rows, size.cols);
      inputs.push_back({fmt::format("generated {}x{} seed {}", size.rows, size.cols, seed), size.rows,
                        size.cols, cut(text.make(3000), gen, 48)});
    }
  }
  return inputs;
}

// Inputs the comparison found, cut down to what shows each fault.
TEST(ReferenceEmulator, FoundInputsReadBackAsTheLibrarysScreen) {
  const std::vector<Input> found = {
      // A tab at the last column with a wrap pending: the wrap stays pending.
      {"tab at a pending wrap", 6, 11, {"ABCDEFGHIJK\tZ"}},
      {"forward tabulation at a pending wrap", 6, 11, {"ABCDEFGHIJK\x1b[3IZ"}},
      // A character written over one half of a wide character: the other half becomes a blank cell that
      // a later erase does not take for part of the new character.
      {"narrow over the first half, then erase", 6, 11, {"\x1b[5G\u6587\x1b[5Gx\x1b[KP"}},
      {"wide over the first half, then erase", 6, 11, {"\x1b[5G\u6587\x1b[4G\uAC00\x1b[KP"}},
  };
  for (const Input& in : found) {
    const std::optional<Rows> reference = reference_rows(in.rows, in.cols, joined(in.feeds));
    ASSERT_TRUE(reference) << in.name;
    EXPECT_EQ(grid_rows(in), *reference) << in.name;
  }
}

TEST(ReferenceEmulator, RowsReadBackAsTheLibrarysScreen) {
  const auto started = std::chrono::steady_clock::now();
  std::size_t compared = 0;
  std::vector<std::string> skipped;
  for (const Input& in : all_inputs()) {
    const std::optional<Rows> reference = reference_rows(in.rows, in.cols, joined(in.feeds));
    if (!reference) {
      skipped.push_back(in.name);
      continue;
    }
    ++compared;
    const Rows ours = grid_rows(in);
    ASSERT_EQ(reference->size(), ours.size()) << in.name;
    for (std::size_t row = 0; row < ours.size(); ++row) {
      if (ours[row] == (*reference)[row]) continue;
      if (getenv("REF_DUMP")) {
        std::string n = in.name;
        for (char& ch : n)
          if (ch == ' ' || ch == ',') ch = '_';
        std::ofstream(fmt::format("{}/{}@{}@{}", getenv("REF_DUMP"), n, in.rows, in.cols), std::ios::binary)
            << joined(in.feeds);
      }
      ADD_FAILURE() << in.name << ", row " << row << "\n  grid:      [" << ours[row] << "]\n  reference: ["
                    << (*reference)[row] << "]";
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ figure ] %zu inputs compared, %zu where the library faulted or hung (%s), %.1f s\n",
              compared, skipped.size(), fmt::format("{}", fmt::join(skipped, ", ")).c_str(), seconds);
  EXPECT_GT(compared, 120u);
}

}  // namespace
}  // namespace vorlane::pty_log
