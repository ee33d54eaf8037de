// Activity-log parser throughput against the terminal library, measured in one run.
//
// The input is a transcript shaped like an assistant session in a terminal (assistant_transcript.h).
// It is fed in chunks of a fixed size, as the daemon's output thread hands them over, to:
//   state     baseline: the library's state layer with no-op callbacks (it parses the bytes and applies the
//             sequences to its cursor, modes and margins, and keeps no cells), 200 x 100, UTF-8;
//   screen    the library's screen layer (cells kept, alternate screen on), for comparison;
//   parser    PtyLogParser (its own emulator and the extraction): the same feed, then
//             extract_activities_guarded after every chunk.
// Each is timed over several rounds; the figure is the median throughput, and the ratios are parser /
// state (targets: >= 0.7 at 64-byte chunks, the size in which an assistant's output arrives, and >= 1.0
// at 4096-byte chunks) and parser / screen.
//
// Then the memory a session's parser holds: heap bytes in use after the transcript went through it in
// 64-byte chunks, less those before it was made (target <= 1 MB), and what the process-wide record of
// reported blocks keeps for its key.
//
// Usage: activity_bench [--mb N] [--rounds N] [--chunk BYTES (only this size)]
#include <malloc.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "assistant_transcript.h"
#include "pty_log/parser.h"
#include "reference_screen.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 100;
constexpr int kCols = 200;

constexpr std::size_t kLargeChunk = 4096;
constexpr std::size_t kSmallChunk = 64;
constexpr double kTargetRatioSmallChunks = 0.7;
constexpr double kTargetRatioLargeChunks = 1.0;
constexpr double kTargetParserBytes = 1e6;

struct Options {
  double megabytes = 4;
  int rounds = 5;
  std::vector<std::size_t> chunks = {kLargeChunk, kSmallChunk};
};

void discard_output(const char*, size_t, void*) {}

// Callbacks that do nothing and report every request as handled (so that the library falls back on no
// work of its own, such as moving cells through moverect when scrollrect is missing).
constexpr VTermStateCallbacks kNoOpCallbacks{
    .putglyph = [](VTermGlyphInfo*, VTermPos, void*) { return 1; },
    .movecursor = [](VTermPos, VTermPos, int, void*) { return 1; },
    .scrollrect = [](VTermRect, int, int, void*) { return 1; },
    .moverect = [](VTermRect, VTermRect, void*) { return 1; },
    .erase = [](VTermRect, int, void*) { return 1; },
    .initpen = [](void*) { return 1; },
    .setpenattr = [](VTermAttr, VTermValue*, void*) { return 1; },
    .settermprop = [](VTermProp, VTermValue*, void*) { return 1; },
    .bell = [](void*) { return 1; },
    .resize = [](int, int, VTermPos*, void*) { return 1; },
    .setlineinfo = [](int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; },
};

double state_layer_seconds(const std::string& transcript, std::size_t chunk) {
  const auto start = Clock::now();
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, discard_output, nullptr);
  VTermState* state = vterm_obtain_state(vt);
  vterm_state_set_callbacks(state, &kNoOpCallbacks, nullptr);
  vterm_state_reset(state, 1);
  for (std::size_t i = 0; i < transcript.size(); i += chunk)
    vterm_input_write(vt, transcript.data() + i, std::min(chunk, transcript.size() - i));
  vterm_free(vt);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double screen_layer_seconds(const std::string& transcript, std::size_t chunk) {
  const auto start = Clock::now();
  {
    vorlane::pty_log::testing::ReferenceScreen screen(kRows, kCols);
    for (std::size_t i = 0; i < transcript.size(); i += chunk)
      screen.feed(std::string_view(transcript).substr(i, chunk));
  }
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

// One chunk size: the three timings over the rounds, then the figures.
void measure(const std::string& transcript, std::size_t chunk, int rounds) {
  std::vector<double> state, screen, parser;
  std::size_t activities = 0;
  for (int round = 0; round < rounds; ++round) {
    state.push_back(state_layer_seconds(transcript, chunk));
    screen.push_back(screen_layer_seconds(transcript, chunk));
    parser.push_back(parser_seconds(transcript, chunk, activities));
  }
  const double mb = static_cast<double>(transcript.size()) / 1e6;
  const double state_rate = mb / median(state);
  const double screen_rate = mb / median(screen);
  const double ours = mb / median(parser);
  const double target = chunk >= kLargeChunk ? kTargetRatioLargeChunks : kTargetRatioSmallChunks;
  fmt::print("chunks of {} bytes:\n", chunk);
  fmt::print("  library state layer (baseline)   {:8.2f} MB/s\n", state_rate);
  fmt::print("  library screen layer             {:8.2f} MB/s\n", screen_rate);
  fmt::print("  parser with extraction           {:8.2f} MB/s  ({} activities per pass)\n", ours, activities);
  fmt::print("  ratio parser / state layer       {:8.3f}  (target >= {:.2f}: {})\n", ours / state_rate,
             target, ours / state_rate >= target ? "met" : "MISSED");
  fmt::print("  ratio parser / screen layer      {:8.3f}\n", ours / screen_rate);
}

// Heap bytes in use while `parser` holds what the transcript left in it, less those before it was made.
std::size_t bytes_held_after_transcript(const std::string& transcript, std::optional<std::string> key) {
  const std::size_t before = mallinfo2().uordblks;
  vorlane::pty_log::PtyLogParser parser("bench", "pty-daemon", std::nullopt, std::move(key));
  for (std::size_t i = 0; i < transcript.size(); i += kSmallChunk) {
    parser.feed(std::string_view(transcript).substr(i, kSmallChunk));
    (void)parser.extract_activities_guarded();
  }
  return mallinfo2().uordblks - before;
}

// The memory of a session's parser (its grid, row records and record of reported blocks), and what its
// key adds to the process-wide record of reported blocks, which all sessions share under its own bound.
void measure_memory(const std::string& transcript) {
  const std::size_t parser = bytes_held_after_transcript(transcript, std::nullopt);
  const std::size_t before = mallinfo2().uordblks;
  const std::size_t with_key = bytes_held_after_transcript(transcript, "bench-memory");
  const std::size_t shared = mallinfo2().uordblks - before;
  fmt::print("memory of one parser after the transcript: {:.1f} kB  (target <= {:.0f} kB: {})\n",
             static_cast<double>(parser) / 1e3, kTargetParserBytes / 1e3,
             static_cast<double>(parser) <= kTargetParserBytes ? "met" : "MISSED");
  fmt::print("  with a key, while alive: {:.1f} kB; left in the process-wide record of its key: {:.1f} kB\n",
             static_cast<double>(with_key) / 1e3, static_cast<double>(shared) / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const std::string transcript =
      vorlane::pty_log::testing::make_assistant_transcript(static_cast<std::size_t>(o.megabytes * 1e6));
  fmt::print("activity_bench: transcript of {} bytes, {} rounds\n", transcript.size(), o.rounds);
  for (std::size_t chunk : o.chunks) measure(transcript, chunk, o.rounds);
  measure_memory(transcript);
  return 0;
}
