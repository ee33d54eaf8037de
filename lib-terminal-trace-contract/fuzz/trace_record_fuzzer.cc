// Fuzzes the stored-event and stored-gap readers. Whatever they accept must write back to a text that
// reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "terminal_trace_contract/readers.h"
#include "terminal_trace_contract/writers.h"

namespace {

template <class T, class Read>
void check_round_trip(std::string_view text, Read read) {
  auto record = read(text);
  if (!record) {
    // Every failure has a message and a position.
    if (record.error().message.empty() || !record.error().positioned()) __builtin_trap();
    return;
  }
  auto written = vorlane::trace::to_json(*record);
  if (!written) __builtin_trap();  // what was read is valid UTF-8, so it must write
  auto again = read(*written);
  if (!again || !(*again == *record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip<vorlane::trace::TerminalEvent>(text, vorlane::trace::terminal_event_from_json);
  check_round_trip<vorlane::trace::TraceGap>(text, vorlane::trace::trace_gap_from_json);
  return 0;
}
