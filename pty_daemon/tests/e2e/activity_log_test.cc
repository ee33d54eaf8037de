// The activity log against the real daemon: a session whose shell prints an assistant-style tool call
// gets exactly that activity in the activity database under $XDG_DATA_HOME, and the listing reports the
// shadow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "daemon_harness.h"
#include "test_support.h"

namespace vorlane::pty::e2e {
namespace {

using pty_log::testing::query;

const std::filesystem::path kDbRelative = "Vorlane/protocols/oxel/database/quorin-term.db";

// A "shell" that draws one tool call with its result, then a prompt, and waits.
std::filesystem::path write_assistant_script(const std::filesystem::path& dir) {
  const auto path = dir / "assistant.sh";
  std::ofstream(path)
      << "#!/bin/sh\n"
         "printf '\\342\\217\\272 Read(docs/notes.md)\\n  \\342\\216\\277  Read 20 lines\\n> '\n"
         "exec sleep 60\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(ActivityLog, LegacyWriteStoresTheSessionsToolCall) {
  TempDir data;
  TempDir scripts;
  const auto script = write_assistant_script(scripts.path());
  Daemon daemon({{"XDG_DATA_HOME", data.path().string()}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string reply = ctl->request(fmt::format(
      R"({{"type":"create-session","sessionId":"act-1","shell":"{}","ptyLogShadow":"legacy_write"}})",
      script.string()));
  EXPECT_NE(
      reply.find(
          R"("traceResponse":{"kind":"session_runtime_activation","ptyLogShadow":{"mode":"legacy_write","state":"active"}})"),
      std::string::npos)
      << reply;

  // No client is attached: the running shadow alone has the output read.
  const auto db = data.path() / kDbRelative;
  const std::string count = "SELECT count(*) FROM parsed_activities";
  ASSERT_TRUE(eventually([&] { return query(db, count) == std::vector<std::string>{"1"}; }, 10000ms))
      << daemon.process().output();
  EXPECT_EQ(query(db,
                  "SELECT terminal_id, terminal_name, session_id, operation, target, raw_log, content, "
                  "line_count, saved_lines, ai_provider, path, trace_source_mode, trace_id, "
                  "trace_trigger_source_sequence, trace_trigger_event_sequence, trace_projection_version, "
                  "trace_lineage_quality FROM parsed_activities"),
            std::vector<std::string>{"act-1|pty-daemon|act-1|Read|docs/notes.md|\u23FA Read(docs/notes.md)|"
                                     "\u23FA Read(docs/notes.md)\n  \u23BF  Read 20 lines|2|2|NULL|NULL|"
                                     "legacy_unframed|NULL|NULL|NULL|1|legacy_unframed"});
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(db.parent_path()), 0700u);

  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"ptyLogShadowMode\":\"legacy_write\",\"ptyLogShadowState\":\"active\",)"
                      R"(\"ptyLogShadowDroppedInputs\":0,\"ptyLogShadowClassifiedBlocks\":1,)"
                      R"(\"ptyLogShadowRowsWritten\":1})"),
            std::string::npos)
      << list;

  EXPECT_EQ(json_member(ctl->request(R"({"type":"remove-session","sessionId":"act-1"})"), "success"), "true");
  EXPECT_EQ(query(db, count), std::vector<std::string>{"1"});
  EXPECT_EQ(daemon.process().output().find("pty-log shadow finalization"), std::string::npos);
}

TEST(ActivityLog, UnusableDataFolderLeavesTheSessionRunningWithoutShadow) {
  TempDir data;
  std::ofstream(data.path() / "Vorlane") << "a file where a folder belongs";
  Daemon daemon({{"XDG_DATA_HOME", data.path().string()}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string reply = ctl->request(
      R"({"type":"create-session","sessionId":"act-2","shell":"/bin/sh","ptyLogShadow":"legacy_write"})");
  EXPECT_EQ(json_member(reply, "success"), "true") << reply;
  EXPECT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"degraded",)"
                       R"("failureCode":"pty_log_shadow_start_failed"})"),
            std::string::npos)
      << reply;
  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"ptyLogShadowMode\":\"legacy_write\",\"ptyLogShadowState\":\"degraded\",)"
                      R"(\"ptyLogShadowFailureCode\":\"pty_log_shadow_start_failed\"})"),
            std::string::npos)
      << list;
}

TEST(ActivityLog, CompareOnlyCountsWithoutWritingAndModeOffHasNoMembers) {
  TempDir data;
  TempDir scripts;
  const auto script = write_assistant_script(scripts.path());
  Daemon daemon({{"XDG_DATA_HOME", data.path().string()}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ctl->request(fmt::format(
      R"({{"type":"create-session","sessionId":"cmp","shell":"{}","ptyLogShadow":"compare_only"}})",
      script.string()));
  ctl->request(fmt::format(
      R"({{"type":"create-session","sessionId":"off","shell":"{}","ptyLogShadow":"off"}})", script.string()));
  ASSERT_TRUE(eventually(
      [&] {
        return ctl->request(R"({"type":"list-sessions"})").find(R"(\"ptyLogShadowClassifiedBlocks\":1)") !=
               std::string::npos;
      },
      10000ms));
  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"ptyLogShadowMode\":\"compare_only\",\"ptyLogShadowState\":\"active\",)"
                      R"(\"ptyLogShadowDroppedInputs\":0,\"ptyLogShadowClassifiedBlocks\":1,)"
                      R"(\"ptyLogShadowRowsWritten\":0})"),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find("ptyLogShadowMode\\\":\\\"off"), std::string::npos) << list;
  EXPECT_FALSE(std::filesystem::exists(data.path() / kDbRelative));
}

}  // namespace
}  // namespace vorlane::pty::e2e
