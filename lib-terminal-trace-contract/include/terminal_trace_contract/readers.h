// Readers of the trace contract's records.
//
// Reading is strict about form and silent about meaning: a reader accepts exactly the shapes a record's
// declaration allows and refuses everything else with the JSON module's message; it checks no scheme,
// length, schema version or rule between fields (the validation rules do). A record is read from an
// object (keys in any order; unknown and repeated keys refused, except that `SessionId` and unit variants
// pass over unknown keys) or from an array of its fields in declaration order. A left-out or null
// optional field is absent. Integers are range-checked for their width. A data enum's tag may stand
// anywhere in its object; read from buffered content it may also be given as the variant's index.
//
// The two text readers take one stored JSON text and give positioned errors, displayed as
// "{message} at line {line} column {column}"; errors found inside an event body are positioned just
// after the body. The content readers take one node of buffered content (a json::Value) and give
// unpositioned errors; the control protocol reads the same records with them.
#ifndef TERMINAL_TRACE_CONTRACT_READERS_H_
#define TERMINAL_TRACE_CONTRACT_READERS_H_

#include <string_view>

#include "terminal_trace_contract/records.h"
#include "vorlane/json/error.h"
#include "vorlane/json/value.h"

namespace vorlane::trace {

// The failure of every reader: a message, and a line and a column when it was read from text.
using JsonReadError = json::Error;

// A stored event, body included, and a stored gap.
json::Result<TerminalEvent> terminal_event_from_json(std::string_view text);
json::Result<TraceGap> trace_gap_from_json(std::string_view text);

// Generic content reader, available for every record, data enum and value enum that is read back.
template <class T>
json::Result<T> from_content(const json::Value& content);

// Payload and principal records.
json::Result<PayloadDescriptor> read_payload_descriptor(const json::Value& content);
json::Result<PayloadDigest> read_payload_digest(const json::Value& content);
json::Result<SensitivityDisposition> read_sensitivity_disposition(const json::Value& content);
json::Result<PayloadScope> read_payload_scope(const json::Value& content);
json::Result<PrincipalRef> read_principal_ref(const json::Value& content);
json::Result<PayloadAuthorization> payload_authorization_from_content(const json::Value& content);
json::Result<PrincipalEvidence> principal_evidence_from_content(const json::Value& content);
json::Result<SessionId> session_id_from_content(const json::Value& content);
json::Result<EpisodeRef> episode_ref_from_content(const json::Value& content);
// Event records.
json::Result<ProcessExit> process_exit_from_content(const json::Value& content);
json::Result<TraceGap> trace_gap_from_content(const json::Value& content);
json::Result<ResizeResult> resize_result_from_content(const json::Value& content);
json::Result<SequenceRange> sequence_range_from_content(const json::Value& content);
// Records carried by control requests.
json::Result<PtySessionRef> pty_session_ref_from_content(const json::Value& content);
json::Result<TerminalControlAttribution> control_attribution_from_content(const json::Value& content);
json::Result<ObservationDelivery> observation_delivery_from_content(const json::Value& content);
json::Result<ObservationDiscontinuity> observation_discontinuity_from_content(const json::Value& content);
json::Result<ObservationResolutionTarget> observation_resolution_target_from_content(
    const json::Value& content);
json::Result<TerminalObservationFactBundleRequest> observation_bundle_request_from_content(
    const json::Value& content);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_READERS_H_
