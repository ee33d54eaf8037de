#include "pty_log/header_rules.h"

#include <algorithm>
#include <array>
#include <bitset>

#include "unicode_text.h"

namespace vorlane::pty_log {
namespace {

constexpr std::string_view kClaude = "claude";
constexpr std::string_view kCodex = "codex";
constexpr std::string_view kGemini = "gemini";

constexpr std::string_view kRecordGlyph = "\u23FA";  // ⏺
constexpr std::string_view kBulletGlyph = "\u2022";  // •
constexpr std::string_view kSparkGlyph = "\u2726";   // ✦

enum class Match { kPrefix, kContains };

struct HeaderRule {
  std::string_view pattern;
  Match match;
  std::string_view provider;
};

constexpr std::array<HeaderRule, 21> kHeaderRules = {{
    {kRecordGlyph, Match::kPrefix, kClaude},  {kBulletGlyph, Match::kPrefix, kCodex},
    {kSparkGlyph, Match::kPrefix, kGemini},   {"Read(", Match::kContains, kClaude},
    {"Edit(", Match::kContains, kClaude},     {"Write(", Match::kContains, kClaude},
    {"Bash(", Match::kContains, kClaude},     {"Search(", Match::kContains, kClaude},
    {"Grep(", Match::kContains, kClaude},     {"Glob(", Match::kContains, kClaude},
    {"WebFetch(", Match::kContains, kClaude}, {"TodoWrite(", Match::kContains, kClaude},
    {"read_file", Match::kContains, kCodex},  {"write_file", Match::kContains, kCodex},
    {"shell", Match::kContains, kCodex},      {"apply_diff", Match::kContains, kCodex},
    {"ReadFile", Match::kContains, kGemini},  {"WriteFile", Match::kContains, kGemini},
    {"Shell", Match::kContains, kGemini},     {"SearchFiles", Match::kContains, kGemini},
    {"ListDir", Match::kContains, kGemini},
}};

struct OperationPrefix {
  std::string_view prefix;
  std::string_view operation;
};

constexpr std::array<OperationPrefix, 31> kOperationPrefixes = {{
    {"Read(", "Read"},
    {"Write(", "Write"},
    {"Edit(", "Edit"},
    {"Bash(", "Bash"},
    {"Bash", "Bash"},
    {"Grep(", "Grep"},
    {"Glob(", "Glob"},
    {"Task(", "Task"},
    {"TodoWrite(", "TodoWrite"},
    {"TodoWrite", "TodoWrite"},
    {"MultiEdit(", "MultiEdit"},
    {"NotebookEdit(", "NotebookEdit"},
    {"WebFetch(", "WebFetch"},
    {"WebSearch(", "WebSearch"},
    {"Search(", "Search"},
    {"AskUserQuestion(", "AskUserQuestion"},
    {"EnterPlanMode(", "EnterPlanMode"},
    {"ExitPlanMode(", "ExitPlanMode"},
    {"Skill(", "Skill"},
    {"SlashCommand(", "SlashCommand"},
    {"KillShell(", "KillShell"},
    {"TaskOutput(", "TaskOutput"},
    {"read_file", "read_file"},
    {"write_file", "write_file"},
    {"shell", "shell"},
    {"apply_diff", "apply_diff"},
    {"ReadFile", "ReadFile"},
    {"WriteFile", "WriteFile"},
    {"Shell", "Shell"},
    {"SearchFiles", "SearchFiles"},
    {"ListDir", "ListDir"},
}};

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool is_param(char c) {
  return (c >= '0' && c <= '9') || c == ';';
}
bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Each matcher returns the length of the sequence that starts at s[i] (s[i] is ESC), or 0.
std::size_t match_sgr(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i + 1] != '[') return 0;
  std::size_t j = i + 2;
  while (j < s.size() && is_param(s[j])) ++j;
  return j < s.size() && s[j] == 'm' ? j + 1 - i : 0;
}

std::size_t match_csi(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i + 1] != '[') return 0;
  std::size_t j = i + 2;
  while (j < s.size() && is_param(s[j])) ++j;
  return j < s.size() && is_letter(s[j]) ? j + 1 - i : 0;
}

std::size_t match_osc_bel(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || s[i + 1] != ']') return 0;
  const std::size_t bel = s.find(kBel, i + 2);
  return bel == std::string_view::npos ? 0 : bel + 1 - i;
}

std::size_t match_private_mode(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size() || s[i + 1] != '[' || s[i + 2] != '?') return 0;
  std::size_t j = i + 3;
  while (j < s.size() && is_param(s[j])) ++j;
  return j < s.size() && (s[j] == 'h' || s[j] == 'l') ? j + 1 - i : 0;
}

// One left-to-right pass that removes every non-overlapping match. The escape character never occurs
// inside a multi-byte UTF-8 sequence, so scanning bytes is exact.
template <class Matcher>
std::string remove_matches(std::string_view s, Matcher match) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t esc = s.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    if (const std::size_t n = match(s, esc); n > 0) {
      i = esc + n;
    } else {
      out.push_back(kEsc);
      i = esc + 1;
    }
  }
  return out;
}

std::string_view remove_leading_run(std::string_view s, std::string_view glyph) {
  while (s.starts_with(glyph)) s.remove_prefix(glyph.size());
  return s;
}

}  // namespace

bool is_header_line(std::string_view line, const std::optional<std::string>& ai_provider) {
  const std::string_view t = trim(line);
  // The bytes the line holds: a name is searched for only when each of its bytes is there.
  std::bitset<256> present;
  for (char c : t) present.set(static_cast<unsigned char>(c));
  const auto may_hold = [&present](std::string_view name) {
    return std::ranges::all_of(name,
                               [&present](char c) { return present.test(static_cast<unsigned char>(c)); });
  };
  for (const HeaderRule& rule : kHeaderRules) {
    if (ai_provider && *ai_provider != rule.provider) continue;
    if (rule.match == Match::kContains && !may_hold(rule.pattern)) continue;
    const bool hit = rule.match == Match::kPrefix ? t.starts_with(rule.pattern)
                                                  : t.find(rule.pattern) != std::string_view::npos;
    if (hit) return true;
  }
  return false;
}

std::optional<DetectedOperation> detect_operation(std::string_view header) {
  std::string_view op = trim(header);
  op = remove_leading_run(op, kRecordGlyph);
  op = remove_leading_run(op, kBulletGlyph);
  op = remove_leading_run(op, kSparkGlyph);
  op = trim_start(op);
  for (const OperationPrefix& row : kOperationPrefixes) {
    if (!op.starts_with(row.prefix)) continue;
    std::string_view rest = op.substr(row.prefix.size());
    while (rest.ends_with(')')) rest.remove_suffix(1);
    DetectedOperation found{std::string(row.operation), std::nullopt};
    if (!rest.empty()) found.target = std::string(rest);
    return found;
  }
  return std::nullopt;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  if (text.find(kEsc) == std::string_view::npos) {
    out.assign(text);
  } else {
    out = remove_matches(text, match_sgr);
    out = remove_matches(out, match_csi);
    out = remove_matches(out, match_osc_bel);
    out = remove_matches(out, match_private_mode);
  }
  std::erase(out, '\0');
  return out;
}

bool is_box_border(std::string_view text) {
  constexpr std::array<std::string_view, 3> kBorder = {"\u250C", "\u2514", "\u2500"};
  if (text.empty()) return false;
  while (!text.empty()) {
    bool matched = false;
    for (std::string_view glyph : kBorder) {
      if (text.starts_with(glyph)) {
        text.remove_prefix(glyph.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace vorlane::pty_log
