#include "pty_protocol/trace_capture.h"

#include <array>

#include "terminal_trace_contract/validation.h"

namespace vorlane::pty {

namespace {

constexpr size_t kReferenceLimit = 2048;
constexpr size_t kIdentityLimit = 256;

constexpr std::array<std::string_view, 3> kRetentionNames = {
    "private_metadata24_hours", "diagnostics_metadata7_days", "scoped_replay1_hour"};
constexpr std::array<std::string_view, 2> kFailurePolicyNames = {"best_effort", "required"};
constexpr std::array<std::string_view, 1> kPayloadModeNames = {"metadata_only"};
constexpr std::array<std::string_view, 3> kShadowModeNames = {"off", "compare_only", "legacy_write"};

}  // namespace

std::string_view trace_retention_class_name(TraceRetentionClass v) {
  return kRetentionNames[static_cast<size_t>(v)];
}
std::string_view trace_failure_policy_name(TraceFailurePolicy v) {
  return kFailurePolicyNames[static_cast<size_t>(v)];
}
std::string_view trace_payload_mode_name(TracePayloadMode v) {
  return kPayloadModeNames[static_cast<size_t>(v)];
}
std::string_view pty_log_shadow_mode_name(PtyLogShadowMode v) {
  return kShadowModeNames[static_cast<size_t>(v)];
}

WireCheck validate_trace_capture_request(const TraceCaptureRequestWire& r) {
  if (r.schema_version != kTraceCaptureWireVersion) {
    return DaemonWireError::UnsupportedCaptureVersion(r.schema_version, kTraceCaptureWireVersion);
  }
  if (WireCheck e = check_reference("capture_request_ref", r.capture_request_ref, "capture-request://",
                                    kReferenceLimit)) {
    return e;
  }
  if (WireCheck e =
          check_reference("activation_ref", r.activation_ref, "capture-activation://", kReferenceLimit)) {
    return e;
  }
  if (WireCheck e = check_reference("machine_ref", r.machine_ref, "machine://", kReferenceLimit)) return e;
  if (auto checked = trace::validate_principal_evidence(r.recorded_by); !checked) {
    return DaemonWireError::InvalidAttribution(trace::trace_contract_error_message(checked.error()));
  }
  return check_nonzero("heartbeat_interval_ms", r.heartbeat_interval_ms);
}

WireCheck validate_observer_attachment(const TraceObserverAttachmentWire& a) {
  if (WireCheck e = check_reference("observer_attachment_ref", a.observer_attachment_ref, "observer://",
                                    kReferenceLimit)) {
    return e;
  }
  if (WireCheck e = check_reference("trace_id", a.trace_id, "trace://", kReferenceLimit)) return e;
  if (WireCheck e = check_text("daemon_boot_id", a.daemon_boot_id, kIdentityLimit)) return e;
  if (WireCheck e = check_text("session_id", a.session_id, kIdentityLimit)) return e;
  if (WireCheck e = check_nonzero("session_generation", a.session_generation)) return e;
  if (a.frame_version != kTraceObserverFrameVersion) {
    return DaemonWireError::UnsupportedFrameVersion(a.frame_version, kTraceObserverFrameVersion);
  }
  return std::nullopt;
}

}  // namespace vorlane::pty
