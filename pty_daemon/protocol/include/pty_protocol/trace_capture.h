// The trace members of a create-session request and the observer attachment record.
//
//   "traceCapture": {"schemaVersion":1, "captureRequestRef":"capture-request://..",
//                    "activationRef":"capture-activation://..", "machineRef":"machine://..",
//                    "retention":"private_metadata24_hours", "failurePolicy":"required",
//                    "payloadMode":"metadata_only", "recordedBy":{PrincipalEvidence},
//                    "heartbeatIntervalMs":5000}
//     all nine required, unknown members refused, or an array of the nine in this order.
//   "initialTraceObserver": {"frameVersion":1}
//   "ptyLogShadow": "off" | "compare_only" | "legacy_write"
//
// TraceObserverAttachmentWire is written by the daemon (never decoded) with all seven members:
//   observerAttachmentRef, traceId, daemonBootId, sessionId, sessionGeneration, frameVersion,
//   attachmentEventSequence.
#ifndef PTY_PROTOCOL_TRACE_CAPTURE_H_
#define PTY_PROTOCOL_TRACE_CAPTURE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "pty_protocol/wire_error.h"
#include "terminal_trace_contract/identity.h"

namespace vorlane::pty {

inline constexpr uint32_t kTraceCaptureWireVersion = 1;
inline constexpr uint16_t kTraceObserverFrameVersion = 1;

enum class TraceRetentionClass : uint8_t {
  private_metadata24_hours,
  diagnostics_metadata7_days,
  scoped_replay1_hour,
};
enum class TraceFailurePolicy : uint8_t { best_effort, required };
enum class TracePayloadMode : uint8_t { metadata_only };
enum class PtyLogShadowMode : uint8_t { off, compare_only, legacy_write };

std::string_view trace_retention_class_name(TraceRetentionClass value);
std::string_view trace_failure_policy_name(TraceFailurePolicy value);
std::string_view trace_payload_mode_name(TracePayloadMode value);
std::string_view pty_log_shadow_mode_name(PtyLogShadowMode value);

struct TraceCaptureRequestWire {
  uint32_t schema_version = 0;
  std::string capture_request_ref;
  std::string activation_ref;
  std::string machine_ref;
  TraceRetentionClass retention = TraceRetentionClass::private_metadata24_hours;
  TraceFailurePolicy failure_policy = TraceFailurePolicy::best_effort;
  TracePayloadMode payload_mode = TracePayloadMode::metadata_only;
  trace::PrincipalEvidence recorded_by;
  uint64_t heartbeat_interval_ms = 0;
  friend bool operator==(const TraceCaptureRequestWire&, const TraceCaptureRequestWire&) = default;
};

struct InitialTraceObserverRequestWire {
  uint16_t frame_version = 0;
  friend bool operator==(const InitialTraceObserverRequestWire&,
                         const InitialTraceObserverRequestWire&) = default;
};

struct TraceObserverAttachmentWire {
  std::string observer_attachment_ref;
  std::string trace_id;
  std::string daemon_boot_id;
  std::string session_id;
  uint64_t session_generation = 0;
  uint16_t frame_version = 0;
  uint64_t attachment_event_sequence = 0;
  friend bool operator==(const TraceObserverAttachmentWire&, const TraceObserverAttachmentWire&) = default;
};

// schemaVersion 1; the three references with their schemes (2048 bytes); recordedBy by the contract's
// principal-evidence check (as InvalidAttribution); heartbeatIntervalMs nonzero.
WireCheck validate_trace_capture_request(const TraceCaptureRequestWire& request);

// The two references (2048 bytes, "observer://", "trace://"); boot and session ids (256 bytes);
// sessionGeneration nonzero; frameVersion 1.
WireCheck validate_observer_attachment(const TraceObserverAttachmentWire& attachment);

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_TRACE_CAPTURE_H_
