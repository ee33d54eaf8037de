// The clock of one traced session, shared by the trace runtime, the producer and the trace store.
//
//   wall_ms       milliseconds since the Unix epoch
//   monotonic_ms  milliseconds since the clock's base instant; never decreases
//   epoch_ref     "clock-epoch://..." naming the base instant; monotonic values compare only under the
//                 same epoch_ref
//
// One clock per traced session, held as std::shared_ptr<const TraceClock> by everything that reads it.
// Implementations must be safe to call from several threads at once.
#ifndef TERMINAL_TRACE_RECORDS_CLOCK_H_
#define TERMINAL_TRACE_RECORDS_CLOCK_H_

#include <cstdint>
#include <string>

namespace vorlane::trace {

class TraceClock {
 public:
  virtual ~TraceClock() = default;
  virtual std::uint64_t wall_ms() const = 0;
  virtual std::uint64_t monotonic_ms() const = 0;
  virtual std::string epoch_ref() const = 0;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_RECORDS_CLOCK_H_
