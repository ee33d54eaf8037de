// DaemonResponse: the answer to one control request, written as one compact JSON object on one line.
//
// Members in this order; `success` always, every other member only when present (never null; a present
// empty text is "" and a present zero is 0):
//   success, sessionId, socketPath, error, message, protocolVersion, ownerId, leaseEpoch, leaseUntilMs,
//   traceResponse, exactResponse
// e.g. {"success":true,"protocolVersion":7,"exactResponse":{"capabilities":["exact-close",...]}}
//
// TraceResponseWire is one object whose first member is "kind"; receipt variants put the receipt's own
// members directly after it:
//   activation                            state, traceId?, failureCode?
//   session_runtime_activation            traceCapture?, ptyLogShadow?
//   session_created_observer_ready        runtime_activation {..}, observer_handshake {7 members}
//   session_created_observer_unavailable  runtime_activation {..}, reason_code
//   attributed_write                      AttributedWriteReceiptWire members
//   observer_ready                        traceId, frameVersion, attachmentEventSequence
//   observation_bundle_committed          ObservationBundleCommitReceiptWire members
//
// Strings use standard JSON escaping (\" \\ \b \t \n \f \r, other controls \u00xx), so a response never
// holds a raw line feed.
#ifndef PTY_PROTOCOL_RESPONSE_H_
#define PTY_PROTOCOL_RESPONSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pty_protocol/attributed_write.h"
#include "pty_protocol/exact_operation.h"
#include "pty_protocol/observation_bundle.h"
#include "pty_protocol/trace_capture.h"

namespace vorlane::pty {

inline constexpr uint32_t kProtocolVersion = 7;

enum class TraceActivationState : uint8_t { disabled, active, degraded, rejected };
std::string_view trace_activation_state_name(TraceActivationState value);

enum class PtyLogShadowState : uint8_t { active, degraded };
std::string_view pty_log_shadow_state_name(PtyLogShadowState value);

struct TraceActivationReceiptWire {
  TraceActivationState state = TraceActivationState::disabled;
  std::optional<std::string> trace_id;
  std::optional<std::string> failure_code;
  friend bool operator==(const TraceActivationReceiptWire&, const TraceActivationReceiptWire&) = default;
};

struct PtyLogShadowStatusWire {
  PtyLogShadowMode mode = PtyLogShadowMode::off;
  PtyLogShadowState state = PtyLogShadowState::active;
  std::optional<std::string> failure_code;
  friend bool operator==(const PtyLogShadowStatusWire&, const PtyLogShadowStatusWire&) = default;
};

struct SessionRuntimeActivationReceiptWire {
  std::optional<TraceActivationReceiptWire> trace_capture;
  std::optional<PtyLogShadowStatusWire> pty_log_shadow;
  friend bool operator==(const SessionRuntimeActivationReceiptWire&,
                         const SessionRuntimeActivationReceiptWire&) = default;
};

struct TraceObserverHandshakeWire {
  std::string trace_id;
  uint16_t frame_version = 0;
  uint64_t attachment_event_sequence = 0;
  friend bool operator==(const TraceObserverHandshakeWire&, const TraceObserverHandshakeWire&) = default;
};

struct TraceResponseWire {
  struct SessionCreatedObserverReady {
    SessionRuntimeActivationReceiptWire runtime_activation;
    TraceObserverAttachmentWire observer_handshake;
    friend bool operator==(const SessionCreatedObserverReady&, const SessionCreatedObserverReady&) = default;
  };
  struct SessionCreatedObserverUnavailable {
    SessionRuntimeActivationReceiptWire runtime_activation;
    std::string reason_code;
    friend bool operator==(const SessionCreatedObserverUnavailable&,
                           const SessionCreatedObserverUnavailable&) = default;
  };
  // Alternatives in declaration order: activation, session_runtime_activation,
  // session_created_observer_ready, session_created_observer_unavailable, attributed_write,
  // observer_ready, observation_bundle_committed.
  std::variant<TraceActivationReceiptWire, SessionRuntimeActivationReceiptWire, SessionCreatedObserverReady,
               SessionCreatedObserverUnavailable, AttributedWriteReceiptWire, TraceObserverHandshakeWire,
               ObservationBundleCommitReceiptWire>
      value;
  friend bool operator==(const TraceResponseWire&, const TraceResponseWire&) = default;
};

struct DaemonResponse {
  bool success = false;
  std::optional<std::string> session_id;
  std::optional<std::string> socket_path;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<uint32_t> protocol_version;
  std::optional<std::string> owner_id;
  std::optional<uint64_t> lease_epoch;
  std::optional<uint64_t> lease_until_ms;
  std::optional<TraceResponseWire> trace_response;
  std::optional<ExactOperationResponse> exact_response;
  friend bool operator==(const DaemonResponse&, const DaemonResponse&) = default;
};

// Appends the response as one compact JSON object (no line feed) to `out`. Writing into memory cannot
// fail short of running out of memory.
void encode_daemon_response(const DaemonResponse& response, std::string& out);

// Writers of the nested records, each appending one JSON object.
void encode_trace_response(const TraceResponseWire& response, std::string& out);
void encode_trace_activation_receipt(const TraceActivationReceiptWire& receipt, std::string& out);
void encode_session_runtime_activation(const SessionRuntimeActivationReceiptWire& receipt, std::string& out);
void encode_pty_log_shadow_status(const PtyLogShadowStatusWire& status, std::string& out);
void encode_observer_attachment(const TraceObserverAttachmentWire& attachment, std::string& out);

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_RESPONSE_H_
