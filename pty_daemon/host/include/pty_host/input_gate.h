// The input gate: follows the line being typed into a session and refuses a chunk of input that would
// complete one of a few destructive command lines.
//
// The gate line models the shell's pending line: characters of written chunks are added, backspace and
// delete take the last character back, a line end judges the line. A refused chunk is dropped whole and
// never reaches the shell, so the gate line goes back to what it was before that chunk: the blocked
// line stays pending and a second Enter is judged (and blocked) again until the line is changed.
// Ctrl-C and Ctrl-U discard the shell's pending line and so clear the gate line too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlane::pty {

enum class InputGateRule { kRmRfRoot, kMkfsDevice, kDdDevice, kForkBomb, kRemotePipeShell, kTooLong };

// "rm_rf_root", "mkfs_device", "dd_device", "fork_bomb", "remote_pipe_shell", "too_long".
std::string_view input_gate_rule_name(InputGateRule rule);

// The gate switch from the value of VORLANE_DAEMON_INPUT_GATE (absent: on).
bool input_gate_enabled_from(const std::optional<std::string>& value);
// Reads VORLANE_DAEMON_INPUT_GATE now.
bool input_gate_enabled();

class InputGate {
 public:
  static constexpr std::size_t kMaxLineBytes = 4096;

  // The rule that blocks the chunk, or nothing when it may be written.
  std::optional<InputGateRule> classify(std::string_view chunk);
  const std::string& line() const { return line_; }

 private:
  std::optional<InputGateRule> scan(std::string_view chunk);
  std::string line_;
};

// Tests one finished line against the rules (after normalisation); exposed for tests.
std::optional<InputGateRule> match_gate_rules(std::string_view line);

}  // namespace vorlane::pty
