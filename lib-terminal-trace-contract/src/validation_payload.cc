// Checks of payload descriptors, grants, digests and control actions.
#include "terminal_trace_contract/range_rules.h"
#include "terminal_trace_contract/text_rules.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using E = TraceContractError;

std::unexpected<TraceContractError> fail(TraceContractError error) {
  return std::unexpected(std::move(error));
}

bool is_authenticated(PrincipalAuthentication a) {
  return a != PrincipalAuthentication::unauthenticated && a != PrincipalAuthentication::unknown;
}

bool is_unknown_principal(const PrincipalEvidence& e) {
  return std::holds_alternative<PrincipalRef::Unknown>(e.principal.value);
}

bool is_accepting(ActionOutcome o) {
  return o == ActionOutcome::accepted || o == ActionOutcome::applied || o == ActionOutcome::partially_applied;
}

std::uint64_t byte_len_of(const PayloadDescriptor& d) {
  return std::visit([](const auto& v) { return v.byte_len; }, d.value);
}

}  // namespace

ContractResult validate_payload_authorization(const PayloadAuthorization& a, const TraceManifest& manifest,
                                              std::uint64_t record_time_ms) {
  if (auto r = check_contract_ref("grant_ref", a.grant_ref, "grant://"); !r) return r;
  if (const auto* action = std::get_if<PayloadScope::Action>(&a.scope.value)) {
    if (action->trace_id != manifest.trace_id) {
      return fail(E::Inconsistent{"scope.trace_id", "manifest-trace-mismatch"});
    }
    if (auto r = check_contract_ref("scope.action_id", action->action_id, "action://"); !r) return r;
  } else {
    if (auto r = validate_episode_ref(std::get<PayloadScope::Episode>(a.scope.value).episode, manifest); !r) {
      return r;
    }
  }
  // The evidence rules settle an exact grantor; any other one must still be authenticated and known.
  if (auto r = validate_principal_evidence(a.granted_by); !r) return r;
  if (!is_authenticated(a.granted_by.authentication) || is_unknown_principal(a.granted_by)) {
    return fail(E::Inconsistent{"granted_by", "payload-grant-requires-authenticated-principal"});
  }
  if (a.granted_at_ms == 0) return fail(E::Zero{"granted_at_ms"});
  if (a.expires_at_ms <= a.granted_at_ms)
    return fail(E::Inconsistent{"expires_at_ms", "must-follow-granted-at"});
  if (record_time_ms < a.granted_at_ms || record_time_ms >= a.expires_at_ms) {
    return fail(E::Inconsistent{"payload_authorization", "grant-not-active-at-record-time"});
  }
  return {};
}

ContractResult validate_sensitivity_disposition(const SensitivityDisposition& disposition) {
  if (const auto* redacted = std::get_if<SensitivityDisposition::Redacted>(&disposition.value)) {
    return check_contract_ref("redaction.evidence_ref", redacted->evidence_ref, "evidence://");
  }
  if (const auto* approved = std::get_if<SensitivityDisposition::ApprovedSensitive>(&disposition.value)) {
    return check_contract_ref("approval_ref", approved->approval_ref, "approval://");
  }
  return {};
}

ContractResult validate_payload_digest(const PayloadDigest& digest) {
  if (const auto* keyed = std::get_if<PayloadDigest::KeyedHmacSha256>(&digest.value)) {
    if (auto r = check_contract_ref("payload.digest.key_epoch_ref", keyed->key_epoch_ref, "key-epoch://");
        !r) {
      return r;
    }
    return check_sha256_hex("payload.digest.hmac_sha256", keyed->digest);
  }
  if (const auto* content = std::get_if<PayloadDigest::ContentSha256>(&digest.value)) {
    if (auto r = check_sha256_hex("payload.digest.content_sha256", content->digest); !r) return r;
    // The evidence rules check an exact acceptor's authentication and principal in the required order.
    if (auto r = validate_principal_evidence(content->disclosure_accepted_by); !r) return r;
    if (content->disclosure_accepted_by.confidence != EvidenceConfidence::exact) {
      return fail(E::Inconsistent{"payload.digest.disclosure_accepted_by",
                                  "content-sha256-requires-exact-authenticated-acceptance"});
    }
  }
  return {};
}

namespace {

// The grant scope a descriptor must carry: none, a given scope, or the action scope of a control
// action named by borrowed texts (so the action's own scope needs no copies).
struct ScopeRequirement {
  const PayloadScope* scope = nullptr;
  const TerminalControlAction* action = nullptr;

  bool given() const { return scope != nullptr || action != nullptr; }
  bool met_by(const PayloadScope& granted) const {
    if (scope != nullptr) return granted == *scope;
    const auto* a = std::get_if<PayloadScope::Action>(&granted.value);
    return a != nullptr && a->trace_id == action->trace_id && a->action_id == action->action_id;
  }
};

ContractResult check_payload_descriptor(const PayloadDescriptor& descriptor, const TraceManifest& manifest,
                                        std::uint64_t record_time_ms, ScopeRequirement record_scope) {
  const RetentionPolicy& policy = manifest.retention_policy;
  if (const auto* meta = std::get_if<PayloadDescriptor::Metadata>(&descriptor.value)) {
    if (auto r = validate_payload_digest(meta->digest); !r) return r;
    if (std::holds_alternative<PayloadDigest::ContentSha256>(meta->digest.value)) {
      return fail(E::Inconsistent{"payload.digest", "content-sha256-requires-retained-payload-grant"});
    }
    return validate_sensitivity_disposition(meta->sensitivity);
  }
  if (const auto* kept = std::get_if<PayloadDescriptor::Retained>(&descriptor.value)) {
    if (auto r = check_contract_ref("payload_ref", kept->payload_ref, "payload://"); !r) return r;
    if (auto r = validate_payload_digest(kept->digest); !r) return r;
    if (auto r = validate_sensitivity_disposition(kept->sensitivity); !r) return r;
    if (std::holds_alternative<PayloadRetention::Disabled>(policy.payload.value)) {
      return fail(E::Inconsistent{"payload", "retained-payload-disabled-by-policy"});
    }
    if (auto r = validate_payload_authorization(kept->authorization, manifest, record_time_ms); !r) return r;
    if (record_scope.given() && !record_scope.met_by(kept->authorization.scope)) {
      return fail(E::Inconsistent{"payload_authorization.scope", "record-scope-mismatch"});
    }
    const bool sensitivity_unknown =
        std::holds_alternative<SensitivityDisposition::Unknown>(kept->sensitivity.value);
    if (kept->representation == PayloadRepresentation::exact) {
      if (policy.replay != ReplayPolicy::scoped_grant) {
        return fail(
            E::Inconsistent{"payload.representation", "exact-retention-requires-replay-grant-policy"});
      }
      if (sensitivity_unknown) {
        return fail(E::Inconsistent{"payload.sensitivity", "unknown-sensitivity-cannot-be-retained-exactly"});
      }
      if (!std::holds_alternative<PayloadDigest::ContentSha256>(kept->digest.value)) {
        return fail(E::Inconsistent{"payload.digest", "exact-retained-payload-requires-content-sha256"});
      }
      return {};
    }
    // A redacted copy needs a known sensitivity; "not_detected" is accepted as one.
    if (sensitivity_unknown) {
      return fail(E::Inconsistent{"payload.sensitivity", "redacted-payload-requires-redaction-disposition"});
    }
    return {};
  }
  const auto& tomb = std::get<PayloadDescriptor::Tombstoned>(descriptor.value);
  if (auto r = check_contract_ref("tombstone_ref", tomb.tombstone_ref, "tombstone://"); !r) return r;
  if (auto r = validate_payload_digest(tomb.digest); !r) return r;
  if (policy.tombstone == TombstonePolicy::minimal_audit &&
      !std::holds_alternative<PayloadDigest::Omitted>(tomb.digest.value)) {
    return fail(E::Inconsistent{"payload.digest", "minimal-audit-tombstone-must-omit-digest"});
  }
  return {};
}

}  // namespace

ContractResult validate_payload_descriptor(const PayloadDescriptor& descriptor, const TraceManifest& manifest,
                                           std::uint64_t record_time_ms, const PayloadScope* record_scope) {
  return check_payload_descriptor(descriptor, manifest, record_time_ms,
                                  ScopeRequirement{record_scope, nullptr});
}

ContractResult validate_control_action_kind(const ControlActionKind& kind) {
  if (const auto* resize = std::get_if<ControlActionKind::Resize>(&kind.value)) {
    if (resize->cols == 0 || resize->rows == 0) return fail(E::Zero{"action.resize"});
    return {};
  }
  if (const auto* signal = std::get_if<ControlActionKind::Signal>(&kind.value)) {
    return require_text_field("signal", signal->signal, kCodeByteLimit);
  }
  if (const auto* control = std::get_if<ControlActionKind::Control>(&kind.value)) {
    return require_text_field("verb", control->verb, kCodeByteLimit);
  }
  return {};
}

ContractResult validate_action_application(const ActionApplication& app, const SequenceRange& horizon,
                                           std::uint64_t action_sequence, std::uint64_t input_byte_len,
                                           ActionOutcome outcome) {
  if (auto r = check_proper_range("action.requested_range", app.requested_range); !r) return r;
  if (auto r = check_range_within("action.requested_range", app.requested_range, horizon); !r) return r;
  if (app.requested_range.start_inclusive != action_sequence) {
    return fail(E::Inconsistent{"action.requested_range", "must-start-at-action-sequence"});
  }
  if (app.requested_byte_count != input_byte_len) {
    return fail(E::Inconsistent{"action.requested_byte_count", "must-match-input-byte-length"});
  }
  if (app.applied_byte_count > app.requested_byte_count) {
    return fail(E::Inconsistent{"action.applied_byte_count", "exceeds-requested-byte-count"});
  }
  constexpr std::string_view kFull = "applied-outcome-requires-full-application";
  constexpr std::string_view kPartial = "partial-outcome-requires-strict-partial-byte-count";
  if (app.applied_range) {
    const SequenceRange& applied = *app.applied_range;
    if (auto r = check_proper_range("action.applied_range", applied); !r) return r;
    if (auto r = check_range_within("action.applied_range", applied, horizon); !r) return r;
    if (applied.start_inclusive < app.requested_range.start_inclusive) {
      return fail(E::Inconsistent{"action.applied_range", "precedes-requested-range"});
    }
    switch (outcome) {
      case ActionOutcome::applied:
        if (app.applied_byte_count != app.requested_byte_count) {
          return fail(E::Inconsistent{"action.application", kFull});
        }
        return {};
      case ActionOutcome::partially_applied:
        if (app.applied_byte_count == 0 || app.applied_byte_count >= app.requested_byte_count) {
          return fail(E::Inconsistent{"action.application", kPartial});
        }
        return {};
      case ActionOutcome::unknown:
        return {};
      case ActionOutcome::requested:
      case ActionOutcome::accepted:
      case ActionOutcome::rejected:
      case ActionOutcome::failed:
        return fail(E::Inconsistent{"action.application", "non-applied-outcome-cannot-claim-applied-range"});
    }
    return {};
  }
  if (app.applied_byte_count != 0) {
    return fail(E::Inconsistent{"action.applied_range", "required-when-bytes-were-applied"});
  }
  if (outcome == ActionOutcome::applied) return fail(E::Inconsistent{"action.application", kFull});
  if (outcome == ActionOutcome::partially_applied)
    return fail(E::Inconsistent{"action.application", kPartial});
  return {};
}

ContractResult validate_control_action(const TerminalControlAction& action, const TraceManifest& manifest) {
  if (action.schema_version != kTraceSchemaVersion) {
    return fail(E::UnsupportedSchemaVersion{action.schema_version});
  }
  if (auto r = validate_trace_manifest(manifest); !r) return r;
  if (auto r = check_contract_ref("action_id", action.action_id, "action://"); !r) return r;
  if (action.trace_id != manifest.trace_id) {
    return fail(E::Inconsistent{"action.trace_id", "manifest-trace-mismatch"});
  }
  if (!same_terminal(action.target, manifest.terminal)) {
    return fail(E::Inconsistent{"action.target", "manifest-terminal-mismatch"});
  }
  if (auto r = check_sequence_within("action.sequence", action.sequence, manifest.history_horizon); !r)
    return r;
  if (action.occurred_at_ms == 0) return fail(E::Zero{"occurred_at_ms"});
  if (auto r = validate_principal_evidence(action.requested_by); !r) return r;
  if (auto r = validate_principal_evidence(action.executed_by); !r) return r;
  if (action.on_behalf_of) {
    if (auto r = validate_principal_evidence(*action.on_behalf_of); !r) return r;
  }
  if (action.run_ref) {
    if (auto r = check_contract_ref("run_ref", *action.run_ref, "run://"); !r) return r;
  }
  if (auto r = validate_control_action_kind(action.action); !r) return r;
  if (auto r = check_payload_descriptor(action.input, manifest, action.occurred_at_ms,
                                        ScopeRequirement{nullptr, &action});
      !r) {
    return r;
  }
  if (auto r = validate_action_application(action.application, manifest.history_horizon, action.sequence,
                                           byte_len_of(action.input), action.outcome);
      !r) {
    return r;
  }
  if (action.writer_authority_ref) {
    if (auto r =
            require_text_field("writer_authority_ref", *action.writer_authority_ref, kReferenceByteLimit);
        !r) {
      return r;
    }
  }
  if (is_accepting(action.outcome)) {
    if (!is_authenticated(action.executed_by.authentication) || is_unknown_principal(action.executed_by)) {
      return fail(E::Inconsistent{"executed_by", "accepted-action-requires-authenticated-executor"});
    }
    if (!action.writer_authority_ref) {
      return fail(E::Inconsistent{"writer_authority_ref", "accepted-action-requires-writer-authority"});
    }
    return check_contract_ref("writer_authority_ref", *action.writer_authority_ref, "writer-authority://");
  }
  return {};
}

}  // namespace vorlane::trace
