#include "pty_protocol/attributed_write.h"

#include <array>

#include "terminal_trace_contract/validation.h"
#include "vorlane/json/base64.h"

namespace vorlane::pty {

namespace {

constexpr std::array<std::string_view, 4> kOutcomeNames = {"rejected_before_apply", "applied",
                                                           "partially_applied", "effect_may_have_occurred"};

}  // namespace

std::string_view attributed_write_outcome_name(AttributedWriteOutcome outcome) {
  return kOutcomeNames[static_cast<size_t>(outcome)];
}

std::expected<std::string, DaemonWireError> validate_attributed_write_request(
    const AttributedWriteRequest& r) {
  if (WireCheck e = check_text("session_id", r.session_id, kAttributedWriteTextLimit)) {
    return std::unexpected(std::move(*e));
  }
  if (WireCheck e = check_text("owner_id", r.owner_id, kAttributedWriteTextLimit)) {
    return std::unexpected(std::move(*e));
  }
  if (WireCheck e = check_nonzero("lease_epoch", r.lease_epoch)) return std::unexpected(std::move(*e));
  if (auto checked = trace::validate_control_attribution(r.attribution); !checked) {
    return std::unexpected(
        DaemonWireError::InvalidAttribution(trace::trace_contract_error_message(checked.error())));
  }
  if (r.attribution.target_pty.session_id != r.session_id) {
    return std::unexpected(DaemonWireError::AttributionSessionMismatch());
  }
  if (r.input_base64.empty()) return std::unexpected(DaemonWireError::EmptyInput());
  if (r.input_base64.size() > kAttributedWriteMaxBase64) {
    return std::unexpected(DaemonWireError::InputTooLarge(r.input_base64.size(), kAttributedWriteMaxBase64));
  }
  std::optional<std::string> decoded = json::decode_base64(r.input_base64);
  if (!decoded) return std::unexpected(DaemonWireError::InputNotBase64());
  if (decoded->empty()) return std::unexpected(DaemonWireError::EmptyInput());
  if (decoded->size() > kAttributedWriteMaxInput) {
    return std::unexpected(DaemonWireError::InputTooLarge(decoded->size(), kAttributedWriteMaxInput));
  }
  return std::move(*decoded);
}

}  // namespace vorlane::pty
