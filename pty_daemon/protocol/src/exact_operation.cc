#include "pty_protocol/exact_operation.h"

#include <variant>

namespace vorlane::pty {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

WireCheck check_fingerprint(const std::optional<std::string>& fingerprint, std::string_view when_absent) {
  if (!fingerprint) return DaemonWireError::ZeroField(when_absent);
  return check_text("action_fingerprint", *fingerprint, kExactTextLimit);
}

}  // namespace

WireCheck validate_exact_operation_request(const ExactOperationRequest& r) {
  if (WireCheck e = check_text("action_id", r.action_id, kExactTextLimit)) return e;
  if (WireCheck e = check_text("session_id", r.session_id, kExactTextLimit)) return e;
  if (WireCheck e = check_text("expected_boot_id", r.expected_boot_id, kExactTextLimit)) return e;
  if (WireCheck e = check_nonzero("expected_generation", r.expected_generation)) return e;
  return std::visit(
      Overload{
          [&r](const ExactOperationKind::Close&) -> WireCheck {
            return check_fingerprint(r.action_fingerprint, "action_fingerprint (required for close)");
          },
          [](const ExactOperationKind::Resize& resize) -> WireCheck {
            if (WireCheck e = check_nonzero("cols", resize.cols)) return e;
            return check_nonzero("rows", resize.rows);
          },
          [](const ExactOperationKind::WriterState&) -> WireCheck { return std::nullopt; },
          [&r](const ExactOperationKind::WriterTransfer& transfer) -> WireCheck {
            if (WireCheck e = check_text("new_owner_id", transfer.new_owner_id, kExactTextLimit)) return e;
            if (WireCheck e = check_nonzero("expected_epoch", transfer.expected_epoch)) return e;
            return check_fingerprint(r.action_fingerprint,
                                     "action_fingerprint (required for writer-transfer)");
          },
      },
      r.operation.value);
}

std::string_view action_disposition_name(ActionDisposition disposition) {
  return disposition == ActionDisposition::applied ? "applied" : "duplicate-replayed";
}

}  // namespace vorlane::pty
