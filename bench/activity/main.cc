// Activity-log parser throughput against the terminal emulator alone, measured in one run.
//
// The input is a transcript shaped like an assistant session in a terminal (assistant_transcript.h).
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

#include "assistant_transcript.h"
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
  const std::string transcript =
      vorlane::pty_log::testing::make_assistant_transcript(static_cast<std::size_t>(o.megabytes * 1e6));
  fmt::print("activity_bench: transcript of {} bytes, {} rounds\n", transcript.size(), o.rounds);
  for (std::size_t chunk : o.chunks) measure(transcript, chunk, o.rounds);
  return 0;
}
