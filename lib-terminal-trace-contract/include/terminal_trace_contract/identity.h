// Identity records of a terminal trace: sequence ranges, PTY session incarnations, AI agent sessions,
// terminals and their hosts, principals with their evidence, projects and episode references.
//
// Records are plain values: they own their texts and nested records, copy deeply and compare member by
// member. Texts are UTF-8. Optional members are `std::optional`; an absent one is left out of the JSON
// form. A data enum is a struct holding a `std::variant` named `value` whose alternatives are its
// variant structs in declaration order (the alternative's index is the variant's index); the variant
// structs live in a namespace `<enum>_variant` and are named inside the enum, e.g. `PrincipalRef::Human`.
#ifndef TERMINAL_TRACE_CONTRACT_IDENTITY_H_
#define TERMINAL_TRACE_CONTRACT_IDENTITY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "terminal_trace_contract/enum_names.h"

namespace vorlane::trace {

// The contract version every top-level record carries in `schema_version`.
inline constexpr std::uint32_t kTraceSchemaVersion = 2;

// Half-open range of event sequence numbers; empty when both ends are equal.
struct SequenceRange {
  std::uint64_t start_inclusive = 0;
  std::uint64_t end_exclusive = 0;
  bool operator==(const SequenceRange&) const = default;
};

// One incarnation of a PTY daemon session.
struct PtySessionRef {
  std::string session_id;
  std::optional<std::string> daemon_boot_id;
  std::optional<std::uint64_t> session_generation;
  bool operator==(const PtySessionRef&) const = default;
};

enum class AiSessionProvider : std::uint8_t {
  claude,
  codex,
  grok,
  opencode,
  antigravity,
  cursor,
  gemini,
  trajectory,
};
template <>
struct EnumNames<AiSessionProvider> {
  static constexpr std::array<std::string_view, 8> names{"claude",      "codex",  "grok",   "opencode",
                                                         "antigravity", "cursor", "gemini", "trajectory"};
};

// The session of an AI agent that acts on a terminal; `short` is the first 8 characters of `native_id`.
struct SessionId {
  AiSessionProvider provider = AiSessionProvider::claude;
  std::string native_id;
  std::string short_id;  // JSON member "short"
  bool operator==(const SessionId&) const = default;
};

enum class HostKind : std::uint8_t { foreground_process, daemon_session, emulator_adapter, remote_adapter };
template <>
struct EnumNames<HostKind> {
  static constexpr std::array<std::string_view, 4> names{"foreground_process", "daemon_session",
                                                         "emulator_adapter", "remote_adapter"};
};

enum class AdapterKind : std::uint8_t { posix_pty, con_pty, emulator, remote };
template <>
struct EnumNames<AdapterKind> {
  static constexpr std::array<std::string_view, 4> names{"posix_pty", "con_pty", "emulator", "remote"};
};

// The program that hosts a terminal and the adapter through which it is captured.
struct TerminalHost {
  HostKind kind = HostKind::foreground_process;
  std::string host_instance_ref;  // "host://"
  std::string host_boot_ref;      // "boot://"
  std::uint64_t generation = 0;   // nonzero
  AdapterKind adapter_kind = AdapterKind::posix_pty;
  std::string adapter_ref;         // "adapter://"
  std::string native_surface_ref;  // "terminal://"
  std::optional<PtySessionRef> daemon_session;
  bool operator==(const TerminalHost&) const = default;
};

// The terminal a trace records.
struct TerminalRef {
  std::string machine_ref;  // "machine://"
  TerminalHost host;
  bool operator==(const TerminalRef&) const = default;
};

// Who acted. Tag member "kind".
// Variants of PrincipalRef, in declaration order.
namespace principal_ref_variant {
struct AiSession {
  SessionId session;
  bool operator==(const AiSession&) const = default;
};
struct Human {
  std::string principal_ref;  // "human://"
  bool operator==(const Human&) const = default;
};
struct Service {
  std::string principal_ref;  // "service://"
  bool operator==(const Service&) const = default;
};
struct Unknown {
  std::string local_ref;  // "unknown://"
  bool operator==(const Unknown&) const = default;
};
}  // namespace principal_ref_variant

struct PrincipalRef {
  using AiSession = principal_ref_variant::AiSession;
  using Human = principal_ref_variant::Human;
  using Service = principal_ref_variant::Service;
  using Unknown = principal_ref_variant::Unknown;
  std::variant<AiSession, Human, Service, Unknown> value;
  bool operator==(const PrincipalRef&) const = default;
};

enum class PrincipalAuthentication : std::uint8_t {
  provider_receipt,
  local_capability,
  protected_channel,
  human_attestation,
  unauthenticated,
  unknown,
};
template <>
struct EnumNames<PrincipalAuthentication> {
  static constexpr std::array<std::string_view, 6> names{"provider_receipt",  "local_capability",
                                                         "protected_channel", "human_attestation",
                                                         "unauthenticated",   "unknown"};
};

enum class EvidenceConfidence : std::uint8_t { exact, high, medium, low, unknown };
template <>
struct EnumNames<EvidenceConfidence> {
  static constexpr std::array<std::string_view, 5> names{"exact", "high", "medium", "low", "unknown"};
};

// A principal with the evidence for it.
struct PrincipalEvidence {
  PrincipalRef principal;
  std::string evidence_ref;  // "evidence://"
  PrincipalAuthentication authentication = PrincipalAuthentication::unknown;
  EvidenceConfidence confidence = EvidenceConfidence::unknown;
  bool operator==(const PrincipalEvidence&) const = default;
};

// The project a trace was resolved to.
struct ProjectResolution {
  std::string work_key;
  std::string resolution_ref;  // "project-resolution://"
  bool operator==(const ProjectResolution&) const = default;
};

// A reference to an episode: a range of one trace.
struct EpisodeRef {
  std::string episode_id;  // "episode://"
  std::string trace_id;    // "trace://"
  SequenceRange range;
  bool operator==(const EpisodeRef&) const = default;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_IDENTITY_H_
