// Feeds arbitrary terminal output to the activity parser, cut into feeds at 0xFF bytes with an extraction
// after each, and checks what comes out: every activity has an operation, a content and details, and at
// least one line. strip_ansi runs on the whole input too and never grows it. One parser serves every
// input, reset before each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pty_log/header_rules.h"
#include "pty_log/parser.h"
#include "seed_inputs.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorlane::pty_log::fuzz::add_seed_inputs(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (vorlane::pty_log::strip_ansi(input).size() > input.size()) std::abort();
  static vorlane::pty_log::PtyLogParser parser("fuzz", std::nullopt, std::nullopt, std::nullopt);
  parser.reset();
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\xff');
    const std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    parser.feed(piece);
    for (const auto& activity : parser.extract_activities()) {
      if (!activity.operation || !activity.content || !activity.details || activity.line_count < 1)
        std::abort();
    }
  }
  return 0;
}
