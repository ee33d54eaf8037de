// The input gate: follows the line being typed into a session and refuses a chunk of input that would
// complete one of a few destructive command lines.
//
// The gate line models the shell's pending line: characters of written chunks are added, backspace and
// delete take the last character back, a line end judges the line. A refused chunk is dropped whole and
// never reaches the shell, so the gate line goes back to what it was before that chunk: the blocked
// line stays pending and a second Enter is judged (and blocked) again until the line is changed.
// Ctrl-C and Ctrl-U discard the shell's pending line and so clear the gate line too.
//
// A chunk holding an escape sequence passes unexamined and leaves the gate line alone. A bracketed paste
// is followed across chunks: from the opening marker ESC [ 2 0 0 ~ to the closing marker ESC [ 2 0 1 ~
// every byte passes unexamined and stays out of the gate line, however the reads cut the paste or its
// markers. So a chunk passes unexamined when it holds an escape byte outside a paste (a marker's own
// included); otherwise its bytes outside a paste, less the rest of a marker begun in the last chunk, are
// scanned as typed input. The paste state is a flag and how much of a marker ended the last chunk (at most
// five bytes, counted, not kept); like the gate line it belongs to one connection, lasts until the closing
// marker or the connection's end, and a refused chunk restores it.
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
  bool in_paste() const { return in_paste_; }

 private:
  struct Typed;
  Typed follow_paste(std::string_view chunk);
  std::optional<InputGateRule> scan(std::string_view chunk);

  std::string line_;
  bool in_paste_ = false;
  std::size_t marker_matched_ = 0;  // bytes of the awaited marker that ended the last chunk
};

// Tests one finished line against the rules (after normalisation); exposed for tests.
std::optional<InputGateRule> match_gate_rules(std::string_view line);

}  // namespace vorlane::pty
