// The trace manifest with its capture and retention records.
#ifndef TERMINAL_TRACE_CONTRACT_MANIFEST_H_
#define TERMINAL_TRACE_CONTRACT_MANIFEST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "terminal_trace_contract/enum_names.h"
#include "terminal_trace_contract/identity.h"

namespace vorlane::trace {

enum class CaptureClass : std::uint8_t {
  discovery,
  semantic_metadata,
  rendered_state,
  prospective_stream,
  owned_replay,
};
template <>
struct EnumNames<CaptureClass> {
  static constexpr std::array<std::string_view, 5> names{"discovery", "semantic_metadata", "rendered_state",
                                                         "prospective_stream", "owned_replay"};
};

// Capability enums: each runs from `none` (the aspect is not captured) to its strongest form.
enum class InputCapability : std::uint8_t { none, controller_only, all_owned };
template <>
struct EnumNames<InputCapability> {
  static constexpr std::array<std::string_view, 3> names{"none", "controller_only", "all_owned"};
};

enum class OutputCapability : std::uint8_t { none, prospective, from_child_start };
template <>
struct EnumNames<OutputCapability> {
  static constexpr std::array<std::string_view, 3> names{"none", "prospective", "from_child_start"};
};

enum class RenderedCapability : std::uint8_t { none, polling, streamed, owned_vte };
template <>
struct EnumNames<RenderedCapability> {
  static constexpr std::array<std::string_view, 4> names{"none", "polling", "streamed", "owned_vte"};
};

enum class BoundaryCapability : std::uint8_t { none, untrusted, authenticated };
template <>
struct EnumNames<BoundaryCapability> {
  static constexpr std::array<std::string_view, 3> names{"none", "untrusted", "authenticated"};
};

// Shared by the working-directory and the terminal-size aspects.
enum class ChangeCapability : std::uint8_t { none, sampled, evented };
template <>
struct EnumNames<ChangeCapability> {
  static constexpr std::array<std::string_view, 3> names{"none", "sampled", "evented"};
};

enum class ExitCapability : std::uint8_t { none, shell_reported, process_owned };
template <>
struct EnumNames<ExitCapability> {
  static constexpr std::array<std::string_view, 3> names{"none", "shell_reported", "process_owned"};
};

enum class LifecycleCapability : std::uint8_t { none, observed, owned };
template <>
struct EnumNames<LifecycleCapability> {
  static constexpr std::array<std::string_view, 3> names{"none", "observed", "owned"};
};

enum class CheckpointCapability : std::uint8_t { none, partial, complete };
template <>
struct EnumNames<CheckpointCapability> {
  static constexpr std::array<std::string_view, 3> names{"none", "partial", "complete"};
};

enum class PriorHistoryCapability : std::uint8_t {
  none,
  partial_rendered,
  stream_checkpoint,
  from_child_start
};
template <>
struct EnumNames<PriorHistoryCapability> {
  static constexpr std::array<std::string_view, 4> names{"none", "partial_rendered", "stream_checkpoint",
                                                         "from_child_start"};
};

enum class ActorCapability : std::uint8_t { none, controller_actions, all_owned_inputs };
template <>
struct EnumNames<ActorCapability> {
  static constexpr std::array<std::string_view, 3> names{"none", "controller_actions", "all_owned_inputs"};
};

// What the capture can see, aspect by aspect (JSON members in this order).
struct CaptureCapabilities {
  InputCapability input = InputCapability::none;
  OutputCapability output = OutputCapability::none;
  RenderedCapability rendered = RenderedCapability::none;
  BoundaryCapability boundary = BoundaryCapability::none;
  ChangeCapability cwd = ChangeCapability::none;
  ExitCapability exit = ExitCapability::none;
  ChangeCapability resize = ChangeCapability::none;
  LifecycleCapability lifecycle = LifecycleCapability::none;
  CheckpointCapability checkpoint = CheckpointCapability::none;
  PriorHistoryCapability prior_history = PriorHistoryCapability::none;
  ActorCapability actor = ActorCapability::none;
  bool operator==(const CaptureCapabilities&) const = default;
};

// The fixed capture policy. Each of its five members has exactly one value, so the record carries no
// data and is always written as kCapturePolicyJson.
struct CapturePolicy {
  bool operator==(const CapturePolicy&) const = default;
};
inline constexpr std::string_view kCapturePolicyJson =
    R"({"activation":"explicit","baseline":"metadata_only","redaction":"fail_closed",)"
    R"("access":"local_capability","payload_opt_in":"action_or_episode_grant"})";

// Whether and how long payload bytes are kept. Tag member "mode".
// Variants of PayloadRetention, in declaration order.
namespace payload_retention_variant {
struct Disabled {
  bool operator==(const Disabled&) const = default;
};
struct ForSeconds {
  std::uint64_t seconds = 0;  // nonzero
  bool operator==(const ForSeconds&) const = default;
};
}  // namespace payload_retention_variant

struct PayloadRetention {
  using Disabled = payload_retention_variant::Disabled;
  using ForSeconds = payload_retention_variant::ForSeconds;
  std::variant<Disabled, ForSeconds> value;
  bool operator==(const PayloadRetention&) const = default;
};

enum class TombstonePolicy : std::uint8_t { metadata_and_hash, minimal_audit };
template <>
struct EnumNames<TombstonePolicy> {
  static constexpr std::array<std::string_view, 2> names{"metadata_and_hash", "minimal_audit"};
};

enum class ReplayPolicy : std::uint8_t { disabled, scoped_grant };
template <>
struct EnumNames<ReplayPolicy> {
  static constexpr std::array<std::string_view, 2> names{"disabled", "scoped_grant"};
};

struct RetentionPolicy {
  std::string policy_ref;  // "retention-policy://"
  std::uint64_t metadata_seconds = 0;
  PayloadRetention payload;
  TombstonePolicy tombstone = TombstonePolicy::metadata_and_hash;
  ReplayPolicy replay = ReplayPolicy::disabled;
  bool operator==(const RetentionPolicy&) const = default;
};

// The description of one terminal trace.
struct TraceManifest {
  std::uint32_t schema_version = kTraceSchemaVersion;
  std::string trace_id;  // "trace://"
  TerminalRef terminal;
  PrincipalEvidence recorded_by;
  CaptureClass capture_class = CaptureClass::discovery;
  CaptureCapabilities capabilities;
  CapturePolicy capture_policy;
  RetentionPolicy retention_policy;
  std::string sequence_domain;
  std::string clock_domain;
  std::uint64_t attached_at_ms = 0;
  SequenceRange history_horizon;
  std::optional<ProjectResolution> project;
  bool operator==(const TraceManifest&) const = default;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_MANIFEST_H_
