#include "pty_log/header_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorlane::pty_log {
namespace {

struct HeaderCase {
  std::string line;
  std::optional<std::string> provider;
  bool header;
};

TEST(HeaderRules, HeaderLinesByRuleAndProvider) {
  const HeaderCase cases[] = {
      {"   \u23FA Read(x)", std::nullopt, true},  // trimmed before the prefix test
      {"\u3000\u2022 Ran tests", std::nullopt, true},
      {"\u2726 thinking", std::nullopt, true},
      {"x \u23FA y", std::nullopt, false},  // the glyphs count only as a prefix
      {"my_shell_script.sh", std::nullopt, true},
      {"my_shell_script.sh", "claude", false},
      {"my_shell_script.sh", "codex", true},
      {"Shell(", std::nullopt, true},
      {"Shell(", "codex", false},  // case-sensitive: "shell" is not in "Shell("
      {"Shell(", "gemini", true},
      {"bash(ls)", std::nullopt, false},
      {"see Read(a)", "claude", true},
      {"see Read(a)", "gemini", false},
      {"\u23FA Read(a)", "other", false},
      {"WebFetch(u)", "claude", true},
      {"ListDir .", "gemini", true},
      {"", std::nullopt, false},
      {"   ", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_header_line(c.line, c.provider), c.header) << c.line << " / " << c.provider.value_or("-");
  }
}

struct OperationCase {
  std::string header;
  std::optional<DetectedOperation> expected;
};

TEST(HeaderRules, OperationPrefixes) {
  const OperationCase cases[] = {
      {"\u23FA Read(app/config.json)", DetectedOperation{"Read", "app/config.json"}},
      {"\u23FARead(x))", DetectedOperation{"Read", "x"}},
      {"\u23FA \u2022 Read(x)", std::nullopt},
      {"\u2022\u23FA Read(x)", std::nullopt},
      {"\u23FA\u23FA\u2022\u2022\u2726 Edit(f)", DetectedOperation{"Edit", "f"}},
      {"Bash", DetectedOperation{"Bash", std::nullopt}},
      {"BashOutput(3)", DetectedOperation{"Bash", "Output(3"}},
      {"Bash(npm test)", DetectedOperation{"Bash", "npm test"}},
      {"Bash()", DetectedOperation{"Bash", std::nullopt}},
      {"TodoWrite", DetectedOperation{"TodoWrite", std::nullopt}},
      {"Task(x)", DetectedOperation{"Task", "x"}},
      {"TaskOutput(y)", DetectedOperation{"TaskOutput", "y"}},
      {"WebSearch(q)", DetectedOperation{"WebSearch", "q"}},
      {"Search(pattern)", DetectedOperation{"Search", "pattern"}},
      {"  read_file src/a.rs  ", DetectedOperation{"read_file", " src/a.rs"}},
      {"\u2726 ReadFile a.txt", DetectedOperation{"ReadFile", " a.txt"}},
      {"Update(file.txt)", std::nullopt},
      {"read(x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_operation(c.header), c.expected) << c.header;
}

TEST(HeaderRules, StripAnsi) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b[?25l", ""},
      {"\x1b[1;32mok\x1b[K", "ok"},
      // An operating-system command ended by ESC \ is removed only up to a later bell.
      {"\x1b]0;t\x1b\\text", "\x1b]0;t\x1b\\text"},
      {"a\x1b]0;t\x1b\\b\x07"
       "c",
       "ac"},
      // Each pass sees the previous pass's output once.
      {"\x1b[\x1b[0m31m", ""},
      {"\x1b[\x1b[31m0m", ""},
      {std::string("\x1b[3\0m", 5), "\x1b[3m"},
      {std::string("a\0b", 3), "ab"},
      {"\x1b[38;5;208mx", "x"},
      {"\x1b[2J\x1b[H", ""},
      {"\x1b[>0c", "\x1b[>0c"},
      {"\x1b", "\x1b"},
      {"\u23FA \x1b[1mRead\x1b[22m(a)", "\u23FA Read(a)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_ansi(in), out);
}

TEST(HeaderRules, BoxBorder) {
  EXPECT_TRUE(is_box_border("\u250C\u2500\u2500\u2500"));
  EXPECT_TRUE(is_box_border("\u2514\u2500"));
  EXPECT_TRUE(is_box_border("\u2500"));
  EXPECT_FALSE(is_box_border(""));
  EXPECT_FALSE(is_box_border("\u250C\u2500\u2510"));  // the right corner is not part of the pattern
  EXPECT_FALSE(is_box_border("\u2502 title \u2502"));
  // U+2501 shares its first two bytes with U+2500: a byte class would take it.
  EXPECT_FALSE(is_box_border("\u2501\u2501"));
}

}  // namespace
}  // namespace vorlane::pty_log
