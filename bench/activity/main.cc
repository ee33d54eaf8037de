// Activity-log parser throughput against the terminal emulator alone, measured in one run.
//
// The input is a transcript shaped like an assistant session in a terminal: coloured tool-call headers
// and their results, a command whose output grows, tables drawn with box characters and with pipes,
// double-width text, a spinner redrawn in place, a prompt box redrawn under the output, and scrolling.
// It is fed in chunks of a fixed size, as the daemon's output thread hands them over:
//   baseline  the emulator alone (200 x 100 screen, UTF-8, alternate screen on), fed every chunk;
//   parser    PtyLogParser: the same feed, then extract_activities_guarded after every chunk.
// Each is timed over several rounds; the figure is the median throughput, and the ratio is
// parser / baseline (target >= 0.5). Two chunk sizes are measured side by side: large chunks (4096 bytes)
// and the 64-byte chunks in which an assistant's output arrives.
//
// Usage: activity_bench [--mb N] [--rounds N] [--chunk BYTES (only this size)]
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pty_log/parser.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 100;
constexpr int kCols = 200;

constexpr std::size_t kLargeChunk = 4096;
constexpr std::size_t kSmallChunk = 64;
constexpr double kTargetRatio = 0.5;

struct Options {
  double megabytes = 4;
  int rounds = 5;
  std::vector<std::size_t> chunks = {kLargeChunk, kSmallChunk};
};

const char* const kFiles[] = {"src/parser.cc", "docs/notes.md", "lib/\u8A2D\u5B9A.json",
                              "tests/e2e/run_test.py", "include/widget.h"};

// One assistant turn, numbered so that its headers differ from the other turns'.
void append_turn(std::string& out, int turn) {
  const std::string file = kFiles[turn % 5];
  // Spinner redrawn in place.
  for (int s = 0; s < 12; ++s) {
    out += fmt::format("\r\x1b[2K\x1b[38;5;{}m\u273B\x1b[0m Thinking\u2026 ({}s \u00B7 esc to interrupt)",
                       170 + s % 6, s);
  }
  out += "\r\x1b[2K";
  // A read with its result lines.
  out += fmt::format("\x1b[32m\u23FA\x1b[0m \x1b[1mRead\x1b[22m({}#{})\r\n", file, turn);
  out += "  \u23BF  Read 120 lines (ctrl+r to expand)\r\n\r\n";
  // Prose with double-width characters.
  out += fmt::format(
      "\x1b[37m\u23FA\x1b[0m \u8AAD\u307F\u8FBC\u307F\u307E\u3057\u305F: the parser keeps {} rows "
      "\u2014 \u65E5\u672C\u8A9E\u306E\u8AAC\u660E\u3067\u3059 \u2705\r\n\r\n",
      turn);
  // A command whose output grows line by line, with the prompt box redrawn below it each time.
  out += fmt::format("\x1b[32m\u23FA\x1b[0m \x1b[1mBash\x1b[22m(npm test -- --shard={})\r\n", turn);
  for (int line = 0; line < 8; ++line) {
    out += fmt::format("  \u23BF  \x1b[32m\u2713\x1b[0m case {} of shard {} passed in {} ms\r\n", line, turn,
                       line * 7 % 50);
    out += "\x1b[38;2;136;136;136m\u256D" + std::string() +
           "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256E\r\n";
    out += "\u2502 > \x1b[7m \x1b[27m    \u2502\r\n";
    out += "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256F\x1b[0m";
    out += "\x1b[2A\r\x1b[J";  // back up over the prompt box before the next output row
  }
  out += "\r\n";
  // A box-drawn table and a pipe table.
  out += fmt::format("\x1b[36m\u23FA\x1b[0m Summary of turn {} \u250C\r\n", turn);
  out +=
      "  "
      "\u250C\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u252C\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2510\r\n";
  out += fmt::format("  \u2502 Results {:>2} \u2502 pass \u2502\r\n", turn % 100);
  out +=
      "  "
      "\u251C\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u253C\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2524\r\n";
  out += "  \u2502 \u30C6\u30B9\u30C8   \u2502   8  \u2502\r\n";
  out +=
      "  "
      "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2534\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2518\r\n\r\n";
  out += fmt::format("\x1b[32m\u23FA\x1b[0m \x1b[1mEdit\x1b[22m({})\r\n", file);
  out += "  | change | lines |\r\n  |--------|-------|\r\n";
  out += fmt::format("  | turn {} | +{} -{} |\r\n\r\n", turn, turn % 17, turn % 5);
  // Plain command output in colour.
  for (int line = 0; line < 6; ++line) {
    out += fmt::format("\x1b[{}m{:>4}\x1b[0m  \x1b[1;34m{}\x1b[0m:{}: note: value {} kept\r\n", 31 + line % 6,
                       line, file, turn + line, turn * 31 + line);
  }
}

std::string make_transcript(double megabytes) {
  std::string out = "\x1b[?1049h\x1b[H\x1b[2J";
  const auto target = static_cast<std::size_t>(megabytes * 1e6);
  for (int turn = 0; out.size() < target; ++turn) append_turn(out, turn);
  return out;
}

void discard_output(const char*, size_t, void*) {}

double emulator_seconds(const std::string& transcript, std::size_t chunk) {
  const auto start = Clock::now();
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, discard_output, nullptr);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  for (std::size_t i = 0; i < transcript.size(); i += chunk) {
    const std::size_t n = std::min(chunk, transcript.size() - i);
    vterm_input_write(vt, transcript.data() + i, n);
  }
  vterm_free(vt);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double parser_seconds(const std::string& transcript, std::size_t chunk, std::size_t& activities) {
  const auto start = Clock::now();
  vorlane::pty_log::PtyLogParser parser("bench", "pty-daemon", std::nullopt, std::nullopt);
  activities = 0;
  for (std::size_t i = 0; i < transcript.size(); i += chunk) {
    const std::size_t n = std::min(chunk, transcript.size() - i);
    parser.feed(std::string_view(transcript).substr(i, n));
    activities += parser.extract_activities_guarded().size();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const double value = std::strtod(argv[i + 1], nullptr);
    if (value <= 0) continue;
    if (arg == "--mb") o.megabytes = value;
    if (arg == "--rounds") o.rounds = static_cast<int>(value);
    if (arg == "--chunk") o.chunks = {static_cast<std::size_t>(value)};
  }
  return o;
}

// One chunk size: both timings over the rounds, then the figures.
void measure(const std::string& transcript, std::size_t chunk, int rounds) {
  std::vector<double> emulator, parser;
  std::size_t activities = 0;
  for (int round = 0; round < rounds; ++round) {
    emulator.push_back(emulator_seconds(transcript, chunk));
    parser.push_back(parser_seconds(transcript, chunk, activities));
  }
  const double mb = static_cast<double>(transcript.size()) / 1e6;
  const double base = mb / median(emulator);
  const double ours = mb / median(parser);
  fmt::print("chunks of {} bytes:\n", chunk);
  fmt::print("  emulator alone (baseline)   {:8.2f} MB/s\n", base);
  fmt::print("  parser with extraction      {:8.2f} MB/s  ({} activities per pass)\n", ours, activities);
  fmt::print("  ratio parser / emulator     {:8.3f}  (target >= {:.2f}: {})\n", ours / base, kTargetRatio,
             ours / base >= kTargetRatio ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const std::string transcript = make_transcript(o.megabytes);
  fmt::print("activity_bench: transcript of {} bytes, {} rounds\n", transcript.size(), o.rounds);
  for (std::size_t chunk : o.chunks) measure(transcript, chunk, o.rounds);
  return 0;
}
