// The fixed vocabulary of assistant tool calls as they appear on screen.
//
// Header rules (first match wins; "prefix" = the trimmed line begins with the pattern, "contains" = the
// pattern occurs anywhere in it; every rule belongs to one provider):
//   claude: prefix U+23FA; contains Read( Edit( Write( Bash( Search( Grep( Glob( WebFetch( TodoWrite(
//   codex:  prefix U+2022; contains read_file write_file shell apply_diff
//   gemini: prefix U+2726; contains ReadFile WriteFile Shell SearchFiles ListDir
// With a provider only that provider's rules apply. Matching is case-sensitive; trimming removes Unicode
// white space.
//
// Operation prefixes are tried in table order on the header with its leading runs of U+23FA, U+2022 and
// U+2726 removed (in that order) and its start trimmed; the operation is the prefix without "(", the
// target is the rest without its trailing run of ")".
//
// strip_ansi removes, in four passes each over the previous pass's output: ESC [ [0-9;]* m, then
// ESC [ [0-9;]* [A-Za-z], then ESC ] ... BEL (up to the first bell), then ESC [ ? [0-9;]* [hl]; then
// every NUL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlane::pty_log {

bool is_header_line(std::string_view line, const std::optional<std::string>& ai_provider);

struct DetectedOperation {
  std::string operation;
  std::optional<std::string> target;
  friend bool operator==(const DetectedOperation&, const DetectedOperation&) = default;
};
std::optional<DetectedOperation> detect_operation(std::string_view header);

std::string strip_ansi(std::string_view text);

// Whether the text is one or more of U+250C, U+2514 and U+2500 and nothing else: a box border.
bool is_box_border(std::string_view text);

}  // namespace vorlane::pty_log
