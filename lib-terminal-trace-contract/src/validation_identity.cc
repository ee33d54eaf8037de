// Checks of the live-session identity, principals, terminals, attribution, retention and manifest.
#include <string>

#include "terminal_trace_contract/range_rules.h"
#include "terminal_trace_contract/text_rules.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using E = TraceContractError;

constexpr std::string_view kDaemonHostPrefix = "host://pty-daemon/";
constexpr std::string_view kDaemonBootPrefix = "boot://pty-daemon/";
constexpr std::string_view kExactIdentityCode = "required_for_exact_daemon_identity";

std::unexpected<TraceContractError> fail(TraceContractError error) {
  return std::unexpected(std::move(error));
}

bool is_authenticated(PrincipalAuthentication a) {
  return a != PrincipalAuthentication::unauthenticated && a != PrincipalAuthentication::unknown;
}

bool adapter_fits_host(HostKind host, AdapterKind adapter) {
  switch (host) {
    case HostKind::foreground_process:
    case HostKind::daemon_session:
      return adapter == AdapterKind::posix_pty || adapter == AdapterKind::con_pty;
    case HostKind::emulator_adapter:
      return adapter == AdapterKind::emulator;
    case HostKind::remote_adapter:
      return adapter == AdapterKind::remote;
  }
  return false;
}

}  // namespace

std::expected<void, LiveSessionContractError> require_live_session_text_field(std::string_view field,
                                                                              std::string_view value,
                                                                              std::size_t byte_limit) {
  switch (text_fault(value, byte_limit)) {
    case TextFault::kEmpty:
      return std::unexpected(LiveSessionContractError::Empty{field});
    case TextFault::kTooLong:
      return std::unexpected(LiveSessionContractError::TooLong{field, byte_limit});
    case TextFault::kNone:
      break;
  }
  return {};
}

std::expected<ExactDaemonIdentity, LiveSessionContractError> validate_exact_daemon_identity(
    const PtySessionRef& session) {
  using L = LiveSessionContractError;
  if (auto r = require_live_session_text_field("session_id", session.session_id, kIdentityByteLimit); !r) {
    return std::unexpected(r.error());
  }
  if (session.daemon_boot_id) {
    if (auto r =
            require_live_session_text_field("daemon_boot_id", *session.daemon_boot_id, kIdentityByteLimit);
        !r) {
      return std::unexpected(r.error());
    }
  }
  if (session.session_generation && *session.session_generation == 0) {
    return std::unexpected(L::Zero{"session_generation"});
  }
  if (!session.daemon_boot_id) return std::unexpected(L::Inconsistent{"daemon_boot_id", kExactIdentityCode});
  if (!session.session_generation) {
    return std::unexpected(L::Inconsistent{"session_generation", kExactIdentityCode});
  }
  return ExactDaemonIdentity{*session.daemon_boot_id, *session.session_generation};
}

ContractResult validate_principal_ref(const PrincipalRef& principal) {
  if (const auto* ai = std::get_if<PrincipalRef::AiSession>(&principal.value)) {
    const SessionId& s = ai->session;
    if (auto r = require_text_field("session.native_id", s.native_id, kIdentityByteLimit); !r) return r;
    if (auto r = require_text_field("session.short", s.short_id, kShortSessionIdByteLimit); !r) return r;
    if (s.short_id != utf8_prefix_chars(s.native_id, kShortSessionIdByteLimit)) {
      return fail(E::Inconsistent{"session.short", "not-native-id-prefix"});
    }
    return {};
  }
  if (const auto* human = std::get_if<PrincipalRef::Human>(&principal.value)) {
    return check_contract_ref("principal_ref", human->principal_ref, "human://");
  }
  if (const auto* service = std::get_if<PrincipalRef::Service>(&principal.value)) {
    return check_contract_ref("principal_ref", service->principal_ref, "service://");
  }
  return check_contract_ref("local_ref", std::get<PrincipalRef::Unknown>(principal.value).local_ref,
                            "unknown://");
}

ContractResult validate_principal_evidence(const PrincipalEvidence& evidence) {
  if (auto r = validate_principal_ref(evidence.principal); !r) return r;
  if (auto r = check_contract_ref("evidence_ref", evidence.evidence_ref, "evidence://"); !r) return r;
  if (evidence.confidence == EvidenceConfidence::exact) {
    if (!is_authenticated(evidence.authentication)) {
      return fail(E::Inconsistent{"confidence", "exact-requires-authentication"});
    }
    if (std::holds_alternative<PrincipalRef::Unknown>(evidence.principal.value)) {
      return fail(E::Inconsistent{"principal", "unknown-cannot-be-exact"});
    }
  }
  return {};
}

ContractResult validate_terminal_host(const TerminalHost& host) {
  if (auto r = check_contract_ref("host_instance_ref", host.host_instance_ref, "host://"); !r) return r;
  if (auto r = check_contract_ref("host_boot_ref", host.host_boot_ref, "boot://"); !r) return r;
  if (host.generation == 0) return fail(E::Zero{"host.generation"});
  if (auto r = check_contract_ref("adapter_ref", host.adapter_ref, "adapter://"); !r) return r;
  if (auto r = check_contract_ref("native_surface_ref", host.native_surface_ref, "terminal://"); !r) return r;
  if (!adapter_fits_host(host.kind, host.adapter_kind)) {
    return fail(E::Inconsistent{"host.adapter_kind", "adapter-kind-does-not-match-host-kind"});
  }
  if (host.kind != HostKind::daemon_session) {
    if (host.daemon_session)
      return fail(E::Inconsistent{"host.daemon_session", "only-valid-for-daemon-host"});
    return {};
  }
  if (!host.daemon_session) return fail(E::Inconsistent{"host.daemon_session", "required-for-daemon-host"});
  const PtySessionRef& session = *host.daemon_session;
  auto identity = validate_exact_daemon_identity(session);
  if (!identity) return fail(E::Inconsistent{"host.daemon_session", "invalid-exact-daemon-projection"});
  const std::string expected_instance = std::string(kDaemonHostPrefix) + session.session_id;
  const std::string expected_boot = std::string(kDaemonBootPrefix) + std::string(identity->daemon_boot_id);
  if (host.host_instance_ref != expected_instance || host.host_boot_ref != expected_boot ||
      host.generation != identity->session_generation) {
    return fail(E::Inconsistent{"host.daemon_session", "daemon-projection-diverges-from-host-identity"});
  }
  return {};
}

ContractResult validate_terminal_ref(const TerminalRef& terminal) {
  if (auto r = check_contract_ref("machine_ref", terminal.machine_ref, "machine://"); !r) return r;
  return validate_terminal_host(terminal.host);
}

ContractResult validate_control_attribution(const TerminalControlAttribution& attribution) {
  if (attribution.schema_version != kTraceSchemaVersion) {
    return fail(E::UnsupportedSchemaVersion{attribution.schema_version});
  }
  if (auto r = check_contract_ref("control_attribution.action_id", attribution.action_id, "action://"); !r) {
    return r;
  }
  if (attribution.requested_at_ms == 0) return fail(E::Zero{"control_attribution.requested_at_ms"});
  if (!validate_exact_daemon_identity(attribution.target_pty)) {
    return fail(E::Inconsistent{"control_attribution.target_pty", "exact-daemon-identity-required"});
  }
  if (auto r = validate_principal_evidence(attribution.requested_by); !r) return r;
  if (attribution.on_behalf_of) {
    if (auto r = validate_principal_evidence(*attribution.on_behalf_of); !r) return r;
  }
  if (attribution.run_ref) {
    if (auto r = check_contract_ref("control_attribution.run_ref", *attribution.run_ref, "run://"); !r)
      return r;
  }
  return {};
}

ContractResult validate_project_resolution(const ProjectResolution& project) {
  if (auto r = require_text_field("work_key", project.work_key, kIdentityByteLimit); !r) return r;
  return check_contract_ref("resolution_ref", project.resolution_ref, "project-resolution://");
}

ContractResult validate_retention_policy(const RetentionPolicy& policy) {
  if (auto r = check_contract_ref("policy_ref", policy.policy_ref, "retention-policy://"); !r) return r;
  if (policy.metadata_seconds == 0) return fail(E::Zero{"metadata_seconds"});
  const auto* for_seconds = std::get_if<PayloadRetention::ForSeconds>(&policy.payload.value);
  if (for_seconds != nullptr && for_seconds->seconds == 0) return fail(E::Zero{"payload.seconds"});
  if (for_seconds == nullptr && policy.replay == ReplayPolicy::scoped_grant) {
    return fail(E::Inconsistent{"replay", "replay-requires-payload-retention"});
  }
  return {};
}

bool is_complete_capability_vector(const CaptureCapabilities& c) {
  return c.input == InputCapability::all_owned && c.output == OutputCapability::from_child_start &&
         c.boundary == BoundaryCapability::authenticated && c.exit == ExitCapability::process_owned &&
         c.resize == ChangeCapability::evented && c.lifecycle == LifecycleCapability::owned &&
         c.checkpoint == CheckpointCapability::complete && c.actor == ActorCapability::all_owned_inputs &&
         c.rendered == RenderedCapability::owned_vte &&
         c.prior_history == PriorHistoryCapability::from_child_start;
}

bool same_terminal(const TerminalRef& a, const TerminalRef& b) {
  const TerminalHost& x = a.host;
  const TerminalHost& y = b.host;
  return a.machine_ref == b.machine_ref && x.kind == y.kind && x.generation == y.generation &&
         x.host_instance_ref == y.host_instance_ref && x.host_boot_ref == y.host_boot_ref &&
         x.adapter_kind == y.adapter_kind && x.adapter_ref == y.adapter_ref &&
         x.native_surface_ref == y.native_surface_ref && x.daemon_session == y.daemon_session;
}

ContractResult validate_trace_manifest(const TraceManifest& m) {
  if (m.schema_version != kTraceSchemaVersion) return fail(E::UnsupportedSchemaVersion{m.schema_version});
  if (auto r = check_contract_ref("trace_id", m.trace_id, "trace://"); !r) return r;
  if (auto r = validate_terminal_ref(m.terminal); !r) return r;
  if (auto r = validate_principal_evidence(m.recorded_by); !r) return r;
  if (auto r = validate_retention_policy(m.retention_policy); !r) return r;
  if (auto r = require_text_field("sequence_domain", m.sequence_domain, kCodeByteLimit); !r) return r;
  if (auto r = require_text_field("clock_domain", m.clock_domain, kCodeByteLimit); !r) return r;
  if (m.attached_at_ms == 0) return fail(E::Zero{"attached_at_ms"});
  if (auto r = check_horizon_shape(m.history_horizon); !r) return r;
  if (m.project) {
    if (auto r = validate_project_resolution(*m.project); !r) return r;
  }
  switch (m.capture_class) {
    case CaptureClass::rendered_state:
      if (m.capabilities.rendered == RenderedCapability::none) {
        return fail(E::Inconsistent{"capture_class", "rendered-state-requires-rendered-capability"});
      }
      break;
    case CaptureClass::prospective_stream:
      if (m.capabilities.output == OutputCapability::none) {
        return fail(E::Inconsistent{"capture_class", "prospective-stream-requires-output-capability"});
      }
      break;
    case CaptureClass::owned_replay:
      if (!is_complete_capability_vector(m.capabilities)) {
        return fail(E::Inconsistent{"capture_class", "owned-replay-requires-complete-capability-vector"});
      }
      break;
    case CaptureClass::discovery:
    case CaptureClass::semantic_metadata:
      break;
  }
  return {};
}

ContractResult validate_episode_ref(const EpisodeRef& episode, const TraceManifest& manifest) {
  if (auto r = validate_trace_manifest(manifest); !r) return r;
  if (auto r = check_contract_ref("episode_id", episode.episode_id, "episode://"); !r) return r;
  if (episode.trace_id != manifest.trace_id) {
    return fail(E::Inconsistent{"episode.trace_id", "manifest-trace-mismatch"});
  }
  if (auto r = check_proper_range("episode.range", episode.range); !r) return r;
  return check_range_within("episode.range", episode.range, manifest.history_horizon);
}

}  // namespace vorlane::trace
