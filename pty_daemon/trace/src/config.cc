#include "pty_trace/config.h"

#include <limits>

#include "pty_trace/identity.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::pty {
namespace {

constexpr std::string_view kSequenceDomain = "pty-daemon-canonical-v1";
constexpr std::string_view kClockDomain = "pty-daemon-monotonic-v1";

TraceRuntimeFailure configuration_failure(std::string message) {
  return TraceRuntimeFailure{std::move(message), TraceEffect::NoTraceEffect,
                             TraceFailureStage::Configuration};
}

bool exact_authenticated(const trace::PrincipalEvidence& evidence) {
  return evidence.confidence == trace::EvidenceConfidence::exact &&
         evidence.authentication != trace::PrincipalAuthentication::unauthenticated &&
         evidence.authentication != trace::PrincipalAuthentication::unknown &&
         !std::holds_alternative<trace::PrincipalRef::Unknown>(evidence.principal.value);
}

trace::CaptureCapabilities daemon_capabilities() {
  trace::CaptureCapabilities c;
  c.input = trace::InputCapability::controller_only;
  c.output = trace::OutputCapability::from_child_start;
  c.rendered = trace::RenderedCapability::none;
  c.boundary = trace::BoundaryCapability::authenticated;
  c.cwd = trace::ChangeCapability::none;
  c.exit = trace::ExitCapability::process_owned;
  c.resize = trace::ChangeCapability::evented;
  c.lifecycle = trace::LifecycleCapability::owned;
  c.checkpoint = trace::CheckpointCapability::none;
  c.prior_history = trace::PriorHistoryCapability::from_child_start;
  c.actor = trace::ActorCapability::controller_actions;
  return c;
}

trace::RetentionClass retention_class(TraceRetentionClass retention) {
  switch (retention) {
    case TraceRetentionClass::private_metadata24_hours:
      return trace::RetentionClass::PrivateMetadata24h;
    case TraceRetentionClass::diagnostics_metadata7_days:
      return trace::RetentionClass::DiagnosticsMetadata7d;
    case TraceRetentionClass::scoped_replay1_hour:
      return trace::RetentionClass::ScopedReplay1h;
  }
  return trace::RetentionClass::PrivateMetadata24h;
}

}  // namespace

std::expected<PreparedTraceRuntime, TraceRuntimeFailure> prepare_trace_runtime(TraceRuntimeConfig config) {
  if (!config.store_options)
    return std::unexpected(
        configuration_failure("enabled capture requires an explicit retention/store selection"));
  auto policy = trace::validate_store_options(*config.store_options);
  if (!policy) return std::unexpected(configuration_failure(policy.error().message()));
  if (auto producer = trace::validate_producer_config(config.producer); !producer)
    return std::unexpected(configuration_failure(producer.error().message()));

  const std::uint64_t interval = config.heartbeat_interval_ms;
  if (interval == 0) return std::unexpected(configuration_failure("heartbeat_interval_ms must be nonzero"));
  if (interval > std::numeric_limits<std::uint64_t>::max() / 2)
    return std::unexpected(
        configuration_failure("heartbeat_interval_ms overflowed while checking lease margin"));
  if (interval * 2 > config.store_options->lease_duration_ms)
    return std::unexpected(
        configuration_failure("heartbeat interval must be at most half the producer lease duration"));

  if (config.adapter_kind != trace::AdapterKind::posix_pty &&
      config.adapter_kind != trace::AdapterKind::con_pty)
    return std::unexpected(
        configuration_failure("daemon trace runtime supports only posix_pty or con_pty adapters"));
  if (auto exact = trace::validate_exact_daemon_identity(config.session); !exact)
    return std::unexpected(configuration_failure(exact.error().message()));
  if (!exact_authenticated(config.recorded_by))
    return std::unexpected(
        configuration_failure("authoritative runtime requires an exact authenticated producer principal"));
  auto activation = trace::validate_writer_activation(config.activation_ref);
  if (!activation) return std::unexpected(configuration_failure(activation.error().message()));
  auto host = build_daemon_session_projection(config.adapter_kind, config.adapter_ref,
                                              config.native_surface_ref, config.session);
  if (!host) return std::unexpected(configuration_failure(host.error().message()));
  trace::TerminalRef terminal{config.machine_ref, std::move(*host)};
  if (auto checked = trace::validate_terminal_ref(terminal); !checked)
    return std::unexpected(configuration_failure(checked.error().message()));

  const std::string identity =
      derive_trace_identity(TraceIdentityInput{config.machine_ref, &config.session, config.adapter_kind,
                                               config.adapter_ref, config.native_surface_ref});
  TraceReferences refs = trace_references(identity);
  auto writer_refs = trace::validate_writer_refs(refs.trace_id, refs.event_id_prefix, refs.gap_id_prefix);
  if (!writer_refs) return std::unexpected(configuration_failure(writer_refs.error().message()));
  if (auto lease = trace::validate_lease_refs(refs.lease_ref, refs.producer_authority_ref); !lease)
    return std::unexpected(configuration_failure(lease.error().message()));

  trace::TraceManifest manifest;
  manifest.schema_version = trace::kTraceSchemaVersion;
  manifest.trace_id = refs.trace_id;
  manifest.terminal = std::move(terminal);
  manifest.recorded_by = config.recorded_by;
  manifest.capture_class = trace::CaptureClass::prospective_stream;
  manifest.capabilities = daemon_capabilities();
  manifest.retention_policy = *policy;
  manifest.sequence_domain = std::string(kSequenceDomain);
  manifest.clock_domain = std::string(kClockDomain);
  manifest.attached_at_ms = config.created_at_ms;
  manifest.history_horizon = trace::SequenceRange{0, 0};
  if (auto checked = trace::validate_trace_manifest(manifest); !checked)
    return std::unexpected(configuration_failure(checked.error().message()));

  PreparedTraceRuntime prepared;
  prepared.manifest = std::move(manifest);
  prepared.trace_id = refs.trace_id;
  prepared.event_id_prefix = refs.event_id_prefix;
  prepared.gap_id_prefix = refs.gap_id_prefix;
  prepared.lease_ref = refs.lease_ref;
  prepared.producer_authority_ref = refs.producer_authority_ref;
  prepared.store_options = *config.store_options;
  prepared.retention_policy = std::move(*policy);
  prepared.writer_refs = std::move(*writer_refs);
  prepared.activation_ref = std::move(*activation);
  prepared.identity = identity;
  prepared.producer = config.producer;
  prepared.heartbeat_interval_ms = interval;
  prepared.required = config.required;
  return prepared;
}

TraceRuntimeConfig session_trace_config(const TraceCaptureRequestWire& capture, const std::string& session_id,
                                        const std::string& daemon_boot_id, std::uint64_t session_generation,
                                        std::uint64_t created_at_ms) {
  TraceRuntimeConfig config;
  config.session = trace::PtySessionRef{session_id, daemon_boot_id, session_generation};
  trace::TraceStoreOptions options;
  options.retention.value = retention_class(capture.retention);
  options.busy_timeout_ms = 5000;
  options.lease_duration_ms = 30000;
  options.max_batch_items = 256;
  options.max_batch_bytes = 8388608;
  options.max_retention_rows = 256;
  config.store_options = options;
  config.activation_ref = capture.activation_ref;
  config.machine_ref = capture.machine_ref;
  config.adapter_ref = daemon_adapter_ref(daemon_boot_id, session_generation);
  config.native_surface_ref = daemon_native_surface_ref(session_id, daemon_boot_id, session_generation);
  config.recorded_by = capture.recorded_by;
  config.producer = trace::ProducerConfig{};
  config.created_at_ms = created_at_ms;
  config.heartbeat_interval_ms = capture.heartbeat_interval_ms;
  config.required = capture.failure_policy == TraceFailurePolicy::required;
  config.adapter_kind = trace::AdapterKind::con_pty;
  return config;
}

std::expected<std::shared_ptr<const trace::TraceClock>, trace::TraceStoreError> make_clock_epoch_ref(
    std::string epoch_ref) {
  if (auto checked = trace::validate_prefixed_ref("clock.epoch_ref", epoch_ref, trace::kClockEpochPrefix);
      !checked)
    return std::unexpected(checked.error());
  return std::make_shared<const DaemonTraceClock>(std::move(epoch_ref), daemon_monotonic_base());
}

}  // namespace vorlane::pty
