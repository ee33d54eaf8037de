// Terminal output shaped like an assistant session: coloured tool-call headers and their results, a
// command whose output grows, tables drawn with box characters and with pipes, double-width text, a
// spinner redrawn in place, a prompt box redrawn under the output, and scrolling. The activity bench
// measures with it and the reference comparison of the grid reads it back.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorlane::pty_log::testing {
namespace assistant_transcript_detail {

inline const char* const kFiles[] = {"src/parser.cc", "docs/notes.md", "lib/\u8A2D\u5B9A.json",
                                     "tests/e2e/run_test.py", "include/widget.h"};

// One assistant turn, numbered so that its headers differ from the other turns'.
inline void append_turn(std::string& out, int turn) {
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

}  // namespace assistant_transcript_detail

// At least `bytes` bytes of whole turns on the alternate screen.
inline std::string make_assistant_transcript(std::size_t bytes) {
  std::string out = "\x1b[?1049h\x1b[H\x1b[2J";
  for (int turn = 0; out.size() < bytes; ++turn) assistant_transcript_detail::append_turn(out, turn);
  return out;
}

// The tool-call headers the transcript of `bytes` bytes draws whole, as the screen shows them, each with
// its target (empty for the table's header, which names no operation).
inline std::vector<std::pair<std::string, std::string>> assistant_transcript_headers(std::size_t bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string drawn = "\x1b[?1049h\x1b[H\x1b[2J";
  for (int turn = 0; drawn.size() < bytes; ++turn) {
    assistant_transcript_detail::append_turn(drawn, turn);
    const std::string file = assistant_transcript_detail::kFiles[turn % 5];
    const std::string read = fmt::format("{}#{}", file, turn);
    const std::string command = fmt::format("npm test -- --shard={}", turn);
    out.emplace_back("\u23FA Read(" + read + ")", read);
    out.emplace_back("\u23FA Bash(" + command + ")", command);
    out.emplace_back(fmt::format("\u23FA Summary of turn {} \u250C", turn), "");
    out.emplace_back("\u23FA Edit(" + file + ")", file);
  }
  return out;
}

}  // namespace vorlane::pty_log::testing
