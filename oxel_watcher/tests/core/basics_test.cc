// Command line and the log line format.
#include <gtest/gtest.h>

#include "oxel_watcher/cli.h"
#include "oxel_watcher/error.h"
#include "oxel_watcher/log.h"
#include "test_support.h"

namespace vorlane::watcher {
namespace {

TEST(CommandLine, OnlyTheFirstArgumentCountsExactly) {
  struct Case {
    std::vector<std::string> args;
    CliAction action;
  } cases[] = {
      {{}, CliAction::kRun},
      {{"--help"}, CliAction::kHelp},
      {{"-h", "extra", "--version"}, CliAction::kHelp},
      {{"-V"}, CliAction::kVersion},
      {{"--version"}, CliAction::kVersion},
      {{"run", "-h"}, CliAction::kRun},
      {{"--HELP"}, CliAction::kRun},
      {{"-v"}, CliAction::kRun},
      {{""}, CliAction::kRun},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_command_line(c.args), c.action) << (c.args.empty() ? "(none)" : c.args.front());
  }
}

TEST(CommandLine, UsageTextIs232BytesAndStartsWithTheVersionLine) {
  EXPECT_EQ(kUsageText.size(), 232u);
  EXPECT_TRUE(kUsageText.starts_with(kVersionLine));
  EXPECT_EQ(kVersionLine, "vorlane-oxel-watcher 0.4.1\n");
  EXPECT_TRUE(kUsageText.ends_with("\nRunning without options starts the watcher daemon.\n"));
}

TEST(LogFormat, LineWithoutColour) {
  using namespace std::chrono;
  auto when = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + microseconds(123);
  struct Case {
    LogLevel level;
    std::string_view line;
  } cases[] = {
      {LogLevel::kInfo, "2026-01-02T03:04:05.000123Z  INFO ✅ ready\n"},
      {LogLevel::kWarn, "2026-01-02T03:04:05.000123Z  WARN ✅ ready\n"},
      {LogLevel::kError, "2026-01-02T03:04:05.000123Z ERROR ✅ ready\n"},
      {LogLevel::kDebug, "2026-01-02T03:04:05.000123Z DEBUG ✅ ready\n"},
      {LogLevel::kTrace, "2026-01-02T03:04:05.000123Z TRACE ✅ ready\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(when, c.level, "✅ ready", false), c.line);
}

TEST(LogFormat, ColourDimsTheTimeAndColoursOnlyTheLevel) {
  using namespace std::chrono;
  auto when = sys_days(year(1999) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + microseconds(999999);
  EXPECT_EQ(format_log_line(when, LogLevel::kWarn, "careful", true),
            "\x1b[2m1999-12-31T23:59:59.999999Z\x1b[0m \x1b[33m WARN\x1b[0m careful\n");
  EXPECT_EQ(format_log_line(when, LogLevel::kError, "x", true),
            "\x1b[2m1999-12-31T23:59:59.999999Z\x1b[0m \x1b[31mERROR\x1b[0m x\n");
}

TEST(LogFormat, DebugNeverPassesTheThreshold) {
  testing::CapturedLog log;
  log_debug(log_target::kDb, "hidden {}", 1);
  log_info(log_target::kDb, "shown {}", 2);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"shown 2"});
}

TEST(LogFormat, NoColorNonEmptySwitchesColourOff) {
  const char* saved = std::getenv("NO_COLOR");
  std::string keep = saved ? saved : "";
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(log_colour_from_environment());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(log_colour_from_environment());
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(log_colour_from_environment());
  if (saved) ::setenv("NO_COLOR", keep.c_str(), 1);
}

TEST(Errors, ChainAndReportCarryEveryCause) {
  Error e = Error("disk I/O error").context("Failed to open database: /x/oxel-watcher.db").context("startup");
  EXPECT_EQ(e.message(), "startup");
  EXPECT_EQ(e.chain(), "startup: Failed to open database: /x/oxel-watcher.db: disk I/O error");
  EXPECT_EQ(e.report(),
            "startup\nCaused by: Failed to open database: /x/oxel-watcher.db\nCaused by: disk I/O error");
}

}  // namespace
}  // namespace vorlane::watcher
