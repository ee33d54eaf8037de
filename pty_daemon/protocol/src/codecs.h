// Field tables of the control protocol's records, read by the JSON module's generic record code.
//
// Request bodies ignore members of other names (the envelope's rule); the records nested in a request
// (trace capture, initial observer, renderer proof) refuse them. Texts of the tables ("struct variant
// DaemonRequest::ResizeSession" ...) are the expectation texts of the decode messages.
#ifndef PTY_PROTOCOL_CODECS_H_
#define PTY_PROTOCOL_CODECS_H_

#include <array>
#include <string_view>
#include <tuple>

#include "pty_protocol/request.h"
#include "pty_protocol/writer_prelude.h"
#include "terminal_trace_contract/json_codec.h"
#include "vorlane/json/record.h"

namespace vorlane::json {

namespace pty = vorlane::pty;

// ---- Value enums ----------------------------------------------------------------------------------
template <>
struct EnumNames<pty::TraceRetentionClass> {
  static constexpr std::array<std::string_view, 3> names = {
      "private_metadata24_hours", "diagnostics_metadata7_days", "scoped_replay1_hour"};
};
template <>
struct EnumNames<pty::TraceFailurePolicy> {
  static constexpr std::array<std::string_view, 2> names = {"best_effort", "required"};
};
template <>
struct EnumNames<pty::TracePayloadMode> {
  static constexpr std::array<std::string_view, 1> names = {"metadata_only"};
};
template <>
struct EnumNames<pty::PtyLogShadowMode> {
  static constexpr std::array<std::string_view, 3> names = {"off", "compare_only", "legacy_write"};
};
template <>
struct EnumNames<pty::ObservationPersistence> {
  static constexpr std::array<std::string_view, 3> names = {"disabled", "best_effort", "required"};
};

// ---- Trace members of create-session --------------------------------------------------------------
template <>
struct Fields<pty::TraceCaptureRequestWire> {
  using T = pty::TraceCaptureRequestWire;
  static constexpr std::string_view expecting = "struct TraceCaptureRequestWire";
  static constexpr auto list = std::tuple{field("schemaVersion", &T::schema_version),
                                          field("captureRequestRef", &T::capture_request_ref),
                                          field("activationRef", &T::activation_ref),
                                          field("machineRef", &T::machine_ref),
                                          field("retention", &T::retention),
                                          field("failurePolicy", &T::failure_policy),
                                          field("payloadMode", &T::payload_mode),
                                          field("recordedBy", &T::recorded_by),
                                          field("heartbeatIntervalMs", &T::heartbeat_interval_ms)};
};

template <>
struct Fields<pty::InitialTraceObserverRequestWire> {
  using T = pty::InitialTraceObserverRequestWire;
  static constexpr std::string_view expecting = "struct InitialTraceObserverRequestWire";
  static constexpr auto list = std::tuple{field("frameVersion", &T::frame_version)};
};

// ---- Renderer proof ---------------------------------------------------------------------------------
template <>
struct Fields<pty::RendererObservationProgressProofWire> {
  using T = pty::RendererObservationProgressProofWire;
  static constexpr std::string_view expecting = "struct RendererObservationProgressProofWire";
  static constexpr auto list = std::tuple{field("observerAttachmentRef", &T::observer_attachment_ref),
                                          field("traceId", &T::trace_id),
                                          field("daemonBootId", &T::daemon_boot_id),
                                          field("sessionId", &T::session_id),
                                          field("sessionGeneration", &T::session_generation),
                                          field("frameVersion", &T::frame_version),
                                          field("segment", &T::segment),
                                          field("eventRange", &T::event_range),
                                          field("sourceRange", &T::source_range),
                                          field("appliedFrameCount", &T::applied_frame_count),
                                          field("appliedOutputFrameCount", &T::applied_output_frame_count),
                                          field("appliedAtMs", &T::applied_at_ms),
                                          field("exactEligible", &T::exact_eligible),
                                          field("discontinuityCode", &T::discontinuity_code)};
};

// ---- Exact operations -------------------------------------------------------------------------------
template <>
struct Fields<pty::ExactOperationKind::Resize> {
  using T = pty::ExactOperationKind::Resize;
  static constexpr std::string_view expecting = "struct variant ExactOperationKind::Resize";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("cols", &T::cols), field("rows", &T::rows), field("pixelWidth", &T::pixel_width),
                 field("pixelHeight", &T::pixel_height)};
};

template <>
struct Fields<pty::ExactOperationKind::WriterTransfer> {
  using T = pty::ExactOperationKind::WriterTransfer;
  static constexpr std::string_view expecting = "struct variant ExactOperationKind::WriterTransfer";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("newOwnerId", &T::new_owner_id), field("expectedEpoch", &T::expected_epoch)};
};

using ExactOperationVariant = decltype(pty::ExactOperationKind::value);

template <>
struct Variants<ExactOperationVariant> {
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view expecting = "internally tagged enum ExactOperationKind";
  static constexpr std::array<std::string_view, 4> names = {"close", "resize", "writer-state",
                                                            "writer-transfer"};
};

template <>
struct Codec<pty::ExactOperationKind> {
  static Result<pty::ExactOperationKind> from_value(const Value& v) {
    auto u = Codec<ExactOperationVariant>::from_value(v);
    if (!u) return std::unexpected(std::move(u.error()));
    return pty::ExactOperationKind{std::move(*u)};
  }
  static Result<pty::ExactOperationKind> from_text(Reader& r) {
    return read_via_value<pty::ExactOperationKind>(r);
  }
  static void write(Writer& w, const pty::ExactOperationKind& k) {
    Codec<ExactOperationVariant>::write(w, k.value);
  }
  static Value to_value(const pty::ExactOperationKind& k) {
    return Codec<ExactOperationVariant>::to_value(k.value);
  }
};

template <>
struct Fields<pty::ExactOperationRequest> {
  using T = pty::ExactOperationRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::ExactOperation";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr bool array_form = false;
  static constexpr auto list = std::tuple{field("actionId", &T::action_id),
                                          field("actionFingerprint", &T::action_fingerprint),
                                          field("sessionId", &T::session_id),
                                          field("expectedBootId", &T::expected_boot_id),
                                          field("expectedGeneration", &T::expected_generation),
                                          field("operation", &T::operation)};
};

// ---- Attributed write ---------------------------------------------------------------------------------
template <>
struct Fields<pty::AttributedWriteRequest> {
  using T = pty::AttributedWriteRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::AttributedWrite";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr bool array_form = false;
  static constexpr auto list =
      std::tuple{field("sessionId", &T::session_id), field("ownerId", &T::owner_id),
                 field("leaseEpoch", &T::lease_epoch), field("inputBase64", &T::input_base64),
                 field("attribution", &T::attribution)};
};

// ---- Commit observation bundle ------------------------------------------------------------------------
template <>
struct Fields<pty::CommitObservationBundleRequest> {
  using T = pty::CommitObservationBundleRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::CommitObservationBundle";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("sessionId", &T::session_id), field("request", &T::request),
                 field("progress", &T::progress), field("persistence", &T::persistence)};
};

// ---- Bodies of the envelope ---------------------------------------------------------------------------
template <>
struct Fields<pty::CreateSessionRequest> {
  using T = pty::CreateSessionRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::CreateSession";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("sessionId", &T::session_id),
                                          field("projectHash", &T::project_hash),
                                          field("cols", &T::cols),
                                          field("rows", &T::rows),
                                          field("pixelWidth", &T::pixel_width),
                                          field("pixelHeight", &T::pixel_height),
                                          field("shell", &T::shell),
                                          field("cwd", &T::cwd),
                                          defaulted_field("autoAnswer", &T::auto_answer),
                                          field("traceCapture", &T::trace_capture),
                                          field("initialTraceObserver", &T::initial_trace_observer),
                                          field("ptyLogShadow", &T::pty_log_shadow)};
};

template <>
struct Fields<pty::ObserveTraceRequest> {
  using T = pty::ObserveTraceRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::ObserveTrace";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("sessionId", &T::session_id), field("fromEventSequence", &T::from_event_sequence)};
};

template <>
struct Fields<pty::RemoveSessionRequest> {
  using T = pty::RemoveSessionRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::RemoveSession";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("sessionId", &T::session_id)};
};

template <>
struct Fields<pty::WriterStateRequest> {
  using T = pty::WriterStateRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::WriterState";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("sessionId", &T::session_id)};
};

template <>
struct Fields<pty::ResizeSessionRequest> {
  using T = pty::ResizeSessionRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::ResizeSession";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("sessionId", &T::session_id), field("cols", &T::cols), field("rows", &T::rows),
                 field("pixelWidth", &T::pixel_width), field("pixelHeight", &T::pixel_height)};
};

template <>
struct Fields<pty::AcquireWriterRequest> {
  using T = pty::AcquireWriterRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::AcquireWriter";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("sessionId", &T::session_id), field("ownerId", &T::owner_id),
                 field("expectedEpoch", &T::expected_epoch), field("leaseMs", &T::lease_ms)};
};

template <>
struct Fields<pty::AdoptWriterAuthorityRequest> {
  using T = pty::AdoptWriterAuthorityRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::AdoptWriterAuthority";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("sessionId", &T::session_id), field("ownerId", &T::owner_id),
                 field("expectedLocalEpoch", &T::expected_local_epoch),
                 field("authorityEpoch", &T::authority_epoch), field("leaseMs", &T::lease_ms)};
};

template <>
struct Fields<pty::RenewWriterRequest> {
  using T = pty::RenewWriterRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::RenewWriter";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("sessionId", &T::session_id), field("ownerId", &T::owner_id),
                 field("leaseEpoch", &T::lease_epoch), field("leaseMs", &T::lease_ms)};
};

template <>
struct Fields<pty::ReleaseWriterRequest> {
  using T = pty::ReleaseWriterRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::ReleaseWriter";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("sessionId", &T::session_id), field("ownerId", &T::owner_id),
                                          field("leaseEpoch", &T::lease_epoch)};
};

template <>
struct Fields<pty::TransferWriterRequest> {
  using T = pty::TransferWriterRequest;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::TransferWriter";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("sessionId", &T::session_id), field("ownerId", &T::owner_id),
                 field("leaseEpoch", &T::lease_epoch), field("nextOwnerId", &T::next_owner_id),
                 field("leaseMs", &T::lease_ms)};
};

// ---- Writer prelude ---------------------------------------------------------------------------------------
template <>
struct Fields<pty::WriterPrelude> {
  using T = pty::WriterPrelude;
  static constexpr std::string_view expecting = "struct WriterPrelude";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("kind", &T::kind), field("ownerId", &T::owner_id),
                                          field("leaseEpoch", &T::lease_epoch)};
};

}  // namespace vorlane::json

#endif  // PTY_PROTOCOL_CODECS_H_
