// Writers of the trace contract's records: the compact JSON text and the value tree.
//
// The text form (what the trace store keeps, hashes and compares byte for byte): one compact object per
// record, no white space, members in declaration order, absent optional members left out (never null),
// the lists that a record marks left out when empty, data enums with their tag member first, value enums
// as their name, unsigned integers as plain decimal digits, texts with only '"', '\' and the bytes below
// 0x20 escaped ("\b \t \n \f \r", else "\u00xx" in lower-case hex). Equal records give equal bytes.
//
// The value tree holds the same members and values, with every object's members sorted by name.
//
// Texts must be valid UTF-8: a record holding any other text is refused with an error, so that every
// text written can be read back. Nothing else is checked here (that is the validation rules' job).
// The append forms leave `out` unchanged on an error.
#ifndef TERMINAL_TRACE_CONTRACT_WRITERS_H_
#define TERMINAL_TRACE_CONTRACT_WRITERS_H_

#include <string>

#include "terminal_trace_contract/records.h"
#include "vorlane/json/error.h"
#include "vorlane/json/value.h"

namespace vorlane::trace {

// The message of a writer's error.
inline constexpr char kInvalidUtf8Message[] = "text is not valid UTF-8";

// Generic forms, available for every record, data enum and value enum of records.h.
template <class T>
json::Result<std::string> to_json(const T& record);
template <class T>
json::Status append_json(const T& record, std::string& out);
template <class T>
json::Result<json::Value> to_value(const T& record);

// Named writers: `<name>_to_json` gives a new text or appends to `out`; `<name>_to_value` gives the tree.

// Identity records.
inline json::Result<std::string> sequence_range_to_json(const SequenceRange& r) {
  return to_json(r);
}
inline json::Status sequence_range_to_json(const SequenceRange& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> sequence_range_to_value(const SequenceRange& r) {
  return to_value(r);
}
inline json::Result<std::string> pty_session_ref_to_json(const PtySessionRef& r) {
  return to_json(r);
}
inline json::Status pty_session_ref_to_json(const PtySessionRef& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> pty_session_ref_to_value(const PtySessionRef& r) {
  return to_value(r);
}
inline json::Result<std::string> session_id_to_json(const SessionId& r) {
  return to_json(r);
}
inline json::Status session_id_to_json(const SessionId& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> session_id_to_value(const SessionId& r) {
  return to_value(r);
}
inline json::Result<std::string> ai_session_provider_to_json(const AiSessionProvider& r) {
  return to_json(r);
}
inline json::Status ai_session_provider_to_json(const AiSessionProvider& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> ai_session_provider_to_value(const AiSessionProvider& r) {
  return to_value(r);
}
inline json::Result<std::string> terminal_ref_to_json(const TerminalRef& r) {
  return to_json(r);
}
inline json::Status terminal_ref_to_json(const TerminalRef& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> terminal_ref_to_value(const TerminalRef& r) {
  return to_value(r);
}
inline json::Result<std::string> terminal_host_to_json(const TerminalHost& r) {
  return to_json(r);
}
inline json::Status terminal_host_to_json(const TerminalHost& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> terminal_host_to_value(const TerminalHost& r) {
  return to_value(r);
}
inline json::Result<std::string> host_kind_to_json(const HostKind& r) {
  return to_json(r);
}
inline json::Status host_kind_to_json(const HostKind& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> host_kind_to_value(const HostKind& r) {
  return to_value(r);
}
inline json::Result<std::string> adapter_kind_to_json(const AdapterKind& r) {
  return to_json(r);
}
inline json::Status adapter_kind_to_json(const AdapterKind& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> adapter_kind_to_value(const AdapterKind& r) {
  return to_value(r);
}
inline json::Result<std::string> principal_ref_to_json(const PrincipalRef& r) {
  return to_json(r);
}
inline json::Status principal_ref_to_json(const PrincipalRef& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> principal_ref_to_value(const PrincipalRef& r) {
  return to_value(r);
}
inline json::Result<std::string> principal_evidence_to_json(const PrincipalEvidence& r) {
  return to_json(r);
}
inline json::Status principal_evidence_to_json(const PrincipalEvidence& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> principal_evidence_to_value(const PrincipalEvidence& r) {
  return to_value(r);
}
inline json::Result<std::string> principal_authentication_to_json(const PrincipalAuthentication& r) {
  return to_json(r);
}
inline json::Status principal_authentication_to_json(const PrincipalAuthentication& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> principal_authentication_to_value(const PrincipalAuthentication& r) {
  return to_value(r);
}
inline json::Result<std::string> evidence_confidence_to_json(const EvidenceConfidence& r) {
  return to_json(r);
}
inline json::Status evidence_confidence_to_json(const EvidenceConfidence& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> evidence_confidence_to_value(const EvidenceConfidence& r) {
  return to_value(r);
}
inline json::Result<std::string> project_resolution_to_json(const ProjectResolution& r) {
  return to_json(r);
}
inline json::Status project_resolution_to_json(const ProjectResolution& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> project_resolution_to_value(const ProjectResolution& r) {
  return to_value(r);
}
inline json::Result<std::string> episode_ref_to_json(const EpisodeRef& r) {
  return to_json(r);
}
inline json::Status episode_ref_to_json(const EpisodeRef& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> episode_ref_to_value(const EpisodeRef& r) {
  return to_value(r);
}

// Manifest, capture and retention.
inline json::Result<std::string> trace_manifest_to_json(const TraceManifest& r) {
  return to_json(r);
}
inline json::Status trace_manifest_to_json(const TraceManifest& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> trace_manifest_to_value(const TraceManifest& r) {
  return to_value(r);
}
inline json::Result<std::string> capture_class_to_json(const CaptureClass& r) {
  return to_json(r);
}
inline json::Status capture_class_to_json(const CaptureClass& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> capture_class_to_value(const CaptureClass& r) {
  return to_value(r);
}
inline json::Result<std::string> capture_capabilities_to_json(const CaptureCapabilities& r) {
  return to_json(r);
}
inline json::Status capture_capabilities_to_json(const CaptureCapabilities& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> capture_capabilities_to_value(const CaptureCapabilities& r) {
  return to_value(r);
}
inline json::Result<std::string> capture_policy_to_json(const CapturePolicy& r) {
  return to_json(r);
}
inline json::Status capture_policy_to_json(const CapturePolicy& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> capture_policy_to_value(const CapturePolicy& r) {
  return to_value(r);
}
inline json::Result<std::string> retention_policy_to_json(const RetentionPolicy& r) {
  return to_json(r);
}
inline json::Status retention_policy_to_json(const RetentionPolicy& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> retention_policy_to_value(const RetentionPolicy& r) {
  return to_value(r);
}
inline json::Result<std::string> payload_retention_to_json(const PayloadRetention& r) {
  return to_json(r);
}
inline json::Status payload_retention_to_json(const PayloadRetention& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> payload_retention_to_value(const PayloadRetention& r) {
  return to_value(r);
}

// Events, payloads, gaps and the seal.
inline json::Result<std::string> terminal_event_to_json(const TerminalEvent& r) {
  return to_json(r);
}
inline json::Status terminal_event_to_json(const TerminalEvent& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> terminal_event_to_value(const TerminalEvent& r) {
  return to_value(r);
}
inline json::Result<std::string> payload_descriptor_to_json(const PayloadDescriptor& r) {
  return to_json(r);
}
inline json::Status payload_descriptor_to_json(const PayloadDescriptor& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> payload_descriptor_to_value(const PayloadDescriptor& r) {
  return to_value(r);
}
inline json::Result<std::string> trace_gap_to_json(const TraceGap& r) {
  return to_json(r);
}
inline json::Status trace_gap_to_json(const TraceGap& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> trace_gap_to_value(const TraceGap& r) {
  return to_value(r);
}
inline json::Result<std::string> gap_ledger_to_json(const GapLedger& r) {
  return to_json(r);
}
inline json::Status gap_ledger_to_json(const GapLedger& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> gap_ledger_to_value(const GapLedger& r) {
  return to_value(r);
}
inline json::Result<std::string> trace_seal_to_json(const TraceSeal& r) {
  return to_json(r);
}
inline json::Status trace_seal_to_json(const TraceSeal& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> trace_seal_to_value(const TraceSeal& r) {
  return to_value(r);
}

// Control actions, observations, episodes and relations.
inline json::Result<std::string> terminal_control_action_to_json(const TerminalControlAction& r) {
  return to_json(r);
}
inline json::Status terminal_control_action_to_json(const TerminalControlAction& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> terminal_control_action_to_value(const TerminalControlAction& r) {
  return to_value(r);
}
inline json::Result<std::string> terminal_observation_to_json(const TerminalObservation& r) {
  return to_json(r);
}
inline json::Status terminal_observation_to_json(const TerminalObservation& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> terminal_observation_to_value(const TerminalObservation& r) {
  return to_value(r);
}
inline json::Result<std::string> terminal_episode_to_json(const TerminalEpisode& r) {
  return to_json(r);
}
inline json::Status terminal_episode_to_json(const TerminalEpisode& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> terminal_episode_to_value(const TerminalEpisode& r) {
  return to_value(r);
}
inline json::Result<std::string> terminal_relation_to_json(const TerminalRelation& r) {
  return to_json(r);
}
inline json::Status terminal_relation_to_json(const TerminalRelation& r, std::string& out) {
  return append_json(r, out);
}
inline json::Result<json::Value> terminal_relation_to_value(const TerminalRelation& r) {
  return to_value(r);
}

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_WRITERS_H_
