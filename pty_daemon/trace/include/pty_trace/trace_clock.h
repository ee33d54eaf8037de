// The daemon's trace clock. Every session's clock reads one monotonic base taken once per daemon
// process, so the epoch text that all sessions of a daemon share ("clock-epoch://pty-daemon/{boot id}")
// names one base instant: monotonic values of two sessions of the same daemon compare.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "terminal_trace_records/clock.h"

namespace vorlane::pty {

// The process's monotonic base: the instant of the first call (the daemon calls it at start-up).
std::chrono::steady_clock::time_point daemon_monotonic_base();

// Milliseconds since the Unix epoch of the system time: seconds * 1000 + nanoseconds / 1000000,
// saturated; 0 when the system time lies before the epoch.
std::uint64_t unix_wall_ms(std::chrono::system_clock::time_point now);

class DaemonTraceClock final : public trace::TraceClock {
 public:
  DaemonTraceClock(std::string epoch_ref, std::chrono::steady_clock::time_point base)
      : epoch_ref_(std::move(epoch_ref)), base_(base) {}

  std::uint64_t wall_ms() const override;
  std::uint64_t monotonic_ms() const override;
  std::string epoch_ref() const override { return epoch_ref_; }

 private:
  std::string epoch_ref_;
  std::chrono::steady_clock::time_point base_;
};

// "clock-epoch://pty-daemon/{boot id}".
std::string daemon_clock_epoch_ref(std::string_view daemon_boot_id);

}  // namespace vorlane::pty
