// Exact operations: a control request that acts on one precisely named session incarnation.
//
// Request members (beside "type": "exact-operation"): actionId, actionFingerprint?, sessionId,
// expectedBootId, expectedGeneration (u64), operation. The operation is an object tagged by "op":
//   {"op":"close"}
//   {"op":"resize","cols":120,"rows":40,"pixelWidth":?,"pixelHeight":?}
//   {"op":"writer-state"}
//   {"op":"writer-transfer","newOwnerId":"b","expectedEpoch":4}
// (also the variant's position 0..3 as "op", or an array of the name and the fields).
//
// Reply: ExactOperationResponse, members capabilities?, staleTarget?, actualBootId?, actualGeneration?,
// actionReceipt? (absent ones left out; none present is "{}"), the receipt always with all five members:
//   {"actionId":"a","actionFingerprint":"f","disposition":"applied","sessionId":"s","completedAtMs":1}
#ifndef PTY_PROTOCOL_EXACT_OPERATION_H_
#define PTY_PROTOCOL_EXACT_OPERATION_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pty_protocol/wire_error.h"

namespace vorlane::pty {

// Capability names of the daemon, in the order the status reply lists them.
inline constexpr std::array<std::string_view, 5> kDaemonCapabilities = {
    "exact-close", "exact-resize", "exact-writer-state", "exact-writer-transfer", "action-receipts"};

inline constexpr size_t kExactTextLimit = 256;

struct ExactOperationKind {
  struct Close {
    friend bool operator==(const Close&, const Close&) = default;
  };
  struct Resize {
    uint16_t cols = 0;
    uint16_t rows = 0;
    std::optional<uint16_t> pixel_width;
    std::optional<uint16_t> pixel_height;
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  struct WriterState {
    friend bool operator==(const WriterState&, const WriterState&) = default;
  };
  struct WriterTransfer {
    std::string new_owner_id;
    uint64_t expected_epoch = 0;
    friend bool operator==(const WriterTransfer&, const WriterTransfer&) = default;
  };
  std::variant<Close, Resize, WriterState, WriterTransfer> value;
  friend bool operator==(const ExactOperationKind&, const ExactOperationKind&) = default;
};

struct ExactOperationRequest {
  std::string action_id;
  std::optional<std::string> action_fingerprint;
  std::string session_id;
  std::string expected_boot_id;
  uint64_t expected_generation = 0;
  ExactOperationKind operation;
  friend bool operator==(const ExactOperationRequest&, const ExactOperationRequest&) = default;
};

// Texts non-blank and at most 256 bytes; expected_generation nonzero; per operation: a fingerprint for
// close and writer-transfer, nonzero cols and rows for resize, new owner and nonzero epoch for a transfer.
WireCheck validate_exact_operation_request(const ExactOperationRequest& request);

enum class ActionDisposition : uint8_t { applied, duplicate_replayed };  // "applied", "duplicate-replayed"
std::string_view action_disposition_name(ActionDisposition disposition);

struct ExactActionReceipt {
  std::string action_id;
  std::string action_fingerprint;
  ActionDisposition disposition = ActionDisposition::applied;
  std::string session_id;
  uint64_t completed_at_ms = 0;
  friend bool operator==(const ExactActionReceipt&, const ExactActionReceipt&) = default;
};

struct ExactOperationResponse {
  std::optional<std::vector<std::string>> capabilities;
  std::optional<bool> stale_target;
  std::optional<std::string> actual_boot_id;
  std::optional<uint64_t> actual_generation;
  std::optional<ExactActionReceipt> action_receipt;
  friend bool operator==(const ExactOperationResponse&, const ExactOperationResponse&) = default;
};

// Append the compact JSON object to `out`.
void encode_exact_response(const ExactOperationResponse& response, std::string& out);
void encode_action_receipt(const ExactActionReceipt& receipt, std::string& out);

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_EXACT_OPERATION_H_
