// Feeds arbitrary terminal output to the activity parser, cut into feeds at 0xFF bytes with an extraction
// after each and a last one once the output has ended, and checks what comes out: every activity has an
// operation, a content and details, and at least one line. strip_ansi runs on the whole input too and
// never grows it.
//
// The first byte picks the parser: one without a key, or one of kKeyedParsers whose key names a history
// in the process-wide record of reported blocks. A keyed parser takes its history's keys when it is reset
// and adds every key it reports, so the record's lock, its views of the held keys and the eviction of the
// oldest ones past its bound are exercised over the run. Every parser lives for the whole run and is
// reset before each input it serves.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty_log/header_rules.h"
#include "pty_log/parser.h"
#include "seed_inputs.h"

namespace {

constexpr std::size_t kKeyedParsers = 3;

void check(const std::vector<vorlane::pty_log::ParsedActivity>& activities) {
  for (const auto& activity : activities) {
    if (!activity.operation || !activity.content || !activity.details || activity.line_count < 1)
      std::abort();
  }
}

vorlane::pty_log::PtyLogParser& parser_for(std::uint8_t selector) {
  using vorlane::pty_log::PtyLogParser;
  static std::array<std::unique_ptr<PtyLogParser>, kKeyedParsers + 1> parsers;
  const std::size_t index = selector % parsers.size();
  std::unique_ptr<PtyLogParser>& parser = parsers[index];
  if (!parser) {
    std::optional<std::string> key;
    if (index > 0) key = "fuzz-session-" + std::to_string(index);
    parser = std::make_unique<PtyLogParser>("fuzz", std::nullopt, std::nullopt, std::move(key));
  }
  return *parser;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorlane::pty_log::fuzz::add_seed_inputs(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (vorlane::pty_log::strip_ansi(input).size() > input.size()) std::abort();
  if (input.empty()) return 0;
  vorlane::pty_log::PtyLogParser& parser = parser_for(data[0]);
  parser.reset();
  std::string_view rest = input.substr(1);
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\xff');
    const std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    parser.feed(piece);
    check(parser.extract_activities());
  }
  check(parser.extract_final_activities());
  return 0;
}
