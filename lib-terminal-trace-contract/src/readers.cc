#include "terminal_trace_contract/readers.h"

#include "terminal_trace_contract/json_codec.h"

namespace vorlane::trace {

json::Result<TerminalEvent> terminal_event_from_json(std::string_view text) {
  return json::from_text<TerminalEvent>(text);
}

json::Result<TraceGap> trace_gap_from_json(std::string_view text) {
  return json::from_text<TraceGap>(text);
}

template <class T>
json::Result<T> from_content(const json::Value& content) {
  return json::from_value<T>(content);
}

json::Result<PayloadDescriptor> read_payload_descriptor(const json::Value& content) {
  return from_content<PayloadDescriptor>(content);
}
json::Result<PayloadDigest> read_payload_digest(const json::Value& content) {
  return from_content<PayloadDigest>(content);
}
json::Result<SensitivityDisposition> read_sensitivity_disposition(const json::Value& content) {
  return from_content<SensitivityDisposition>(content);
}
json::Result<PayloadScope> read_payload_scope(const json::Value& content) {
  return from_content<PayloadScope>(content);
}
json::Result<PrincipalRef> read_principal_ref(const json::Value& content) {
  return from_content<PrincipalRef>(content);
}
json::Result<PayloadAuthorization> payload_authorization_from_content(const json::Value& content) {
  return from_content<PayloadAuthorization>(content);
}
json::Result<PrincipalEvidence> principal_evidence_from_content(const json::Value& content) {
  return from_content<PrincipalEvidence>(content);
}
json::Result<SessionId> session_id_from_content(const json::Value& content) {
  return from_content<SessionId>(content);
}
json::Result<EpisodeRef> episode_ref_from_content(const json::Value& content) {
  return from_content<EpisodeRef>(content);
}
json::Result<ProcessExit> process_exit_from_content(const json::Value& content) {
  return from_content<ProcessExit>(content);
}
json::Result<TraceGap> trace_gap_from_content(const json::Value& content) {
  return from_content<TraceGap>(content);
}
json::Result<ResizeResult> resize_result_from_content(const json::Value& content) {
  return from_content<ResizeResult>(content);
}
json::Result<SequenceRange> sequence_range_from_content(const json::Value& content) {
  return from_content<SequenceRange>(content);
}
json::Result<PtySessionRef> pty_session_ref_from_content(const json::Value& content) {
  return from_content<PtySessionRef>(content);
}
json::Result<TerminalControlAttribution> control_attribution_from_content(const json::Value& content) {
  return from_content<TerminalControlAttribution>(content);
}
json::Result<ObservationDelivery> observation_delivery_from_content(const json::Value& content) {
  return from_content<ObservationDelivery>(content);
}
json::Result<ObservationDiscontinuity> observation_discontinuity_from_content(const json::Value& content) {
  return from_content<ObservationDiscontinuity>(content);
}
json::Result<ObservationResolutionTarget> observation_resolution_target_from_content(
    const json::Value& content) {
  return from_content<ObservationResolutionTarget>(content);
}
json::Result<TerminalObservationFactBundleRequest> observation_bundle_request_from_content(
    const json::Value& content) {
  return from_content<TerminalObservationFactBundleRequest>(content);
}

// Everything the stored events and the control requests read back.
template json::Result<SequenceRange> from_content<SequenceRange>(const json::Value&);
template json::Result<PtySessionRef> from_content<PtySessionRef>(const json::Value&);
template json::Result<AiSessionProvider> from_content<AiSessionProvider>(const json::Value&);
template json::Result<SessionId> from_content<SessionId>(const json::Value&);
template json::Result<PrincipalRef> from_content<PrincipalRef>(const json::Value&);
template json::Result<PrincipalAuthentication> from_content<PrincipalAuthentication>(const json::Value&);
template json::Result<EvidenceConfidence> from_content<EvidenceConfidence>(const json::Value&);
template json::Result<PrincipalEvidence> from_content<PrincipalEvidence>(const json::Value&);
template json::Result<EpisodeRef> from_content<EpisodeRef>(const json::Value&);
template json::Result<DigestOmissionReason> from_content<DigestOmissionReason>(const json::Value&);
template json::Result<PayloadRepresentation> from_content<PayloadRepresentation>(const json::Value&);
template json::Result<PayloadDigest> from_content<PayloadDigest>(const json::Value&);
template json::Result<SensitivityDisposition> from_content<SensitivityDisposition>(const json::Value&);
template json::Result<PayloadScope> from_content<PayloadScope>(const json::Value&);
template json::Result<PayloadAuthorization> from_content<PayloadAuthorization>(const json::Value&);
template json::Result<PayloadDescriptor> from_content<PayloadDescriptor>(const json::Value&);
template json::Result<TraceGap> from_content<TraceGap>(const json::Value&);
template json::Result<LifecyclePhase> from_content<LifecyclePhase>(const json::Value&);
template json::Result<ExitDisposition> from_content<ExitDisposition>(const json::Value&);
template json::Result<ExitObservedBy> from_content<ExitObservedBy>(const json::Value&);
template json::Result<StreamSemantics> from_content<StreamSemantics>(const json::Value&);
template json::Result<ProcessExit> from_content<ProcessExit>(const json::Value&);
template json::Result<ResizeResult> from_content<ResizeResult>(const json::Value&);
template json::Result<TerminalControlAttribution> from_content<TerminalControlAttribution>(
    const json::Value&);
template json::Result<ObservationRepresentation> from_content<ObservationRepresentation>(const json::Value&);
template json::Result<ObservationCompleteness> from_content<ObservationCompleteness>(const json::Value&);
template json::Result<ObservationDelivery> from_content<ObservationDelivery>(const json::Value&);
template json::Result<ObservationDiscontinuity> from_content<ObservationDiscontinuity>(const json::Value&);
template json::Result<ObservationResolutionTarget> from_content<ObservationResolutionTarget>(
    const json::Value&);
template json::Result<TerminalObservationFactBundleRequest>
from_content<TerminalObservationFactBundleRequest>(const json::Value&);

}  // namespace vorlane::trace
