// Control actions on a terminal, and the attribution a control request carries for one.
#ifndef TERMINAL_TRACE_CONTRACT_ACTIONS_H_
#define TERMINAL_TRACE_CONTRACT_ACTIONS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "terminal_trace_contract/enum_names.h"
#include "terminal_trace_contract/identity.h"
#include "terminal_trace_contract/payload.h"

namespace vorlane::trace {

// What kind of action. Tag member "kind".
// Variants of ControlActionKind, in declaration order.
namespace control_action_kind_variant {
struct Command {
  bool operator==(const Command&) const = default;
};
struct Keystrokes {
  bool operator==(const Keystrokes&) const = default;
};
struct Paste {
  bool operator==(const Paste&) const = default;
};
struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};
struct Signal {
  std::string signal;
  bool operator==(const Signal&) const = default;
};
struct Attach {
  bool operator==(const Attach&) const = default;
};
struct Detach {
  bool operator==(const Detach&) const = default;
};
struct Fetch {
  bool operator==(const Fetch&) const = default;
};
struct Expect {
  bool operator==(const Expect&) const = default;
};
struct Control {
  std::string verb;
  bool operator==(const Control&) const = default;
};
}  // namespace control_action_kind_variant

struct ControlActionKind {
  using Command = control_action_kind_variant::Command;
  using Keystrokes = control_action_kind_variant::Keystrokes;
  using Paste = control_action_kind_variant::Paste;
  using Resize = control_action_kind_variant::Resize;
  using Signal = control_action_kind_variant::Signal;
  using Attach = control_action_kind_variant::Attach;
  using Detach = control_action_kind_variant::Detach;
  using Fetch = control_action_kind_variant::Fetch;
  using Expect = control_action_kind_variant::Expect;
  using Control = control_action_kind_variant::Control;
  std::variant<Command, Keystrokes, Paste, Resize, Signal, Attach, Detach, Fetch, Expect, Control> value;
  bool operator==(const ControlActionKind&) const = default;
};

// Byte accounting of an action's input.
struct ActionApplication {
  SequenceRange requested_range;
  std::optional<SequenceRange> applied_range;
  std::uint64_t requested_byte_count = 0;
  std::uint64_t applied_byte_count = 0;
  bool operator==(const ActionApplication&) const = default;
};

enum class ActionOutcome : std::uint8_t {
  requested,
  accepted,
  applied,
  partially_applied,
  rejected,
  failed,
  unknown,
};
template <>
struct EnumNames<ActionOutcome> {
  static constexpr std::array<std::string_view, 7> names{
      "requested", "accepted", "applied", "partially_applied", "rejected", "failed", "unknown"};
};

struct TerminalControlAction {
  std::uint32_t schema_version = kTraceSchemaVersion;
  std::string action_id;  // "action://"
  std::string trace_id;   // "trace://"
  std::uint64_t sequence = 0;
  std::uint64_t occurred_at_ms = 0;
  TerminalRef target;
  PrincipalEvidence requested_by;
  PrincipalEvidence executed_by;
  std::optional<PrincipalEvidence> on_behalf_of;
  std::optional<std::string> run_ref;  // "run://"
  ControlActionKind action;
  PayloadDescriptor input;
  ActionApplication application;
  std::optional<std::string> writer_authority_ref;  // "writer-authority://"
  ActionOutcome outcome = ActionOutcome::requested;
  bool operator==(const TerminalControlAction&) const = default;
};

// Who asked for one control action on which PTY session incarnation (read from control requests).
struct TerminalControlAttribution {
  std::uint32_t schema_version = kTraceSchemaVersion;
  std::string action_id;  // "action://"
  std::uint64_t requested_at_ms = 0;
  PtySessionRef target_pty;
  PrincipalEvidence requested_by;
  std::optional<PrincipalEvidence> on_behalf_of;
  std::optional<std::string> run_ref;  // "run://"
  bool operator==(const TerminalControlAttribution&) const = default;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_ACTIONS_H_
