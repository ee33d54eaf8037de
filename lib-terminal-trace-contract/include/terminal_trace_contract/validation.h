// Checks of the terminal trace records.
//
// Every check is a pure function over borrowed records: no I/O, no locks, no state. It applies its
// rules in a fixed order and returns the first violation only, so the order is part of the
// behaviour. Record checks re-check the manifest they are given before anything else (after the
// schema version, for versioned records). Field paths are bare or dotted static texts; violation
// codes are kebab-case. Principal evidence paths are bare wherever the evidence sits ("evidence_ref",
// "confidence", "principal", ...).
#ifndef TERMINAL_TRACE_CONTRACT_VALIDATION_H_
#define TERMINAL_TRACE_CONTRACT_VALIDATION_H_

#include <cstdint>
#include <expected>
#include <string_view>

#include "terminal_trace_contract/errors.h"
#include "terminal_trace_contract/records.h"

namespace vorlane::trace {

// ---- Live-session identity ----

// An exact daemon identity: the boot id (borrowed from the checked record) and the nonzero generation.
struct ExactDaemonIdentity {
  std::string_view daemon_boot_id;
  std::uint64_t session_generation = 0;
};

// The text rule with the live-session error type.
std::expected<void, LiveSessionContractError> require_live_session_text_field(std::string_view field,
                                                                              std::string_view value,
                                                                              std::size_t byte_limit);

// session_id (256 bytes), daemon_boot_id when present (256 bytes), a present zero generation, then a
// missing boot id or generation ("required_for_exact_daemon_identity").
std::expected<ExactDaemonIdentity, LiveSessionContractError> validate_exact_daemon_identity(
    const PtySessionRef& session);

// ---- Manifest, terminal, principals, attribution, retention ----

ContractResult validate_principal_ref(const PrincipalRef& principal);
ContractResult validate_principal_evidence(const PrincipalEvidence& evidence);
ContractResult validate_terminal_host(const TerminalHost& host);
ContractResult validate_terminal_ref(const TerminalRef& terminal);
ContractResult validate_control_attribution(const TerminalControlAttribution& attribution);
ContractResult validate_project_resolution(const ProjectResolution& project);
ContractResult validate_retention_policy(const RetentionPolicy& policy);
ContractResult validate_trace_manifest(const TraceManifest& manifest);
ContractResult validate_episode_ref(const EpisodeRef& episode, const TraceManifest& manifest);

// Every capability except cwd at its strongest value.
bool is_complete_capability_vector(const CaptureCapabilities& capabilities);

// Terminal equality: machine, host identity, adapter and daemon session all byte-equal.
bool same_terminal(const TerminalRef& a, const TerminalRef& b);

// ---- Payloads and control actions ----

ContractResult validate_payload_authorization(const PayloadAuthorization& authorization,
                                              const TraceManifest& manifest, std::uint64_t record_time_ms);
ContractResult validate_sensitivity_disposition(const SensitivityDisposition& disposition);
ContractResult validate_payload_digest(const PayloadDigest& digest);
// `record_scope` is the carrying record's own grant scope (control actions), or null.
ContractResult validate_payload_descriptor(const PayloadDescriptor& descriptor, const TraceManifest& manifest,
                                           std::uint64_t record_time_ms, const PayloadScope* record_scope);
ContractResult validate_control_action_kind(const ControlActionKind& kind);
ContractResult validate_action_application(const ActionApplication& application, const SequenceRange& horizon,
                                           std::uint64_t action_sequence, std::uint64_t input_byte_len,
                                           ActionOutcome outcome);
ContractResult validate_control_action(const TerminalControlAction& action, const TraceManifest& manifest);

// ---- Events, exits, gaps, ledgers and seals ----

ContractResult validate_process_exit(const ProcessExit& exit);
ContractResult validate_terminal_event(const TerminalEvent& event, const TraceManifest& manifest);
ContractResult validate_trace_gap(const TraceGap& gap, const TraceManifest& manifest);
// The same checks against a manifest the caller has already validated (once for many records): the
// manifest itself is not checked again.
ContractResult validate_terminal_event_against(const TerminalEvent& event,
                                               const TraceManifest& validated_manifest);
ContractResult validate_trace_gap_against(const TraceGap& gap, const TraceManifest& validated_manifest);
ContractResult validate_gap_ledger(const GapLedger& ledger, const TraceManifest& manifest);
ContractResult validate_trace_seal(const TraceSeal& seal, const TraceManifest& final_manifest,
                                   const GapLedger& ledger);

// ---- Observations, episodes and relations ----

ContractResult validate_observation_delivery(const ObservationDelivery& delivery);
// `seal` is the trace's final seal when there is one, else null.
ContractResult validate_terminal_observation(const TerminalObservation& observation,
                                             const TraceManifest& manifest, const GapLedger& ledger,
                                             const TraceSeal* seal);
ContractResult validate_terminal_episode(const TerminalEpisode& episode, const TraceManifest& manifest);
ContractResult validate_terminal_relation(const TerminalRelation& relation, const TraceManifest& manifest);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_VALIDATION_H_
