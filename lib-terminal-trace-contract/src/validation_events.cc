// Checks of events, process exits, gaps, gap ledgers and seals.
#include <map>
#include <set>

#include "terminal_trace_contract/range_rules.h"
#include "terminal_trace_contract/text_rules.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using E = TraceContractError;
using Body = TerminalEventBody;

std::unexpected<TraceContractError> fail(TraceContractError error) {
  return std::unexpected(std::move(error));
}

bool is_exact_authenticated_known(const PrincipalEvidence& e) {
  return e.confidence == EvidenceConfidence::exact &&
         e.authentication != PrincipalAuthentication::unauthenticated &&
         e.authentication != PrincipalAuthentication::unknown &&
         !std::holds_alternative<PrincipalRef::Unknown>(e.principal.value);
}

// Whether the exit's fields fit its disposition (exit code and signal are already known exclusive).
bool exit_fits_disposition(const ProcessExit& x) {
  const bool has_code = x.exit_code.has_value();
  const bool has_action = x.termination_action_ref.has_value();
  switch (x.disposition) {
    case ExitDisposition::natural:
      return has_code && !has_action && x.core_dumped != true;
    case ExitDisposition::signaled:
      return !has_code && x.signal.has_value() && !has_action;
    case ExitDisposition::forced:
      return has_action && (has_code || x.signal.has_value() || x.platform_status.has_value());
    case ExitDisposition::lost:
    case ExitDisposition::unknown:
      return !has_code && !x.signal && !has_action && !x.core_dumped &&
             x.observed_by == ExitObservedBy::inferred;
  }
  return false;
}

std::string_view disposition_code(ExitDisposition d) {
  switch (d) {
    case ExitDisposition::natural:
      return "natural-exit-requires-only-an-exit-code";
    case ExitDisposition::signaled:
      return "signaled-exit-requires-only-a-signal-result";
    case ExitDisposition::forced:
      return "forced-exit-requires-action-and-platform-result";
    case ExitDisposition::lost:
    case ExitDisposition::unknown:
      break;
  }
  return "lost-or-unknown-exit-cannot-claim-exact-result";
}

bool semantics_fit_adapter(StreamSemantics s, AdapterKind adapter) {
  switch (adapter) {
    case AdapterKind::posix_pty:
      return s == StreamSemantics::posix_pty_bytes;
    case AdapterKind::con_pty:
      return s == StreamSemantics::conpty_utf8_vt_presentation;
    case AdapterKind::emulator:
      return s == StreamSemantics::rendered_snapshot;
    case AdapterKind::remote:
      return true;
  }
  return false;
}

ContractResult validate_lifecycle(const Body::Lifecycle& body) {
  constexpr std::string_view kPath = "event.lifecycle.process_exit";
  const bool terminal_phase = body.phase == LifecyclePhase::exited || body.phase == LifecyclePhase::lost;
  if (!terminal_phase) {
    if (body.process_exit) return fail(E::Inconsistent{kPath, "non-terminal-phase-cannot-carry-exit-result"});
    return {};
  }
  const bool lost_exit = body.process_exit && body.process_exit->disposition == ExitDisposition::lost;
  const bool fits = body.process_exit && (body.phase == LifecyclePhase::lost) == lost_exit;
  if (!fits) return fail(E::Inconsistent{kPath, "terminal-phase-requires-matching-exit-result"});
  return validate_process_exit(*body.process_exit);
}

ContractResult validate_output_chunk(const Body::OutputChunk& body, const TraceManifest& manifest,
                                     std::uint64_t occurred_at_ms) {
  constexpr std::string_view kPath = "event.output.stream_semantics";
  const AdapterKind adapter = manifest.terminal.host.adapter_kind;
  if (!semantics_fit_adapter(body.stream_semantics, adapter)) {
    return fail(E::Inconsistent{kPath, "stream-semantics-do-not-match-adapter-kind"});
  }
  if ((adapter == AdapterKind::emulator || adapter == AdapterKind::remote) &&
      body.stream_semantics == StreamSemantics::rendered_snapshot &&
      manifest.capabilities.rendered == RenderedCapability::none) {
    return fail(E::Inconsistent{kPath, "rendered-snapshot-requires-rendered-capability"});
  }
  return validate_payload_descriptor(body.payload, manifest, occurred_at_ms, nullptr);
}

ContractResult validate_body(const TerminalEvent& event, const TraceManifest& manifest) {
  const Body& body = event.body;
  if (const auto* b = std::get_if<Body::Lifecycle>(&body.value)) return validate_lifecycle(*b);
  if (const auto* b = std::get_if<Body::OutputChunk>(&body.value)) {
    return validate_output_chunk(*b, manifest, event.occurred_at_ms);
  }
  if (const auto* b = std::get_if<Body::InputAction>(&body.value)) {
    return check_contract_ref("event.action_id", b->action_id, "action://");
  }
  if (const auto* b = std::get_if<Body::HostControlInput>(&body.value)) {
    return check_contract_ref("event.control_ref", b->control_ref, "adapter-control://");
  }
  if (const auto* b = std::get_if<Body::Resize>(&body.value)) {
    if (b->requested_cols == 0 || b->requested_rows == 0) return fail(E::Zero{"event.resize.requested"});
    if (const auto* failed = std::get_if<ResizeResult::Failed>(&b->result.value)) {
      return require_text_field("event.resize.failure_code", failed->code, kCodeByteLimit);
    }
    if (const auto* applied = std::get_if<ResizeResult::Applied>(&b->result.value)) {
      if (applied->cols == 0 || applied->rows == 0) return fail(E::Zero{"event.resize.applied"});
    }
    return {};
  }
  if (const auto* b = std::get_if<Body::Process>(&body.value)) {
    if (b->pid == 0) return fail(E::Zero{"event.pid"});
    return check_contract_ref("executable_ref", b->executable_ref, "executable://");
  }
  if (const auto* b = std::get_if<Body::Checkpoint>(&body.value)) {
    return check_contract_ref("checkpoint_ref", b->checkpoint_ref, "checkpoint://");
  }
  if (const auto* b = std::get_if<Body::Gap>(&body.value))
    return validate_trace_gap_against(b->gap, manifest);
  if (std::holds_alternative<Body::Eof>(body.value)) return {};
  if (const auto* b = std::get_if<Body::Error>(&body.value)) {
    return require_text_field("event.error.code", b->code, kCodeByteLimit);
  }
  if (const auto* b = std::get_if<Body::Attached>(&body.value)) {
    return check_contract_ref("relation_id", b->relation_id, "relation://");
  }
  if (const auto* b = std::get_if<Body::Detached>(&body.value)) {
    return check_contract_ref("relation_id", b->relation_id, "relation://");
  }
  return check_contract_ref("tombstone_ref", std::get<Body::RetentionTombstone>(body.value).tombstone_ref,
                            "tombstone://");
}

}  // namespace

ContractResult validate_process_exit(const ProcessExit& x) {
  if (x.signal) {
    if (auto r = require_text_field("process_exit.signal", *x.signal, kCodeByteLimit); !r) return r;
  }
  if (x.platform_status) {
    if (auto r = require_text_field("process_exit.platform_status", *x.platform_status, kCodeByteLimit); !r) {
      return r;
    }
  }
  if (x.termination_action_ref) {
    if (auto r =
            check_contract_ref("process_exit.termination_action_ref", *x.termination_action_ref, "action://");
        !r) {
      return r;
    }
  }
  if (x.exit_code && x.signal) {
    return fail(E::Inconsistent{"process_exit", "exit-code-and-signal-are-mutually-exclusive"});
  }
  if (!exit_fits_disposition(x))
    return fail(E::Inconsistent{"process_exit", disposition_code(x.disposition)});
  return {};
}

ContractResult validate_terminal_event(const TerminalEvent& event, const TraceManifest& manifest) {
  if (event.schema_version != kTraceSchemaVersion)
    return fail(E::UnsupportedSchemaVersion{event.schema_version});
  if (auto r = validate_trace_manifest(manifest); !r) return r;
  return validate_terminal_event_against(event, manifest);
}

ContractResult validate_terminal_event_against(const TerminalEvent& event, const TraceManifest& manifest) {
  if (event.schema_version != kTraceSchemaVersion)
    return fail(E::UnsupportedSchemaVersion{event.schema_version});
  if (auto r = check_contract_ref("event_id", event.event_id, "event://"); !r) return r;
  if (event.trace_id != manifest.trace_id)
    return fail(E::Inconsistent{"event.trace_id", "manifest-trace-mismatch"});
  if (auto r = check_sequence_within("event.sequence", event.sequence, manifest.history_horizon); !r)
    return r;
  if (event.occurred_at_ms == 0) return fail(E::Zero{"event.occurred_at_ms"});
  return validate_body(event, manifest);
}

ContractResult validate_trace_gap(const TraceGap& gap, const TraceManifest& manifest) {
  if (auto r = validate_trace_manifest(manifest); !r) return r;
  return validate_trace_gap_against(gap, manifest);
}

ContractResult validate_trace_gap_against(const TraceGap& gap, const TraceManifest& manifest) {
  if (auto r = check_contract_ref("gap_id", gap.gap_id, "gap://"); !r) return r;
  if (gap.trace_id != manifest.trace_id)
    return fail(E::Inconsistent{"gap.trace_id", "manifest-trace-mismatch"});
  if (auto r = check_proper_range("gap.range", gap.range); !r) return r;
  if (auto r = check_range_within("gap.range", gap.range, manifest.history_horizon); !r) return r;
  if (auto r = require_text_field("gap.reason_code", gap.reason_code, kCodeByteLimit); !r) return r;
  if (gap.dropped_event_count == 0) return fail(E::Zero{"gap.dropped_event_count"});
  if (gap.recovered_by_checkpoint) {
    return check_contract_ref("gap.recovered_by_checkpoint", *gap.recovered_by_checkpoint, "checkpoint://");
  }
  return {};
}

ContractResult validate_gap_ledger(const GapLedger& ledger, const TraceManifest& manifest) {
  if (ledger.schema_version != kTraceSchemaVersion) {
    return fail(E::UnsupportedSchemaVersion{ledger.schema_version});
  }
  if (auto r = validate_trace_manifest(manifest); !r) return r;
  if (auto r = check_contract_ref("gap_ledger.ledger_ref", ledger.ledger_ref, "gap-ledger://"); !r) return r;
  if (ledger.trace_id != manifest.trace_id) {
    return fail(E::Inconsistent{"gap_ledger.trace_id", "manifest-trace-mismatch"});
  }
  if (auto r = check_horizon_shape(ledger.coverage); !r) return r;
  if (auto r = check_range_within("gap_ledger.coverage", ledger.coverage, manifest.history_horizon); !r)
    return r;
  if (auto r = validate_principal_evidence(ledger.produced_by); !r) return r;
  if (ledger.completeness == LedgerCompleteness::authoritative &&
      !is_exact_authenticated_known(ledger.produced_by)) {
    return fail(E::Inconsistent{"gap_ledger.produced_by",
                                "authoritative-ledger-requires-exact-authenticated-producer"});
  }
  if (ledger.gaps.size() > kListItemLimit) return fail(E::TooManyItems{"gap_ledger.gaps", kListItemLimit});
  std::set<std::string_view> ids;
  // Earlier gaps by start; they are proper and pairwise disjoint, so only the neighbours can overlap.
  std::map<std::uint64_t, std::uint64_t> earlier;
  for (const TraceGap& gap : ledger.gaps) {
    if (auto r = validate_trace_gap_against(gap, manifest); !r) return r;
    if (auto r = check_range_within("gap_ledger.gap", gap.range, ledger.coverage); !r) return r;
    if (!ids.insert(gap.gap_id).second) return fail(E::Duplicate{"gap_ledger.gap_ids"});
    auto next = earlier.lower_bound(gap.range.start_inclusive);
    const bool overlaps_next = next != earlier.end() && next->first < gap.range.end_exclusive;
    const bool overlaps_prev = next != earlier.begin() && std::prev(next)->second > gap.range.start_inclusive;
    if (overlaps_next || overlaps_prev)
      return fail(E::Inconsistent{"gap_ledger.gaps", "overlapping-gap-ranges"});
    earlier.emplace(gap.range.start_inclusive, gap.range.end_exclusive);
  }
  return {};
}

ContractResult validate_trace_seal(const TraceSeal& seal, const TraceManifest& manifest,
                                   const GapLedger& ledger) {
  if (seal.schema_version != kTraceSchemaVersion)
    return fail(E::UnsupportedSchemaVersion{seal.schema_version});
  if (auto r = validate_trace_manifest(manifest); !r) return r;
  if (auto r = validate_gap_ledger(ledger, manifest); !r) return r;
  if (auto r = check_contract_ref("seal_ref", seal.seal_ref, "seal://"); !r) return r;
  if (seal.trace_id != manifest.trace_id)
    return fail(E::Inconsistent{"seal.trace_id", "manifest-trace-mismatch"});
  if (seal.sealed_at_ms < manifest.attached_at_ms) {
    return fail(E::Inconsistent{"seal.sealed_at_ms", "precedes-manifest-attachment"});
  }
  if (auto r = check_horizon_shape(seal.sealed_horizon); !r) return r;
  if (seal.sealed_horizon != manifest.history_horizon) {
    return fail(E::Inconsistent{"seal.sealed_horizon", "must-equal-final-manifest-horizon"});
  }
  if (auto r = check_contract_ref("seal.gap_ledger_ref", seal.gap_ledger_ref, "gap-ledger://"); !r) return r;
  if (seal.gap_ledger_ref != ledger.ledger_ref || seal.sealed_horizon != ledger.coverage ||
      ledger.completeness != LedgerCompleteness::authoritative) {
    return fail(
        E::Inconsistent{"seal.gap_ledger_ref", "seal-requires-matching-authoritative-full-horizon-ledger"});
  }
  if (auto r =
          check_contract_ref("seal.retention_policy_ref", seal.retention_policy_ref, "retention-policy://");
      !r) {
    return r;
  }
  if (seal.retention_policy_ref != manifest.retention_policy.policy_ref) {
    return fail(E::Inconsistent{"seal.retention_policy_ref", "manifest-policy-mismatch"});
  }
  if (auto r = validate_process_exit(seal.process_exit); !r) return r;
  if (auto r = validate_principal_evidence(seal.sealed_by); !r) return r;
  if (!is_exact_authenticated_known(seal.sealed_by)) {
    return fail(E::Inconsistent{"seal.sealed_by", "seal-requires-exact-authenticated-producer"});
  }
  constexpr std::string_view kCompleteCode = "complete-seal-cannot-contain-gaps-or-recovery";
  const bool complete = seal.completeness == SealCompleteness::complete;
  if (!seal.recovery_ref) {
    if (complete && !ledger.gaps.empty()) return fail(E::Inconsistent{"seal.completeness", kCompleteCode});
    return {};
  }
  if (auto r = check_contract_ref("seal.recovery_ref", *seal.recovery_ref, "recovery://"); !r) return r;
  if (complete) return fail(E::Inconsistent{"seal.completeness", kCompleteCode});
  return {};
}

}  // namespace vorlane::trace
