#include "pty_trace/trace_clock.h"

#include <fmt/format.h>

namespace vorlane::pty {
namespace {

// Whole milliseconds of a non-negative duration (seconds * 1000 + nanoseconds / 1000000); a 64-bit
// count of nanoseconds always fits once divided.
std::uint64_t saturated_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(elapsed.count() / 1000000);
}

}  // namespace

std::chrono::steady_clock::time_point daemon_monotonic_base() {
  static const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  return base;
}

std::uint64_t unix_wall_ms(std::chrono::system_clock::time_point now) {
  return saturated_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()));
}

std::uint64_t DaemonTraceClock::wall_ms() const {
  return unix_wall_ms(std::chrono::system_clock::now());
}

std::uint64_t DaemonTraceClock::monotonic_ms() const {
  return saturated_ms(std::chrono::steady_clock::now() - base_);
}

std::string daemon_clock_epoch_ref(std::string_view daemon_boot_id) {
  return fmt::format("clock-epoch://pty-daemon/{}", daemon_boot_id);
}

}  // namespace vorlane::pty
