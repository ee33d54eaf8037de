// Valid sample records for the check tests: each case starts from one and breaks a single thing.
#ifndef TERMINAL_TRACE_CONTRACT_TESTS_VALIDATION_FIXTURES_H_
#define TERMINAL_TRACE_CONTRACT_TESTS_VALIDATION_FIXTURES_H_

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "terminal_trace_contract/errors.h"
#include "terminal_trace_contract/records.h"

namespace vorlane::trace::testing {

// "ok" or the error's message, so tables compare texts.
template <class T>
std::string outcome(const std::expected<T, TraceContractError>& r) {
  return r ? "ok" : r.error().message();
}

inline PrincipalEvidence exact_human(std::string evidence_ref = "evidence://alice") {
  return PrincipalEvidence{PrincipalRef{PrincipalRef::Human{"human://alice"}}, std::move(evidence_ref),
                           PrincipalAuthentication::local_capability, EvidenceConfidence::exact};
}

inline PrincipalEvidence high_agent() {
  return PrincipalEvidence{
      PrincipalRef{PrincipalRef::AiSession{SessionId{AiSessionProvider::codex, "0123456789ab", "01234567"}}},
      "evidence://agent", PrincipalAuthentication::provider_receipt, EvidenceConfidence::high};
}

inline TerminalRef daemon_terminal() {
  TerminalRef t;
  t.machine_ref = "machine://m1";
  t.host.kind = HostKind::daemon_session;
  t.host.host_instance_ref = "host://pty-daemon/s-1";
  t.host.host_boot_ref = "boot://pty-daemon/b-1";
  t.host.generation = 3;
  t.host.adapter_kind = AdapterKind::con_pty;
  t.host.adapter_ref = "adapter://conpty";
  t.host.native_surface_ref = "terminal://s-1";
  t.host.daemon_session = PtySessionRef{"s-1", "b-1", 3};
  return t;
}

inline CaptureCapabilities strongest_capabilities() {
  CaptureCapabilities c;
  c.input = InputCapability::all_owned;
  c.output = OutputCapability::from_child_start;
  c.rendered = RenderedCapability::owned_vte;
  c.boundary = BoundaryCapability::authenticated;
  c.cwd = ChangeCapability::evented;
  c.exit = ExitCapability::process_owned;
  c.resize = ChangeCapability::evented;
  c.lifecycle = LifecycleCapability::owned;
  c.checkpoint = CheckpointCapability::complete;
  c.prior_history = PriorHistoryCapability::from_child_start;
  c.actor = ActorCapability::all_owned_inputs;
  return c;
}

// Trace "trace://t", horizon [0, 100), payload retention and scoped replay allowed.
inline TraceManifest sample_manifest() {
  TraceManifest m;
  m.trace_id = "trace://t";
  m.terminal = daemon_terminal();
  m.recorded_by = exact_human();
  m.capture_class = CaptureClass::prospective_stream;
  m.capabilities.output = OutputCapability::prospective;
  m.retention_policy =
      RetentionPolicy{"retention-policy://p", 3600, PayloadRetention{PayloadRetention::ForSeconds{600}},
                      TombstonePolicy::metadata_and_hash, ReplayPolicy::scoped_grant};
  m.sequence_domain = "pty-output";
  m.clock_domain = "wall";
  m.attached_at_ms = 1000;
  m.history_horizon = SequenceRange{0, 100};
  return m;
}

inline TraceGap sample_gap(std::string id, std::uint64_t start, std::uint64_t end) {
  return TraceGap{std::move(id), "trace://t", SequenceRange{start, end}, "data_lane_busy", end - start,
                  std::nullopt,  std::nullopt};
}

// Authoritative, covering the whole horizon, without gaps.
inline GapLedger sample_ledger() {
  GapLedger l;
  l.ledger_ref = "gap-ledger://t";
  l.trace_id = "trace://t";
  l.coverage = SequenceRange{0, 100};
  l.completeness = LedgerCompleteness::authoritative;
  l.produced_by = exact_human("evidence://producer");
  return l;
}

inline PayloadDigest omitted_digest() {
  return PayloadDigest{PayloadDigest::Omitted{DigestOmissionReason::metadata_only_policy}};
}

inline PayloadDescriptor metadata_payload(std::uint64_t byte_len = 10) {
  return PayloadDescriptor{PayloadDescriptor::Metadata{
      omitted_digest(), byte_len, SensitivityDisposition{SensitivityDisposition::Unknown{}}}};
}

inline std::string hex64(char c = 'a') {
  return std::string(64, c);
}

// Retained exact copy under an action grant active over [1000, 5000).
inline PayloadDescriptor::Retained retained_exact(std::string action_id = "action://a1") {
  PayloadDescriptor::Retained r;
  r.payload_ref = "payload://p1";
  r.digest = PayloadDigest{PayloadDigest::ContentSha256{hex64(), exact_human("evidence://discloser")}};
  r.byte_len = 10;
  r.representation = PayloadRepresentation::exact;
  r.sensitivity = SensitivityDisposition{SensitivityDisposition::NotDetected{}};
  r.authorization =
      PayloadAuthorization{"grant://g1", PayloadScope{PayloadScope::Action{"trace://t", action_id}},
                           exact_human("evidence://granter"), 1000, 5000};
  return r;
}

inline TerminalEvent sample_event(TerminalEventBody body) {
  return TerminalEvent{2, "event://t/10", "trace://t", 10, 2000, std::move(body)};
}

// An applied keystroke action at sequence 10 with 10 bytes of metadata-only input.
inline TerminalControlAction sample_action() {
  TerminalControlAction a;
  a.action_id = "action://a1";
  a.trace_id = "trace://t";
  a.sequence = 10;
  a.occurred_at_ms = 2000;
  a.target = daemon_terminal();
  a.requested_by = high_agent();
  a.executed_by = exact_human("evidence://executor");
  a.action = ControlActionKind{ControlActionKind::Keystrokes{}};
  a.input = metadata_payload(10);
  a.application = ActionApplication{SequenceRange{10, 11}, SequenceRange{10, 11}, 10, 10};
  a.writer_authority_ref = "writer-authority://w1";
  a.outcome = ActionOutcome::applied;
  return a;
}

inline ProcessExit natural_exit(std::uint32_t code = 0) {
  ProcessExit x;
  x.disposition = ExitDisposition::natural;
  x.exit_code = code;
  x.observed_by = ExitObservedBy::process_owned;
  return x;
}

// A complete seal over sample_manifest() and sample_ledger().
inline TraceSeal sample_seal() {
  TraceSeal s;
  s.seal_ref = "seal://t";
  s.trace_id = "trace://t";
  s.sealed_at_ms = 9000;
  s.sealed_horizon = SequenceRange{0, 100};
  s.gap_ledger_ref = "gap-ledger://t";
  s.retention_policy_ref = "retention-policy://p";
  s.completeness = SealCompleteness::complete;
  s.process_exit = natural_exit();
  s.sealed_by = exact_human("evidence://sealer");
  return s;
}

inline EpisodeRef sample_episode_ref() {
  return EpisodeRef{"episode://e1", "trace://t", SequenceRange{10, 20}};
}

inline TerminalObservation sample_observation() {
  TerminalObservation o;
  o.observation_id = "observation://o1";
  o.trace_id = "trace://t";
  o.observed_at_ms = 3000;
  o.observer = high_agent();
  o.range = SequenceRange{10, 20};
  o.representation = ObservationRepresentation::raw_output;
  o.delivery = ObservationDelivery{ObservationDelivery::Follow{}};
  o.completeness = ObservationCompleteness::partial;
  o.payload = metadata_payload();
  return o;
}

inline TerminalEpisode sample_episode() {
  TerminalEpisode e;
  e.episode = sample_episode_ref();
  e.opened_at_ms = 2500;
  e.closed_at_ms = 3000;
  e.observed_by = {high_agent()};
  e.observation_ids = {"observation://o1"};
  return e;
}

inline TerminalRelation sample_relation(TerminalRelationKind kind) {
  TerminalRelation r;
  r.relation_id = "relation://r1";
  r.trace_id = "trace://t";
  r.occurred_at_ms = 3000;
  r.terminal = daemon_terminal();
  r.subject = high_agent();
  r.relation = std::move(kind);
  return r;
}

inline TerminalObservationFactBundleRequest sample_request() {
  TerminalObservationFactBundleRequest q;
  q.delivery_request_ref = "delivery-request://d1";
  q.trace_id = "trace://t";
  q.requested_by = high_agent();
  q.event_range = SequenceRange{10, 20};
  q.representation = ObservationRepresentation::raw_output;
  q.delivery = ObservationDelivery{ObservationDelivery::Follow{}};
  q.proposed_completeness = ObservationCompleteness::exact_range;
  q.returned_byte_len = 512;
  q.opened_at_ms = 2500;
  q.observed_at_ms = 3000;
  q.observer_attachment_ref = "observer://x1";
  return q;
}

// One row of a check table: a change to the valid sample and the expected result text.
template <class Record>
struct Case {
  const char* name;
  std::function<void(Record&)> change;
  std::string expected;
};

}  // namespace vorlane::trace::testing

#endif  // TERMINAL_TRACE_CONTRACT_TESTS_VALIDATION_FIXTURES_H_
