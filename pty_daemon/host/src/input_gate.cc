#include "pty_host/input_gate.h"

#include <vector>

#include "pty_host/utf8.h"
#include "vorlane/json/text.h"

namespace vorlane::pty {
namespace {

constexpr char kEsc = 0x1B;
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr char32_t kCtrlC = 0x03;
constexpr char32_t kCtrlU = 0x15;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Trims, collapses runs of white space to one space and lower-cases ASCII letters.
std::string normalise_line(std::string_view line) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const Utf8Step s = decode_utf8_step(line.substr(i));
    const std::string_view bytes = line.substr(i, s.length);
    i += s.length;
    if (s.kind == Utf8Step::Kind::kValid && json::is_white_space(s.code_point)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    for (char c : bytes) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

void pop_last_char(std::string& line) {
  if (line.empty()) return;
  std::size_t end = line.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  line.resize(end);
}

}  // namespace

std::string_view input_gate_rule_name(InputGateRule rule) {
  switch (rule) {
    case InputGateRule::kRmRfRoot:
      return "rm_rf_root";
    case InputGateRule::kMkfsDevice:
      return "mkfs_device";
    case InputGateRule::kDdDevice:
      return "dd_device";
    case InputGateRule::kForkBomb:
      return "fork_bomb";
    case InputGateRule::kRemotePipeShell:
      return "remote_pipe_shell";
    case InputGateRule::kTooLong:
      return "too_long";
  }
  return "too_long";
}

bool input_gate_enabled_from(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v(json::trim_white_space(*value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool input_gate_enabled() {
  // A value that is not valid UTF-8 counts as absent.
  return input_gate_enabled_from(env_utf8("VORLANE_DAEMON_INPUT_GATE"));
}

std::optional<InputGateRule> match_gate_rules(std::string_view line) {
  if (contains(line, "rm -rf /") || contains(line, "rm -fr /")) return InputGateRule::kRmRfRoot;
  if (contains(line, "mkfs")) return InputGateRule::kMkfsDevice;
  if (contains(line, "dd ") && contains(line, " of=/dev/")) return InputGateRule::kDdDevice;
  if (contains(line, ":(){:|:&};:")) return InputGateRule::kForkBomb;
  if ((contains(line, "curl ") || contains(line, "wget ")) &&
      (contains(line, "| sh") || contains(line, "| bash")))
    return InputGateRule::kRemotePipeShell;
  return std::nullopt;
}

// The bytes of one chunk that are judged as typed input.
struct InputGate::Typed {
  std::string bytes;    // outside a paste and outside the markers
  bool escape = false;  // an escape byte of this chunk lies outside a paste (a marker's own included)
};

InputGate::Typed InputGate::follow_paste(std::string_view chunk) {
  Typed typed;
  bool escape_here = false;  // a marker being matched began in this chunk
  std::size_t i = 0;
  while (i < chunk.size()) {
    const std::string_view marker = in_paste_ ? kPasteEnd : kPasteStart;
    const char b = chunk[i];
    if (marker_matched_ > 0) {
      if (b != marker[marker_matched_]) {
        // Not a marker: an ordinary escape sequence, or pasted text. The byte is looked at afresh.
        marker_matched_ = 0;
        continue;
      }
      ++i;
      if (++marker_matched_ == marker.size()) {
        if (in_paste_ && escape_here) typed.escape = true;
        in_paste_ = !in_paste_;
        marker_matched_ = 0;
      }
      continue;
    }
    if (b == kEsc) {
      marker_matched_ = 1;
      escape_here = true;
      if (!in_paste_) typed.escape = true;
    } else if (!in_paste_) {
      typed.bytes.push_back(b);
    }
    ++i;
  }
  return typed;
}

std::optional<InputGateRule> InputGate::classify(std::string_view chunk) {
  const bool paste_before = in_paste_;
  const std::size_t matched_before = marker_matched_;
  std::string typed_bytes;
  std::string_view typed = chunk;
  // Plain typing (no paste, no escape) is judged in place; anything else is sorted out first.
  if (in_paste_ || marker_matched_ > 0 || chunk.find(kEsc) != std::string_view::npos) {
    Typed sorted = follow_paste(chunk);
    if (sorted.escape) return std::nullopt;
    typed_bytes = std::move(sorted.bytes);
    typed = typed_bytes;
  }
  if (typed.empty()) return std::nullopt;
  std::string line_before = line_;
  std::optional<InputGateRule> rule = scan(typed);
  // A blocked chunk never reaches the shell: its pending line and paste state are what they were before.
  if (rule) {
    line_ = std::move(line_before);
    in_paste_ = paste_before;
    marker_matched_ = matched_before;
  }
  return rule;
}

std::optional<InputGateRule> InputGate::scan(std::string_view chunk) {
  const std::string text = utf8_lossy(chunk);
  std::string_view rest(text);
  std::size_t i = 0;
  while (i < rest.size()) {
    const Utf8Step s = decode_utf8_step(rest.substr(i));
    const char32_t c = s.code_point;
    const std::string_view bytes = rest.substr(i, s.length);
    i += s.length;
    if (c == 0x08 || c == 0x7F) {
      pop_last_char(line_);
    } else if (c == 0x0A || c == 0x0D) {
      const std::string normal = normalise_line(line_);
      line_.clear();
      if (normal.empty()) continue;
      if (auto rule = match_gate_rules(normal)) return rule;
    } else if (c == kCtrlC || c == kCtrlU) {
      line_.clear();
    } else if (c < 0x20 || (c >= 0x80 && c <= 0x9F)) {
      // other control characters (a tab too) do not enter the line
    } else {
      line_.append(bytes);
      if (line_.size() > kMaxLineBytes) {
        line_.clear();
        return InputGateRule::kTooLong;
      }
    }
  }
  return std::nullopt;
}

}  // namespace vorlane::pty
