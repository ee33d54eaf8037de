// Binary frames streamed to trace observers after the reply line of an observe-trace request (or of a
// create-session request that attached an initial observer). Frames follow one another with nothing in
// between; each is self-delimiting.
//
// Layout, all integers big-endian, no padding (T, B, S, C = byte lengths of trace id, boot id, session id
// and status code, C = 0 when there is no status code; P = payload length):
//
//   offset size  field
//    0      8    magic "VTRCFRM1"
//    8      2    version, always 1
//   10      1    kind (TraceObserverFrameKind)
//   11      2    flags: bit 0 source range present, bit 1 event range present, bit 2 discontinuity,
//                bit 3 attachment boundary, bits 4-15 zero
//   13      4    header length = 69 + T + B + S + C (the payload's offset)
//   17      4    payload length = P
//   21      8    source start   (0 when absent)
//   29      8    source end     (0 when absent)
//   37      8    event start    (0 when absent)
//   45      8    event end      (0 when absent)
//   53      8    session generation
//   61      2    T
//   63      2    B
//   65      2    S
//   67      2    C
//   69      T+B+S+C  trace id, boot id, session id, status code (UTF-8, no terminators)
//   header  P    payload
//
// The largest frame is 69 + 2048 + 2048 + 256 + 96 + 1048576 = 1053093 bytes.
#ifndef PTY_PROTOCOL_OBSERVER_FRAME_H_
#define PTY_PROTOCOL_OBSERVER_FRAME_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal_trace_contract/identity.h"

namespace vorlane::pty {

inline constexpr std::string_view kObserverFrameMagic = "VTRCFRM1";
inline constexpr uint16_t kObserverFrameVersion = 1;
inline constexpr size_t kObserverFrameFixedHeader = 69;
inline constexpr size_t kObserverFrameMaxPayload = 1048576;
inline constexpr size_t kObserverFrameMaxBytes = 1053093;

// Kinds 3 to 7 carry no payload; 1 carries terminal output; 2 declares dropped events. Kind 6 reports the
// exit of the session's process.
enum class TraceObserverFrameKind : uint8_t {
  kOutput = 1,
  kGap = 2,
  kStatus = 3,
  kInput = 4,
  kEof = 5,
  kExit = 6,
  kFailure = 7,
};

struct TraceObserverFrame {
  std::optional<trace::SequenceRange> source_range;
  std::optional<trace::SequenceRange> event_range;
  std::string trace_id;
  std::string daemon_boot_id;
  std::string session_id;
  std::vector<uint8_t> payload;
  std::optional<std::string> status_code;
  uint64_t session_generation = 0;
  bool discontinuity = false;
  bool attachment_boundary = false;
  TraceObserverFrameKind kind = TraceObserverFrameKind::kStatus;
};

// The first broken rule of a frame. Callers only tell success from failure; there is no display text.
struct TraceObserverFrameError {
  enum class Kind : uint8_t {
    kFrameTooLarge,    // found = total length, limit = 1053093
    kPayloadTooLarge,  // found = payload length, limit = 1048576
    kEmpty,            // field
    kTooLong,          // found = byte length, limit, field
    kMissingPrefix,    // field, prefix "trace://"
    kZero,             // field
    kInvertedRange,    // field
    kInconsistent,     // code
  };
  Kind kind = Kind::kEmpty;
  std::string_view field;
  std::string_view prefix;
  std::string_view code;
  uint64_t found = 0;
  uint64_t limit = 0;

  friend bool operator==(const TraceObserverFrameError&, const TraceObserverFrameError&) = default;
};

// Checks the frame; the first broken rule is returned.
std::optional<TraceObserverFrameError> validate_observer_frame(const TraceObserverFrame& frame);

// Validates, then returns exactly one complete frame in one buffer sized before any byte is written.
std::expected<std::vector<uint8_t>, TraceObserverFrameError> encode_observer_frame(
    const TraceObserverFrame& frame);

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_OBSERVER_FRAME_H_
