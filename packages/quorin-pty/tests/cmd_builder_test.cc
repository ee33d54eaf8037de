// The command builder, its environment merge and the Windows-flavoured pure rules.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorin_pty/cmd_builder.h"
#include "quorin_pty/log.h"
#include "quorin_pty/pty.h"
#include "quorin_pty/text.h"
#include "quorin_pty/windows_rules.h"

namespace quorin_pty {
namespace {

using vorlane::platform::kRegExpandSz;
using vorlane::platform::kRegMultiSz;
using vorlane::platform::kRegSz;
using vorlane::platform::RegistryHive;
using vorlane::platform::RegistryValue;

// Records every log record while alive.
class LogCapture {
 public:
  LogCapture() {
    records().clear();
    set_log_sink(&sink);
  }
  ~LogCapture() { set_log_sink(nullptr); }
  static std::vector<std::string>& records() {
    static std::vector<std::string> r;
    return r;
  }

 private:
  static void sink(LogLevel, std::string_view target, std::string_view text) {
    records().push_back(std::string(target) + " " + std::string(text));
  }
};

class FakeRegistry final : public vorlane::platform::RegistryEnvironmentSource {
 public:
  std::optional<std::vector<RegistryValue>> system, user;
  std::optional<std::vector<RegistryValue>> read(RegistryHive hive) const override {
    return hive == RegistryHive::kSystem ? system : user;
  }
};

RegistryValue reg(std::u16string name, std::uint32_t type, std::u16string data) {
  return RegistryValue{std::move(name), type, std::move(data)};
}

EnvLookup lookup_from(std::vector<std::pair<std::u16string, std::u16string>> vars) {
  return [vars](std::u16string_view name) -> std::optional<std::u16string> {
    for (const auto& [n, v] : vars) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
}

std::string block_text(const std::u16string& block) {
  std::string out = utf16_to_wtf8(block);
  for (char& c : out) c = c == 0 ? '|' : c;
  return out;
}

TEST(QuorinSearchListTest, SplitsOnSemicolonsOutsideQuotes) {
  struct Case {
    std::string list;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"", {""}},
      {"a;", {"a", ""}},
      {R"(C:\a;"C:\b;c")", {R"(C:\a)", R"(C:\b;c)"}},
      {R"(x"y"z;;w)", {"xyz", "", "w"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_search_list(c.list), c.entries) << c.list;
}

TEST(QuorinWindowsPathTest, JoinAndExtensionRules) {
  EXPECT_EQ(join_windows_path(R"(C:\bin)", "pwsh"), R"(C:\bin\pwsh)");
  EXPECT_EQ(join_windows_path(R"(C:\bin\)", "pwsh"), R"(C:\bin\pwsh)");
  EXPECT_EQ(join_windows_path("", "pwsh"), "pwsh");
  EXPECT_EQ(join_windows_path(R"(C:\bin)", R"(D:\x\y.exe)"), R"(D:\x\y.exe)");
  EXPECT_EQ(with_extension(R"(C:\b\tool.sh)", "EXE"), R"(C:\b\tool.EXE)");
  EXPECT_EQ(with_extension(R"(C:\b\pwsh)", "EXE"), R"(C:\b\pwsh.EXE)");
  EXPECT_EQ(with_extension(R"(C:\b.d\.profile)", "EXE"), R"(C:\b.d\.profile.EXE)");
}

TEST(QuorinWindowsPathTest, SearchTriesPlainNameThenExtensionsPerEntry) {
  struct Case {
    const char* what;
    std::string program;
    std::string path;
    std::optional<std::string> pathext;
    std::set<std::string> existing;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"pwsh found as pwsh.EXE in the first entry that has it",
       "pwsh",
       R"(C:\a;C:\b;C:\c)",
       std::nullopt,
       {R"(C:\b\pwsh.EXE)", R"(C:\c\pwsh.EXE)"},
       R"(C:\b\pwsh.EXE)"},
      {"the extension is replaced, not appended",
       "tool.sh",
       R"(C:\a)",
       std::nullopt,
       {R"(C:\a\tool.EXE)"},
       R"(C:\a\tool.EXE)"},
      {"plain name before the extensions",
       "tool",
       R"(C:\a)",
       ".COM;.EXE",
       {R"(C:\a\tool)", R"(C:\a\tool.COM)"},
       R"(C:\a\tool)"},
      {"whole entry before the next one",
       "tool",
       R"(C:\a;C:\b)",
       ".COM;.EXE",
       {R"(C:\a\tool.EXE)", R"(C:\b\tool)"},
       R"(C:\a\tool.EXE)"},
      {"unusable PATHEXT entries are skipped",
       "tool",
       R"(C:\a)",
       ";.BAT;",
       {R"(C:\a\tool.BAT)"},
       R"(C:\a\tool.BAT)"},
      {"nothing found", "tool", R"(C:\a)", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> probed;
    auto exists = [&](const std::string& p) {
      probed.push_back(p);
      return c.existing.contains(p);
    };
    std::optional<std::string_view> ext;
    if (c.pathext) ext = *c.pathext;
    EXPECT_EQ(search_windows_path(c.program, c.path, ext, exists), c.found) << c.what;
  }
}

TEST(QuorinCommandLineTest, QuotesItemsByTheBackslashRules) {
  struct Case {
    std::u16string item;
    std::u16string quoted;
  };
  const Case cases[] = {
      {u"", u"\"\""},
      {u"plain", u"plain"},
      {u"a\"b", u"\"a\\\"b\""},
      {u"has space\\", u"\"has space\\\\\""},
      {u"C:\\dir\\no-space", u"C:\\dir\\no-space"},
      {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
      {u"tab\there", u"\"tab\there\""},
      {u"cr\ronly", u"cr\ronly"},
  };
  for (const Case& c : cases) {
    std::u16string out;
    append_command_line_item(out, c.item);
    EXPECT_EQ(out, c.quoted);
  }
}

TEST(QuorinCommandLineTest, NulIsRefusedInArgumentsButNotInTheWindowsProgram) {
  auto never = [](const std::string&) { return false; };
  CmdBuilder ok = CmdBuilder::create_with_env(std::string_view("pro\0g", 5), {});
  ok.arg("two words");
  auto line = ok.windows_command_line(never);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->command_line, std::u16string(u"pro\0g \"two words\"\0", 18));
  EXPECT_EQ(line->application_name, std::u16string(u"pro\0g\0", 6));

  CmdBuilder bad = CmdBuilder::create_with_env("prog", {});
  bad.arg(std::string_view("x\0y", 3));
  auto refused = bad.windows_command_line(never);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "invalid encoding for command line argument \"x\\0y\"");
}

TEST(QuorinExpandTest, ExpandsKnownNamesAndKeepsTheRest) {
  auto lookup = lookup_from({{u"HOME", u"/h"}, {u"B", u"bee"}});
  struct Case {
    std::u16string in;
    std::u16string out;
  };
  const Case cases[] = {
      {u"%HOME%\\x", u"/h\\x"}, {u"%NOPE%", u"%NOPE%"}, {u"%NOPE%B%", u"%NOPEbee"},
      {u"100%", u"100%"},       {u"%%", u"%%"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_environment_strings(c.in, lookup), c.out);
  EXPECT_EQ(expand_environment_strings(u"%B%", lookup_from({{u"B", std::u16string(40000, u'x')}})),
            std::nullopt);
}

TEST(QuorinRegistryValueTest, ConvertsByType) {
  auto lookup = lookup_from({{u"ROOT", u"/r"}, {u"BIG", std::u16string(40000, u'x')}});
  EXPECT_EQ(registry_value_text(reg(u"A", kRegSz, std::u16string(u"v\0\0", 3)), lookup), "v");
  EXPECT_EQ(registry_value_text(reg(u"A", kRegMultiSz, std::u16string(u"a\0b\0\0", 5)), lookup),
            std::string("a\0b", 3));
  EXPECT_EQ(registry_value_text(reg(u"A", kRegExpandSz, std::u16string(u"%ROOT%\\bin\0", 11)), lookup),
            "/r\\bin");
  // A failed expansion keeps the raw text instead of emptying the variable.
  EXPECT_EQ(registry_value_text(reg(u"A", kRegExpandSz, std::u16string(u"%BIG%;x\0", 8)), lookup), "%BIG%;x");
  EXPECT_EQ(registry_value_text(reg(u"A", 4, u"1234"), lookup), std::nullopt);
  EXPECT_EQ(registry_value_text(reg(std::u16string(1, char16_t(0xD800)), kRegSz, u"v"), lookup),
            std::nullopt);
}

TEST(QuorinBaseEnvironmentTest, MergesProcessSystemAndUserValuesInOrder) {
  LogCapture logs;
  FakeRegistry registry;
  registry.system = std::vector<RegistryValue>{
      reg(u"Path", kRegSz, u"C:\\sys"),
      reg(u"username", kRegSz, u"sys-user"),
      reg(u"TOOLS", kRegExpandSz, u"%HOMEDRIVE%\\tools"),
      reg(u"API_TOKEN", kRegSz, u"s3cret-value"),
  };
  registry.user = std::vector<RegistryValue>{
      reg(u"PATH", kRegSz, u"C:\\user"),
      reg(u"USERNAME", kRegSz, u"me"),
      reg(u"IGNORED", 3, u"binary"),
  };
  const std::vector<std::string> process = {"=C:=C:\\here", "HOMEDRIVE=C:", "PATH=/proc/path",
                                            "noequals",     "dup=first",    "DUP=second"};
  EnvMap env = base_environment(process, registry);
  auto value = [&](std::string key) {
    return env.contains(key) ? env.at(key).value : std::string("<absent>");
  };
  EXPECT_EQ(value("=c:"), "C:\\here");
  EXPECT_EQ(value("path"), "C:\\sys;C:\\user");
  EXPECT_EQ(env.at("path").name, "PATH");
  EXPECT_EQ(value("username"), "me");
  EXPECT_EQ(value("tools"), "C:\\tools");
  EXPECT_EQ(value("dup"), "second");
  EXPECT_EQ(value("ignored"), "<absent>");
  EXPECT_EQ(value("noequals"), "<absent>");
  // Names reach the log, values never do.
  bool named = false;
  for (const std::string& r : LogCapture::records()) {
    EXPECT_EQ(r.find("s3cret-value"), std::string::npos) << r;
    EXPECT_EQ(r.find("C:\\user"), std::string::npos) << r;
    named = named || r == "conwright::cmdbuilder adding SYS env: \"API_TOKEN\"";
  }
  EXPECT_TRUE(named);
}

TEST(QuorinBaseEnvironmentTest, UnopenableKeysAreSkipped) {
  FakeRegistry none;
  EnvMap env = base_environment(std::vector<std::string>{"A=1"}, none);
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env.at("a").value, "1");
  EXPECT_EQ(vorlane::platform::system_registry_environment()->read(RegistryHive::kSystem), std::nullopt);
}

TEST(QuorinCmdBuilderTest, NamesDifferingInCaseAreOneVariable) {
  CmdBuilder b = CmdBuilder::create_with_env("prog", {});
  b.env("Path", "first");
  b.env("PATH", "second");
  EXPECT_EQ(b.get_env("path"), "second");
  b.env("_UNDER", "u");
  b.env("Äpfel", "ä");
  EXPECT_EQ(b.get_env("äPFEL"), "ä");
  EXPECT_EQ(block_text(b.environment_block()), "_UNDER=u|PATH=second|Äpfel=ä||");
  EXPECT_EQ(CmdBuilder::create_with_env("prog", {}).environment_block(), std::u16string(2, u'\0'));
  EXPECT_EQ(normalise_env_name("\xff"
                               "ABC"),
            "\xff"
            "ABC");
}

TEST(QuorinCmdBuilderTest, PosixCommandSearchesPathWithColons) {
  auto dir = std::filesystem::temp_directory_path() / ("cmdbuilder-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a" / "tool");  // a folder is not a program
  std::filesystem::create_directories(dir / "b");
  std::filesystem::copy_file("/bin/true", dir / "b" / "tool");
  CmdBuilder b = CmdBuilder::create_with_env("tool", {});
  b.env("PATH", (dir / "a").string() + "::" + (dir / "b").string());
  b.args({"x", "y"});
  b.env("K", "v");
  auto cmd = b.posix_command();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->program, (dir / "b" / "tool").string());
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{"tool", "x", "y"}));
  EXPECT_EQ(cmd->envp,
            (std::vector<std::string>{"K=v", "PATH=" + (dir / "a").string() + "::" + (dir / "b").string()}));
  // A relative path is taken from this process's folder, whatever folder the child starts in.
  CmdBuilder rel = CmdBuilder::create_with_env("./b/tool", {});
  rel.cwd("/");
  EXPECT_EQ(rel.posix_command()->program, std::filesystem::current_path().string() + "/./b/tool");
  std::filesystem::remove_all(dir);
}

TEST(QuorinCmdBuilderTest, CurrentDirectoryPrefersAnExistingCwdThenTheProfile) {
  auto dir = std::filesystem::temp_directory_path();
  CmdBuilder b = CmdBuilder::create_with_env("prog", {});
  EXPECT_EQ(b.current_directory(), std::nullopt);
  b.env("HOME", dir.string());
  EXPECT_EQ(b.current_directory(), dir.string());
  b.env("USERPROFILE", "/");
  EXPECT_EQ(b.current_directory(), "/");
  b.cwd("/no/such/folder");  // passed over silently
  EXPECT_EQ(b.current_directory(), "/");
  b.cwd(dir.string());
  EXPECT_EQ(b.current_directory(), dir.string());
}

TEST(QuorinQuotedFormTest, EscapesLikeTheMessagesShowIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {std::string("a\0b", 3), R"("a\0b")"},
      {"t\tr\rn\n\\\"'", R"("t\tr\rn\n\\\"'")"},
      {"\x07", R"("\u{7}")"},
      {"e\xcc\x81", R"("e\u{301}")"},     // combining acute accent
      {"\xed\xa0\x80", R"("\u{d800}")"},  // unpaired surrogate in WTF-8
      {"ü ok", "\"ü ok\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_form(c.in), c.out);
}

TEST(QuorinCreationFlagsTest, RequestedFlagsAndTheWarning) {
  struct Case {
    ConPtyBackendOptions options;
    std::uint32_t flags;
    std::size_t warnings;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{0, true, true, false, true}, kWin32InputModeFlag, 1},
      {{1, true, false, true, false}, 1 | kResizeQuirkFlag, 0},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    EXPECT_EQ(creation_flags(c.options), c.flags);
    EXPECT_EQ(LogCapture::records().size(), c.warnings);
  }
}

}  // namespace
}  // namespace quorin_pty
