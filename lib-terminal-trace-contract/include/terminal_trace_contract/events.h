// Terminal events: one numbered fact of a trace, with its 13 kinds of body.
#ifndef TERMINAL_TRACE_CONTRACT_EVENTS_H_
#define TERMINAL_TRACE_CONTRACT_EVENTS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "terminal_trace_contract/enum_names.h"
#include "terminal_trace_contract/gaps.h"
#include "terminal_trace_contract/identity.h"
#include "terminal_trace_contract/payload.h"

namespace vorlane::trace {

enum class LifecyclePhase : std::uint8_t { discovered, spawned, attached, detached, exited, lost };
template <>
struct EnumNames<LifecyclePhase> {
  static constexpr std::array<std::string_view, 6> names{"discovered", "spawned", "attached",
                                                         "detached",   "exited",  "lost"};
};

enum class ExitDisposition : std::uint8_t { natural, signaled, forced, lost, unknown };
template <>
struct EnumNames<ExitDisposition> {
  static constexpr std::array<std::string_view, 5> names{"natural", "signaled", "forced", "lost", "unknown"};
};

enum class ExitObservedBy : std::uint8_t { process_owned, shell_reported, inferred };
template <>
struct EnumNames<ExitObservedBy> {
  static constexpr std::array<std::string_view, 3> names{"process_owned", "shell_reported", "inferred"};
};

// How the bytes of an output chunk are to be read.
enum class StreamSemantics : std::uint8_t { posix_pty_bytes, conpty_utf8_vt_presentation, rendered_snapshot };
template <>
struct EnumNames<StreamSemantics> {
  static constexpr std::array<std::string_view, 3> names{"posix_pty_bytes", "conpty_utf8_vt_presentation",
                                                         "rendered_snapshot"};
};

// The exit of the terminal's process.
struct ProcessExit {
  ExitDisposition disposition = ExitDisposition::unknown;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;
  std::optional<bool> core_dumped;
  std::optional<std::string> platform_status;
  ExitObservedBy observed_by = ExitObservedBy::inferred;
  std::optional<std::string> termination_action_ref;  // "action://"
  bool operator==(const ProcessExit&) const = default;
};

// The outcome of a resize. Tag member "status".
// Variants of ResizeResult, in declaration order.
namespace resize_result_variant {
struct Requested {
  bool operator==(const Requested&) const = default;
};
struct Applied {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Applied&) const = default;
};
struct Failed {
  std::string code;
  bool operator==(const Failed&) const = default;
};
}  // namespace resize_result_variant

struct ResizeResult {
  using Requested = resize_result_variant::Requested;
  using Applied = resize_result_variant::Applied;
  using Failed = resize_result_variant::Failed;
  std::variant<Requested, Applied, Failed> value;
  bool operator==(const ResizeResult&) const = default;
};

// What happened. Tag member "kind".
// Variants of TerminalEventBody, in declaration order.
namespace terminal_event_body_variant {
struct Lifecycle {
  LifecyclePhase phase = LifecyclePhase::discovered;
  std::optional<ProcessExit> process_exit;
  bool operator==(const Lifecycle&) const = default;
};
struct OutputChunk {
  PayloadDescriptor payload;
  StreamSemantics stream_semantics = StreamSemantics::posix_pty_bytes;
  bool operator==(const OutputChunk&) const = default;
};
struct InputAction {
  std::string action_id;  // "action://"
  bool operator==(const InputAction&) const = default;
};
struct HostControlInput {
  std::string control_ref;  // "adapter-control://"
  bool operator==(const HostControlInput&) const = default;
};
struct Resize {
  std::uint16_t requested_cols = 0;
  std::uint16_t requested_rows = 0;
  ResizeResult result;
  bool operator==(const Resize&) const = default;
};
struct Process {
  std::uint32_t pid = 0;
  std::string executable_ref;  // "executable://"
  bool operator==(const Process&) const = default;
};
struct Checkpoint {
  std::string checkpoint_ref;  // "checkpoint://"
  bool complete = false;
  bool operator==(const Checkpoint&) const = default;
};
struct Gap {
  TraceGap gap;
  bool operator==(const Gap&) const = default;
};
struct Eof {
  bool operator==(const Eof&) const = default;
};
struct Error {
  std::string code;
  bool operator==(const Error&) const = default;
};
struct Attached {
  std::string relation_id;  // "relation://"
  bool operator==(const Attached&) const = default;
};
struct Detached {
  std::string relation_id;  // "relation://"
  bool operator==(const Detached&) const = default;
};
struct RetentionTombstone {
  std::string tombstone_ref;  // "tombstone://"
  bool operator==(const RetentionTombstone&) const = default;
};
}  // namespace terminal_event_body_variant

struct TerminalEventBody {
  using Lifecycle = terminal_event_body_variant::Lifecycle;
  using OutputChunk = terminal_event_body_variant::OutputChunk;
  using InputAction = terminal_event_body_variant::InputAction;
  using HostControlInput = terminal_event_body_variant::HostControlInput;
  using Resize = terminal_event_body_variant::Resize;
  using Process = terminal_event_body_variant::Process;
  using Checkpoint = terminal_event_body_variant::Checkpoint;
  using Gap = terminal_event_body_variant::Gap;
  using Eof = terminal_event_body_variant::Eof;
  using Error = terminal_event_body_variant::Error;
  using Attached = terminal_event_body_variant::Attached;
  using Detached = terminal_event_body_variant::Detached;
  using RetentionTombstone = terminal_event_body_variant::RetentionTombstone;
  std::variant<Lifecycle, OutputChunk, InputAction, HostControlInput, Resize, Process, Checkpoint, Gap, Eof,
               Error, Attached, Detached, RetentionTombstone>
      value;
  bool operator==(const TerminalEventBody&) const = default;
};

// One numbered fact of a terminal trace.
struct TerminalEvent {
  std::uint32_t schema_version = kTraceSchemaVersion;
  std::string event_id;  // "event://"
  std::string trace_id;  // "trace://"
  std::uint64_t sequence = 0;
  std::uint64_t occurred_at_ms = 0;
  TerminalEventBody body;
  bool operator==(const TerminalEvent&) const = default;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_EVENTS_H_
