// Attributed write: input bytes for one session, under the writer lease the client holds, with the
// trace contract's record of who asked for it.
//
// Request members (beside "type": "attributed-write"), all required, unknown members ignored:
//   sessionId, ownerId, leaseEpoch (u64), inputBase64, attribution (TerminalControlAttribution)
//
// Receipt (in the trace response of kind "attributed_write"), members in this order:
//   actionId, outcome, requestedByteCount, acceptedByteCount, appliedByteCount, traceId?,
//   inputEventSequence?   (the last two present together or not at all)
#ifndef PTY_PROTOCOL_ATTRIBUTED_WRITE_H_
#define PTY_PROTOCOL_ATTRIBUTED_WRITE_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pty_protocol/wire_error.h"
#include "terminal_trace_contract/actions.h"

namespace vorlane::pty {

inline constexpr size_t kAttributedWriteTextLimit = 256;
// The padded Base64 text of kAttributedWriteMaxInput bytes is 4 * 349526 = 1398104 characters.
inline constexpr size_t kAttributedWriteMaxBase64 = 1398104;
inline constexpr size_t kAttributedWriteMaxInput = 1048576;

struct AttributedWriteRequest {
  std::string session_id;
  std::string owner_id;
  uint64_t lease_epoch = 0;
  std::string input_base64;
  trace::TerminalControlAttribution attribution;
  friend bool operator==(const AttributedWriteRequest&, const AttributedWriteRequest&) = default;
};

// Checks in order: session_id and owner_id (256 bytes), lease_epoch nonzero, the attribution (contract
// check, as InvalidAttribution), the attribution's target session equal to session_id, the Base64 text
// (1 to 1398104 bytes, strict RFC 4648 with padding), the decoded input (1 to 1048576 bytes). On success
// returns the decoded input bytes.
std::expected<std::string, DaemonWireError> validate_attributed_write_request(
    const AttributedWriteRequest& request);

enum class AttributedWriteOutcome : uint8_t {
  rejected_before_apply,
  applied,
  partially_applied,
  effect_may_have_occurred,
};
std::string_view attributed_write_outcome_name(AttributedWriteOutcome outcome);

struct AttributedWriteReceiptWire {
  std::string action_id;
  AttributedWriteOutcome outcome = AttributedWriteOutcome::rejected_before_apply;
  uint64_t requested_byte_count = 0;
  uint64_t accepted_byte_count = 0;
  uint64_t applied_byte_count = 0;
  std::optional<std::string> trace_id;
  std::optional<uint64_t> input_event_sequence;
  friend bool operator==(const AttributedWriteReceiptWire&, const AttributedWriteReceiptWire&) = default;
};

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_ATTRIBUTED_WRITE_H_
