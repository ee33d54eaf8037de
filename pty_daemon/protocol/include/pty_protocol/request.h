// DaemonRequest: one line of the control pipe, decoded.
//
// A line holds one JSON value: an object whose member "type" names the kind and whose other members are
// the kind's body, e.g.
//   {"type":"resize-session","sessionId":"s1","cols":120,"rows":40}
// or an array whose first element is the kind and whose further elements are the body's members in
// declaration order, e.g.
//   ["resize-session","s1",120,40]
// ("attributed-write" and "exact-operation" have no array form). The 17 kinds, in declaration order:
//
//   #  "type"                       body                            members
//   0  create-session               CreateSessionRequest            sessionId?, projectHash?, cols?, rows?,
//                                                                   pixelWidth?, pixelHeight?, shell?, cwd?,
//                                                                   autoAnswer (false when absent),
//                                                                   traceCapture?, initialTraceObserver?,
//                                                                   ptyLogShadow?
//   1  attributed-write             AttributedWriteRequest          (attributed_write.h)
//   2  observe-trace                ObserveTraceRequest             sessionId, fromEventSequence?
//   3  commit-observation-bundle    CommitObservationBundleRequest  (observation_bundle.h)
//   4  remove-session               RemoveSessionRequest            sessionId
//   5  list-sessions                ListSessionsRequest             -
//   6  resize-session               ResizeSessionRequest            sessionId, cols, rows, pixelWidth?,
//                                                                   pixelHeight?
//   7  status                       StatusRequest                   -
//   8  writer-state                 WriterStateRequest              sessionId
//   9  acquire-writer               AcquireWriterRequest            (writer_lease.h)
//  10  adopt-writer-authority       AdoptWriterAuthorityRequest     (writer_lease.h)
//  11  renew-writer                 RenewWriterRequest              (writer_lease.h)
//  12  release-writer               ReleaseWriterRequest            (writer_lease.h)
//  13  transfer-writer              TransferWriterRequest           (writer_lease.h)
//  14  exact-operation              ExactOperationRequest           (exact_operation.h)
//  15  subscribe                    SubscribeRequest                -
//  16  shutdown                     ShutdownRequest                 -
//
// Decoding checks form only (syntax, kind, member names, JSON types, integer widths); byte limits,
// prefixes and nonzero rules are the wire checks' (validate_* in the body headers), which the session host
// runs after a request decoded.
#ifndef PTY_PROTOCOL_REQUEST_H_
#define PTY_PROTOCOL_REQUEST_H_

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pty_protocol/attributed_write.h"
#include "pty_protocol/decode_error.h"
#include "pty_protocol/exact_operation.h"
#include "pty_protocol/observation_bundle.h"
#include "pty_protocol/trace_capture.h"
#include "pty_protocol/writer_lease.h"

namespace vorlane::pty {

struct CreateSessionRequest {
  std::optional<std::string> session_id;
  std::optional<std::string> project_hash;
  std::optional<uint16_t> cols;
  std::optional<uint16_t> rows;
  std::optional<uint16_t> pixel_width;
  std::optional<uint16_t> pixel_height;
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  bool auto_answer = false;
  std::optional<TraceCaptureRequestWire> trace_capture;
  std::optional<InitialTraceObserverRequestWire> initial_trace_observer;
  std::optional<PtyLogShadowMode> pty_log_shadow;
  friend bool operator==(const CreateSessionRequest&, const CreateSessionRequest&) = default;
};

struct ObserveTraceRequest {
  std::string session_id;
  std::optional<uint64_t> from_event_sequence;
  friend bool operator==(const ObserveTraceRequest&, const ObserveTraceRequest&) = default;
};

struct RemoveSessionRequest {
  std::string session_id;
  friend bool operator==(const RemoveSessionRequest&, const RemoveSessionRequest&) = default;
};

struct ListSessionsRequest {
  friend bool operator==(const ListSessionsRequest&, const ListSessionsRequest&) = default;
};

struct ResizeSessionRequest {
  std::string session_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<uint16_t> pixel_width;
  std::optional<uint16_t> pixel_height;
  friend bool operator==(const ResizeSessionRequest&, const ResizeSessionRequest&) = default;
};

struct StatusRequest {
  friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};

struct WriterStateRequest {
  std::string session_id;
  friend bool operator==(const WriterStateRequest&, const WriterStateRequest&) = default;
};

struct SubscribeRequest {
  friend bool operator==(const SubscribeRequest&, const SubscribeRequest&) = default;
};

struct ShutdownRequest {
  friend bool operator==(const ShutdownRequest&, const ShutdownRequest&) = default;
};

// The body's alternative index is the kind's number in the table above.
using DaemonRequestBody =
    std::variant<CreateSessionRequest, AttributedWriteRequest, ObserveTraceRequest,
                 CommitObservationBundleRequest, RemoveSessionRequest, ListSessionsRequest,
                 ResizeSessionRequest, StatusRequest, WriterStateRequest, AcquireWriterRequest,
                 AdoptWriterAuthorityRequest, RenewWriterRequest, ReleaseWriterRequest, TransferWriterRequest,
                 ExactOperationRequest, SubscribeRequest, ShutdownRequest>;

struct DaemonRequest {
  DaemonRequestBody body;

  // The "type" text of the request's kind.
  std::string_view type() const;

  friend bool operator==(const DaemonRequest&, const DaemonRequest&) = default;
};

// The 17 "type" texts in declaration order.
inline constexpr std::array<std::string_view, 17> kDaemonRequestTypes = {
    "create-session", "attributed-write", "observe-trace",          "commit-observation-bundle",
    "remove-session", "list-sessions",    "resize-session",         "status",
    "writer-state",   "acquire-writer",   "adopt-writer-authority", "renew-writer",
    "release-writer", "transfer-writer",  "exact-operation",        "subscribe",
    "shutdown"};

// Decodes one control line (UTF-8, without its line terminator). Errors found while the text is read
// carry their position; errors of the body decoders carry none. Nothing but white space may follow the
// value ("trailing characters").
std::expected<DaemonRequest, DecodeError> decode_daemon_request(std::string_view line);

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_REQUEST_H_
