// The JSON tables of the trace contract's records: each record, data enum and value enum is declared
// here once, and the JSON module derives from that declaration its compact text, its value tree and its
// strict reader (object and array form, with the exact error texts).
//
// Include this header to nest a contract record inside another record's table (the control protocol
// does so for attributions, principals and observation requests), or to use the generic
// `vorlane::json::to_text / to_value / from_text / from_value` on a contract record. Callers that only
// write or read whole records use writers.h and readers.h instead, which stay light.
//
// Mapping to the C++ records (records.h):
//  - a value enum E reads and writes the names of `vorlane::trace::EnumNames<E>`;
//  - a data enum W (a struct whose `value` is a std::variant) reads and writes as its variant, whose
//    `Variants` table gives the tag member and the variant names in declaration order;
//  - `SessionId::short_id` is the member "short"; `SessionId` passes over unknown members;
//  - `CapturePolicy` carries no data and is always the same five members.
#ifndef TERMINAL_TRACE_CONTRACT_JSON_CODEC_H_
#define TERMINAL_TRACE_CONTRACT_JSON_CODEC_H_

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "terminal_trace_contract/records.h"
#include "vorlane/json/record.h"

namespace vorlane::json {

// Value enums of the contract take their names from the contract's own table.
template <class E>
requires requires {
  vorlane::trace::EnumNames<E>::names;
}
struct EnumNames<E> {
  static constexpr const auto& names = vorlane::trace::EnumNames<E>::names;
};

// A contract data enum reads and writes as the std::variant it holds.
template <class W>
concept TraceDataEnum = requires {
  requires HasVariants<decltype(W::value)>;
};

template <TraceDataEnum W>
struct Codec<W> {
  using U = decltype(W::value);
  static Result<W> from_value(const Value& v) {
    auto u = Codec<U>::from_value(v);
    if (!u) return std::unexpected(std::move(u.error()));
    return W{std::move(*u)};
  }
  static Result<W> from_text(Reader& r) {
    auto u = Codec<U>::from_text(r);
    if (!u) return std::unexpected(std::move(u.error()));
    return W{std::move(*u)};
  }
  static void write(Writer& w, const W& x) { Codec<U>::write(w, x.value); }
  static Value to_value(const W& x) { return Codec<U>::to_value(x.value); }
};

// ---- Identity records --------------------------------------------------------------------------------
template <>
struct Fields<trace::SequenceRange> {
  using T = trace::SequenceRange;
  static constexpr std::string_view expecting = "struct SequenceRange";
  static constexpr auto list =
      std::tuple{field("start_inclusive", &T::start_inclusive), field("end_exclusive", &T::end_exclusive)};
};

template <>
struct Fields<trace::PtySessionRef> {
  using T = trace::PtySessionRef;
  static constexpr std::string_view expecting = "struct PtySessionRef";
  static constexpr auto list =
      std::tuple{field("session_id", &T::session_id), field("daemon_boot_id", &T::daemon_boot_id),
                 field("session_generation", &T::session_generation)};
};

template <>
struct Fields<trace::SessionId> {
  using T = trace::SessionId;
  static constexpr std::string_view expecting = "struct SessionId";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("provider", &T::provider), field("native_id", &T::native_id),
                                          field("short", &T::short_id)};
};

template <>
struct Fields<trace::TerminalHost> {
  using T = trace::TerminalHost;
  static constexpr std::string_view expecting = "struct TerminalHost";
  static constexpr auto list = std::tuple{field("kind", &T::kind),
                                          field("host_instance_ref", &T::host_instance_ref),
                                          field("host_boot_ref", &T::host_boot_ref),
                                          field("generation", &T::generation),
                                          field("adapter_kind", &T::adapter_kind),
                                          field("adapter_ref", &T::adapter_ref),
                                          field("native_surface_ref", &T::native_surface_ref),
                                          field("daemon_session", &T::daemon_session)};
};

template <>
struct Fields<trace::TerminalRef> {
  using T = trace::TerminalRef;
  static constexpr std::string_view expecting = "struct TerminalRef";
  static constexpr auto list = std::tuple{field("machine_ref", &T::machine_ref), field("host", &T::host)};
};

template <>
struct Fields<trace::PrincipalRef::AiSession> {
  static constexpr std::string_view expecting = "struct variant PrincipalRef::AiSession";
  static constexpr auto list = std::tuple{field("session", &trace::PrincipalRef::AiSession::session)};
};
template <>
struct Fields<trace::PrincipalRef::Human> {
  static constexpr std::string_view expecting = "struct variant PrincipalRef::Human";
  static constexpr auto list = std::tuple{field("principal_ref", &trace::PrincipalRef::Human::principal_ref)};
};
template <>
struct Fields<trace::PrincipalRef::Service> {
  static constexpr std::string_view expecting = "struct variant PrincipalRef::Service";
  static constexpr auto list =
      std::tuple{field("principal_ref", &trace::PrincipalRef::Service::principal_ref)};
};
template <>
struct Fields<trace::PrincipalRef::Unknown> {
  static constexpr std::string_view expecting = "struct variant PrincipalRef::Unknown";
  static constexpr auto list = std::tuple{field("local_ref", &trace::PrincipalRef::Unknown::local_ref)};
};
template <>
struct Variants<decltype(trace::PrincipalRef::value)> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum PrincipalRef";
  static constexpr std::array<std::string_view, 4> names{"ai_session", "human", "service", "unknown"};
};

template <>
struct Fields<trace::PrincipalEvidence> {
  using T = trace::PrincipalEvidence;
  static constexpr std::string_view expecting = "struct PrincipalEvidence";
  static constexpr auto list =
      std::tuple{field("principal", &T::principal), field("evidence_ref", &T::evidence_ref),
                 field("authentication", &T::authentication), field("confidence", &T::confidence)};
};

template <>
struct Fields<trace::ProjectResolution> {
  using T = trace::ProjectResolution;
  static constexpr std::string_view expecting = "struct ProjectResolution";
  static constexpr auto list =
      std::tuple{field("work_key", &T::work_key), field("resolution_ref", &T::resolution_ref)};
};

template <>
struct Fields<trace::EpisodeRef> {
  using T = trace::EpisodeRef;
  static constexpr std::string_view expecting = "struct EpisodeRef";
  static constexpr auto list = std::tuple{field("episode_id", &T::episode_id),
                                          field("trace_id", &T::trace_id), field("range", &T::range)};
};

// ---- Manifest, capture and retention ----------------------------------------------------------------
template <>
struct Fields<trace::CaptureCapabilities> {
  using T = trace::CaptureCapabilities;
  static constexpr std::string_view expecting = "struct CaptureCapabilities";
  static constexpr auto list = std::tuple{field("input", &T::input),
                                          field("output", &T::output),
                                          field("rendered", &T::rendered),
                                          field("boundary", &T::boundary),
                                          field("cwd", &T::cwd),
                                          field("exit", &T::exit),
                                          field("resize", &T::resize),
                                          field("lifecycle", &T::lifecycle),
                                          field("checkpoint", &T::checkpoint),
                                          field("prior_history", &T::prior_history),
                                          field("actor", &T::actor)};
};

// The capture policy has one value per member: it is always the same object, and reads back only as
// that object.
template <>
struct Codec<trace::CapturePolicy> {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMembers{{
      {"activation", "explicit"},
      {"baseline", "metadata_only"},
      {"redaction", "fail_closed"},
      {"access", "local_capability"},
      {"payload_opt_in", "action_or_episode_grant"},
  }};
  static void write(Writer& w, const trace::CapturePolicy&) {
    w.begin_object();
    for (const auto& [name, value] : kMembers) {
      w.key(name);
      w.string(value);
    }
    w.end_object();
  }
  static Result<trace::CapturePolicy> from_value(const Value& v) {
    Value sorted = v;
    sorted.sort_keys();
    if (!(sorted == to_value(trace::CapturePolicy{}))) {
      return std::unexpected(invalid_type(v, "struct CapturePolicy"));
    }
    return trace::CapturePolicy{};
  }
  static Result<trace::CapturePolicy> from_text(Reader& r) { return read_via_value<trace::CapturePolicy>(r); }
  static Value to_value(const trace::CapturePolicy&) {
    Value v = Value::object();
    for (const auto& [name, value] : kMembers) v.push(std::string(name), Value(value));
    v.sort_keys();
    return v;
  }
};

template <>
struct Fields<trace::PayloadRetention::ForSeconds> {
  static constexpr std::string_view expecting = "struct variant PayloadRetention::ForSeconds";
  static constexpr auto list = std::tuple{field("seconds", &trace::PayloadRetention::ForSeconds::seconds)};
};
template <>
struct Variants<decltype(trace::PayloadRetention::value)> {
  static constexpr std::string_view tag = "mode";
  static constexpr std::string_view expecting = "internally tagged enum PayloadRetention";
  static constexpr std::array<std::string_view, 2> names{"disabled", "for_seconds"};
};

template <>
struct Fields<trace::RetentionPolicy> {
  using T = trace::RetentionPolicy;
  static constexpr std::string_view expecting = "struct RetentionPolicy";
  static constexpr auto list = std::tuple{
      field("policy_ref", &T::policy_ref), field("metadata_seconds", &T::metadata_seconds),
      field("payload", &T::payload), field("tombstone", &T::tombstone), field("replay", &T::replay)};
};

template <>
struct Fields<trace::TraceManifest> {
  using T = trace::TraceManifest;
  static constexpr std::string_view expecting = "struct TraceManifest";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("trace_id", &T::trace_id),
                                          field("terminal", &T::terminal),
                                          field("recorded_by", &T::recorded_by),
                                          field("capture_class", &T::capture_class),
                                          field("capabilities", &T::capabilities),
                                          field("capture_policy", &T::capture_policy),
                                          field("retention_policy", &T::retention_policy),
                                          field("sequence_domain", &T::sequence_domain),
                                          field("clock_domain", &T::clock_domain),
                                          field("attached_at_ms", &T::attached_at_ms),
                                          field("history_horizon", &T::history_horizon),
                                          field("project", &T::project)};
};

// ---- Payload records --------------------------------------------------------------------------------
template <>
struct Fields<trace::PayloadDigest::Omitted> {
  static constexpr std::string_view expecting = "struct variant PayloadDigest::Omitted";
  static constexpr auto list = std::tuple{field("reason", &trace::PayloadDigest::Omitted::reason)};
};
template <>
struct Fields<trace::PayloadDigest::KeyedHmacSha256> {
  using T = trace::PayloadDigest::KeyedHmacSha256;
  static constexpr std::string_view expecting = "struct variant PayloadDigest::KeyedHmacSha256";
  static constexpr auto list =
      std::tuple{field("key_epoch_ref", &T::key_epoch_ref), field("digest", &T::digest)};
};
template <>
struct Fields<trace::PayloadDigest::ContentSha256> {
  using T = trace::PayloadDigest::ContentSha256;
  static constexpr std::string_view expecting = "struct variant PayloadDigest::ContentSha256";
  static constexpr auto list =
      std::tuple{field("digest", &T::digest), field("disclosure_accepted_by", &T::disclosure_accepted_by)};
};
template <>
struct Variants<decltype(trace::PayloadDigest::value)> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum PayloadDigest";
  static constexpr std::array<std::string_view, 3> names{"omitted", "keyed_hmac_sha256", "content_sha256"};
};

template <>
struct Fields<trace::SensitivityDisposition::Redacted> {
  static constexpr std::string_view expecting = "struct variant SensitivityDisposition::Redacted";
  static constexpr auto list =
      std::tuple{field("evidence_ref", &trace::SensitivityDisposition::Redacted::evidence_ref)};
};
template <>
struct Fields<trace::SensitivityDisposition::ApprovedSensitive> {
  static constexpr std::string_view expecting = "struct variant SensitivityDisposition::ApprovedSensitive";
  static constexpr auto list =
      std::tuple{field("approval_ref", &trace::SensitivityDisposition::ApprovedSensitive::approval_ref)};
};
template <>
struct Variants<decltype(trace::SensitivityDisposition::value)> {
  static constexpr std::string_view tag = "status";
  static constexpr std::string_view expecting = "internally tagged enum SensitivityDisposition";
  static constexpr std::array<std::string_view, 4> names{"not_detected", "redacted", "approved_sensitive",
                                                         "unknown"};
};

template <>
struct Fields<trace::PayloadScope::Action> {
  using T = trace::PayloadScope::Action;
  static constexpr std::string_view expecting = "struct variant PayloadScope::Action";
  static constexpr auto list = std::tuple{field("trace_id", &T::trace_id), field("action_id", &T::action_id)};
};
template <>
struct Fields<trace::PayloadScope::Episode> {
  static constexpr std::string_view expecting = "struct variant PayloadScope::Episode";
  static constexpr auto list = std::tuple{field("episode", &trace::PayloadScope::Episode::episode)};
};
template <>
struct Variants<decltype(trace::PayloadScope::value)> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum PayloadScope";
  static constexpr std::array<std::string_view, 2> names{"action", "episode"};
};

template <>
struct Fields<trace::PayloadAuthorization> {
  using T = trace::PayloadAuthorization;
  static constexpr std::string_view expecting = "struct PayloadAuthorization";
  static constexpr auto list = std::tuple{
      field("grant_ref", &T::grant_ref), field("scope", &T::scope), field("granted_by", &T::granted_by),
      field("granted_at_ms", &T::granted_at_ms), field("expires_at_ms", &T::expires_at_ms)};
};

template <>
struct Fields<trace::PayloadDescriptor::Metadata> {
  using T = trace::PayloadDescriptor::Metadata;
  static constexpr std::string_view expecting = "struct variant PayloadDescriptor::Metadata";
  static constexpr auto list = std::tuple{field("digest", &T::digest), field("byte_len", &T::byte_len),
                                          field("sensitivity", &T::sensitivity)};
};
template <>
struct Fields<trace::PayloadDescriptor::Retained> {
  using T = trace::PayloadDescriptor::Retained;
  static constexpr std::string_view expecting = "struct variant PayloadDescriptor::Retained";
  static constexpr auto list =
      std::tuple{field("payload_ref", &T::payload_ref), field("digest", &T::digest),
                 field("byte_len", &T::byte_len),       field("representation", &T::representation),
                 field("sensitivity", &T::sensitivity), field("authorization", &T::authorization)};
};
template <>
struct Fields<trace::PayloadDescriptor::Tombstoned> {
  using T = trace::PayloadDescriptor::Tombstoned;
  static constexpr std::string_view expecting = "struct variant PayloadDescriptor::Tombstoned";
  static constexpr auto list = std::tuple{field("tombstone_ref", &T::tombstone_ref),
                                          field("digest", &T::digest), field("byte_len", &T::byte_len)};
};
template <>
struct Variants<decltype(trace::PayloadDescriptor::value)> {
  static constexpr std::string_view tag = "storage";
  static constexpr std::string_view expecting = "internally tagged enum PayloadDescriptor";
  static constexpr std::array<std::string_view, 3> names{"metadata", "retained", "tombstoned"};
};

// ---- Gaps ---------------------------------------------------------------------------------------------
template <>
struct Fields<trace::TraceGap> {
  using T = trace::TraceGap;
  static constexpr std::string_view expecting = "struct TraceGap";
  static constexpr auto list = std::tuple{field("gap_id", &T::gap_id),
                                          field("trace_id", &T::trace_id),
                                          field("range", &T::range),
                                          field("reason_code", &T::reason_code),
                                          field("dropped_event_count", &T::dropped_event_count),
                                          field("dropped_byte_count", &T::dropped_byte_count),
                                          field("recovered_by_checkpoint", &T::recovered_by_checkpoint)};
};

template <>
struct Fields<trace::GapLedger> {
  using T = trace::GapLedger;
  static constexpr std::string_view expecting = "struct GapLedger";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("ledger_ref", &T::ledger_ref),
                                          field("trace_id", &T::trace_id),
                                          field("coverage", &T::coverage),
                                          field("completeness", &T::completeness),
                                          field("produced_by", &T::produced_by),
                                          field("gaps", &T::gaps, Omit::WhenEmpty)};
};

// ---- Events -------------------------------------------------------------------------------------------
template <>
struct Fields<trace::ProcessExit> {
  using T = trace::ProcessExit;
  static constexpr std::string_view expecting = "struct ProcessExit";
  static constexpr auto list = std::tuple{field("disposition", &T::disposition),
                                          field("exit_code", &T::exit_code),
                                          field("signal", &T::signal),
                                          field("core_dumped", &T::core_dumped),
                                          field("platform_status", &T::platform_status),
                                          field("observed_by", &T::observed_by),
                                          field("termination_action_ref", &T::termination_action_ref)};
};

template <>
struct Fields<trace::ResizeResult::Applied> {
  using T = trace::ResizeResult::Applied;
  static constexpr std::string_view expecting = "struct variant ResizeResult::Applied";
  static constexpr auto list = std::tuple{field("cols", &T::cols), field("rows", &T::rows)};
};
template <>
struct Fields<trace::ResizeResult::Failed> {
  static constexpr std::string_view expecting = "struct variant ResizeResult::Failed";
  static constexpr auto list = std::tuple{field("code", &trace::ResizeResult::Failed::code)};
};
template <>
struct Variants<decltype(trace::ResizeResult::value)> {
  static constexpr std::string_view tag = "status";
  static constexpr std::string_view expecting = "internally tagged enum ResizeResult";
  static constexpr std::array<std::string_view, 3> names{"requested", "applied", "failed"};
};

template <>
struct Fields<trace::TerminalEventBody::Lifecycle> {
  using T = trace::TerminalEventBody::Lifecycle;
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Lifecycle";
  static constexpr auto list = std::tuple{field("phase", &T::phase), field("process_exit", &T::process_exit)};
};
template <>
struct Fields<trace::TerminalEventBody::OutputChunk> {
  using T = trace::TerminalEventBody::OutputChunk;
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::OutputChunk";
  static constexpr auto list =
      std::tuple{field("payload", &T::payload), field("stream_semantics", &T::stream_semantics)};
};
template <>
struct Fields<trace::TerminalEventBody::InputAction> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::InputAction";
  static constexpr auto list =
      std::tuple{field("action_id", &trace::TerminalEventBody::InputAction::action_id)};
};
template <>
struct Fields<trace::TerminalEventBody::HostControlInput> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::HostControlInput";
  static constexpr auto list =
      std::tuple{field("control_ref", &trace::TerminalEventBody::HostControlInput::control_ref)};
};
template <>
struct Fields<trace::TerminalEventBody::Resize> {
  using T = trace::TerminalEventBody::Resize;
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Resize";
  static constexpr auto list =
      std::tuple{field("requested_cols", &T::requested_cols), field("requested_rows", &T::requested_rows),
                 field("result", &T::result)};
};
template <>
struct Fields<trace::TerminalEventBody::Process> {
  using T = trace::TerminalEventBody::Process;
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Process";
  static constexpr auto list = std::tuple{field("pid", &T::pid), field("executable_ref", &T::executable_ref)};
};
template <>
struct Fields<trace::TerminalEventBody::Checkpoint> {
  using T = trace::TerminalEventBody::Checkpoint;
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Checkpoint";
  static constexpr auto list =
      std::tuple{field("checkpoint_ref", &T::checkpoint_ref), field("complete", &T::complete)};
};
template <>
struct Fields<trace::TerminalEventBody::Gap> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Gap";
  static constexpr auto list = std::tuple{field("gap", &trace::TerminalEventBody::Gap::gap)};
};
template <>
struct Fields<trace::TerminalEventBody::Error> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Error";
  static constexpr auto list = std::tuple{field("code", &trace::TerminalEventBody::Error::code)};
};
template <>
struct Fields<trace::TerminalEventBody::Attached> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Attached";
  static constexpr auto list =
      std::tuple{field("relation_id", &trace::TerminalEventBody::Attached::relation_id)};
};
template <>
struct Fields<trace::TerminalEventBody::Detached> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Detached";
  static constexpr auto list =
      std::tuple{field("relation_id", &trace::TerminalEventBody::Detached::relation_id)};
};
template <>
struct Fields<trace::TerminalEventBody::RetentionTombstone> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::RetentionTombstone";
  static constexpr auto list =
      std::tuple{field("tombstone_ref", &trace::TerminalEventBody::RetentionTombstone::tombstone_ref)};
};
// The body's tag is read straight from the text, where only a variant name is accepted.
template <>
struct Variants<decltype(trace::TerminalEventBody::value)> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum TerminalEventBody";
  static constexpr std::array<std::string_view, 13> names{"lifecycle",
                                                          "output_chunk",
                                                          "input_action",
                                                          "host_control_input",
                                                          "resize",
                                                          "process",
                                                          "checkpoint",
                                                          "gap",
                                                          "eof",
                                                          "error",
                                                          "attached",
                                                          "detached",
                                                          "retention_tombstone"};
};

template <>
struct Fields<trace::TerminalEvent> {
  using T = trace::TerminalEvent;
  static constexpr std::string_view expecting = "struct TerminalEvent";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("event_id", &T::event_id),
                                          field("trace_id", &T::trace_id),
                                          field("sequence", &T::sequence),
                                          field("occurred_at_ms", &T::occurred_at_ms),
                                          field("body", &T::body)};
};

// ---- Seal -----------------------------------------------------------------------------------------------
template <>
struct Fields<trace::TraceSeal> {
  using T = trace::TraceSeal;
  static constexpr std::string_view expecting = "struct TraceSeal";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("seal_ref", &T::seal_ref),
                                          field("trace_id", &T::trace_id),
                                          field("sealed_at_ms", &T::sealed_at_ms),
                                          field("sealed_horizon", &T::sealed_horizon),
                                          field("gap_ledger_ref", &T::gap_ledger_ref),
                                          field("retention_policy_ref", &T::retention_policy_ref),
                                          field("completeness", &T::completeness),
                                          field("process_exit", &T::process_exit),
                                          field("sealed_by", &T::sealed_by),
                                          field("recovery_ref", &T::recovery_ref)};
};

// ---- Control actions ------------------------------------------------------------------------------------
template <>
struct Fields<trace::ControlActionKind::Resize> {
  using T = trace::ControlActionKind::Resize;
  static constexpr std::string_view expecting = "struct variant ControlActionKind::Resize";
  static constexpr auto list = std::tuple{field("cols", &T::cols), field("rows", &T::rows)};
};
template <>
struct Fields<trace::ControlActionKind::Signal> {
  static constexpr std::string_view expecting = "struct variant ControlActionKind::Signal";
  static constexpr auto list = std::tuple{field("signal", &trace::ControlActionKind::Signal::signal)};
};
template <>
struct Fields<trace::ControlActionKind::Control> {
  static constexpr std::string_view expecting = "struct variant ControlActionKind::Control";
  static constexpr auto list = std::tuple{field("verb", &trace::ControlActionKind::Control::verb)};
};
template <>
struct Variants<decltype(trace::ControlActionKind::value)> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum ControlActionKind";
  static constexpr std::array<std::string_view, 10> names{
      "command", "keystrokes", "paste", "resize", "signal", "attach", "detach", "fetch", "expect", "control"};
};

template <>
struct Fields<trace::ActionApplication> {
  using T = trace::ActionApplication;
  static constexpr std::string_view expecting = "struct ActionApplication";
  static constexpr auto list =
      std::tuple{field("requested_range", &T::requested_range), field("applied_range", &T::applied_range),
                 field("requested_byte_count", &T::requested_byte_count),
                 field("applied_byte_count", &T::applied_byte_count)};
};

template <>
struct Fields<trace::TerminalControlAction> {
  using T = trace::TerminalControlAction;
  static constexpr std::string_view expecting = "struct TerminalControlAction";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("action_id", &T::action_id),
                                          field("trace_id", &T::trace_id),
                                          field("sequence", &T::sequence),
                                          field("occurred_at_ms", &T::occurred_at_ms),
                                          field("target", &T::target),
                                          field("requested_by", &T::requested_by),
                                          field("executed_by", &T::executed_by),
                                          field("on_behalf_of", &T::on_behalf_of),
                                          field("run_ref", &T::run_ref),
                                          field("action", &T::action),
                                          field("input", &T::input),
                                          field("application", &T::application),
                                          field("writer_authority_ref", &T::writer_authority_ref),
                                          field("outcome", &T::outcome)};
};

template <>
struct Fields<trace::TerminalControlAttribution> {
  using T = trace::TerminalControlAttribution;
  static constexpr std::string_view expecting = "struct TerminalControlAttribution";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("action_id", &T::action_id),
                                          field("requested_at_ms", &T::requested_at_ms),
                                          field("target_pty", &T::target_pty),
                                          field("requested_by", &T::requested_by),
                                          field("on_behalf_of", &T::on_behalf_of),
                                          field("run_ref", &T::run_ref)};
};

// ---- Observations, episodes and relations ----------------------------------------------------------------
template <>
struct Fields<trace::ObservationDelivery::Other> {
  static constexpr std::string_view expecting = "struct variant ObservationDelivery::Other";
  static constexpr auto list = std::tuple{field("code", &trace::ObservationDelivery::Other::code)};
};
template <>
struct Variants<decltype(trace::ObservationDelivery::value)> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum ObservationDelivery";
  static constexpr std::array<std::string_view, 6> names{"expect_screen", "follow",      "snapshot",
                                                         "tool_result",   "manual_view", "other"};
};

template <>
struct Fields<trace::ObservationDiscontinuity> {
  using T = trace::ObservationDiscontinuity;
  static constexpr std::string_view expecting = "struct ObservationDiscontinuity";
  static constexpr auto list = std::tuple{
      field("code", &T::code), field("first_unavailable_event_range", &T::first_unavailable_event_range),
      field("first_unavailable_source_range", &T::first_unavailable_source_range)};
};

template <>
struct Fields<trace::ObservationResolutionTarget> {
  using T = trace::ObservationResolutionTarget;
  static constexpr std::string_view expecting = "struct ObservationResolutionTarget";
  static constexpr auto list =
      std::tuple{field("source_ref", &T::source_ref), field("target_ref", &T::target_ref)};
};

template <>
struct Fields<trace::TerminalObservation> {
  using T = trace::TerminalObservation;
  static constexpr std::string_view expecting = "struct TerminalObservation";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("observation_id", &T::observation_id),
                                          field("trace_id", &T::trace_id),
                                          field("observed_at_ms", &T::observed_at_ms),
                                          field("observer", &T::observer),
                                          field("range", &T::range),
                                          field("representation", &T::representation),
                                          field("delivery", &T::delivery),
                                          field("completeness", &T::completeness),
                                          field("payload", &T::payload),
                                          field("episode_refs", &T::episode_refs, Omit::WhenEmpty),
                                          field("gap_refs", &T::gap_refs, Omit::WhenEmpty)};
};

template <>
struct Fields<trace::TerminalEpisode> {
  using T = trace::TerminalEpisode;
  static constexpr std::string_view expecting = "struct TerminalEpisode";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("episode", &T::episode),
                                          field("opened_at_ms", &T::opened_at_ms),
                                          field("closed_at_ms", &T::closed_at_ms),
                                          field("controlled_by", &T::controlled_by, Omit::WhenEmpty),
                                          field("observed_by", &T::observed_by, Omit::WhenEmpty),
                                          field("action_ids", &T::action_ids, Omit::WhenEmpty),
                                          field("observation_ids", &T::observation_ids, Omit::WhenEmpty)};
};

template <>
struct Fields<trace::TerminalRelationKind::Controlled> {
  static constexpr std::string_view expecting = "struct variant TerminalRelationKind::Controlled";
  static constexpr auto list =
      std::tuple{field("action_id", &trace::TerminalRelationKind::Controlled::action_id)};
};
template <>
struct Fields<trace::TerminalRelationKind::Observed> {
  static constexpr std::string_view expecting = "struct variant TerminalRelationKind::Observed";
  static constexpr auto list = std::tuple{field("episode", &trace::TerminalRelationKind::Observed::episode)};
};
template <>
struct Fields<trace::TerminalRelationKind::DerivedFrom> {
  using T = trace::TerminalRelationKind::DerivedFrom;
  static constexpr std::string_view expecting = "struct variant TerminalRelationKind::DerivedFrom";
  static constexpr auto list =
      std::tuple{field("episode", &T::episode), field("observation_ids", &T::observation_ids)};
};
template <>
struct Fields<trace::TerminalRelationKind::ResolvedTo> {
  using T = trace::TerminalRelationKind::ResolvedTo;
  static constexpr std::string_view expecting = "struct variant TerminalRelationKind::ResolvedTo";
  static constexpr auto list =
      std::tuple{field("source_ref", &T::source_ref), field("target_ref", &T::target_ref)};
};
template <>
struct Variants<decltype(trace::TerminalRelationKind::value)> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum TerminalRelationKind";
  static constexpr std::array<std::string_view, 6> names{"spawned",  "attached",     "controlled",
                                                         "observed", "derived_from", "resolved_to"};
};

template <>
struct Fields<trace::TerminalRelation> {
  using T = trace::TerminalRelation;
  static constexpr std::string_view expecting = "struct TerminalRelation";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("relation_id", &T::relation_id),
                                          field("trace_id", &T::trace_id),
                                          field("occurred_at_ms", &T::occurred_at_ms),
                                          field("terminal", &T::terminal),
                                          field("subject", &T::subject),
                                          field("relation", &T::relation)};
};

// The two lists read as empty when missing; null is refused for them like any value of the wrong type.
template <>
struct Fields<trace::TerminalObservationFactBundleRequest> {
  using T = trace::TerminalObservationFactBundleRequest;
  static constexpr std::string_view expecting = "struct TerminalObservationFactBundleRequest";
  static constexpr auto list =
      std::tuple{field("schema_version", &T::schema_version),
                 field("delivery_request_ref", &T::delivery_request_ref),
                 field("trace_id", &T::trace_id),
                 field("requested_by", &T::requested_by),
                 field("on_behalf_of", &T::on_behalf_of),
                 field("event_range", &T::event_range),
                 field("source_range", &T::source_range),
                 field("representation", &T::representation),
                 field("delivery", &T::delivery),
                 field("proposed_completeness", &T::proposed_completeness),
                 field("returned_byte_len", &T::returned_byte_len),
                 field("opened_at_ms", &T::opened_at_ms),
                 field("observed_at_ms", &T::observed_at_ms),
                 field("observer_attachment_ref", &T::observer_attachment_ref),
                 field("discontinuity", &T::discontinuity),
                 defaulted_field("derived_observation_ids", &T::derived_observation_ids),
                 defaulted_field("resolution_targets", &T::resolution_targets)};
};

}  // namespace vorlane::json

#endif  // TERMINAL_TRACE_CONTRACT_JSON_CODEC_H_
