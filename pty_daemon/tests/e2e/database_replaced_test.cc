// The trace database and the activity database replaced under the running daemon in the ways a user
// does it, while sessions write to both: every file left afterwards is a whole database, a file moved
// aside or put in place keeps every row it held, later sessions record into the file at the path, and
// the daemon lives on, also through a kill and a restart.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlane/database_file/replacements.h"

#include "daemon_harness.h"
#include "trace_harness.h"

namespace vorlane::pty::e2e {
namespace {

namespace fs = std::filesystem;
using namespace database_file::testing;

// The assistant's tool calls, one every 20 ms for a few seconds, then quiet: the activity database is
// written while the file is replaced.
fs::path write_busy_assistant(const fs::path& dir, std::string_view name, int calls) {
  const fs::path path = dir / (std::string(name) + ".sh");
  std::ofstream(path) << "#!/bin/sh\n"
                         "i=0\n"
                         "while [ $i -lt "
                      << calls
                      << " ]; do\n"
                         "  printf '\\n\\342\\217\\272 Read("
                      << name
                      << "-%d.md)\\n  \\342\\216\\277  Read 1 lines\\n> ' $i\n"
                         "  i=$((i+1)); sleep 0.02\n"
                         "done\n"
                         "exec sleep 60\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string assistant_session_json(std::string_view id, const fs::path& script) {
  return fmt::format(
      R"({{"type":"create-session","sessionId":"{}","shell":"{}","ptyLogShadow":"legacy_write"}})", id,
      script.string());
}

std::int64_t count(const fs::path& db, const std::string& sql) {
  const auto rows = query(db, sql);
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

bool whole(const fs::path& db) {
  return query(db, "PRAGMA integrity_check") == std::vector<std::string>{"ok"};
}

// A traced session typing one attributed action whose output must land in the trace database.
testing::AssertionResult traces_into(SocketClient& ctl, const fs::path& db, std::string_view id) {
  const Created created = create_traced(ctl, id, "best_effort");
  if (auto active = trace_active(created); !active) return active;
  if (!acquire_writer(ctl, id)) return testing::AssertionFailure() << "no writer for " << id;
  const std::string action = fmt::format("action://{}-1", id);
  const std::string r = ctl.request(
      attributed_write_json(id, created.boot, created.generation, action, "echo traced-$((6*7))\r"), 15000ms);
  if (json_member(r, "outcome") != "applied") return testing::AssertionFailure() << r;
  if (!eventually(
          [&] {
            return count(db, fmt::format("SELECT count(*) FROM terminal_actions WHERE action_id = '{}'",
                                         action)) == 1;
          },
          15000ms))
    return testing::AssertionFailure() << "the action of " << id << " is not in " << db;
  if (trace_state_of(ctl, id) != "active")
    return testing::AssertionFailure() << id << " is " << trace_state_of(ctl, id);
  return testing::AssertionSuccess();
}

testing::AssertionResult records_activity(SocketClient& ctl, const fs::path& db, const fs::path& scripts,
                                          std::string_view id) {
  const std::string reply = ctl.request(assistant_session_json(id, write_busy_assistant(scripts, id, 1)));
  if (reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"active"})") == std::string::npos)
    return testing::AssertionFailure() << reply;
  const std::string sql = fmt::format("SELECT count(*) FROM parsed_activities WHERE session_id = '{}'", id);
  if (!eventually([&] { return count(db, sql) == 1; }, 15000ms))
    return testing::AssertionFailure() << "no activity of " << id << " in " << db;
  return testing::AssertionSuccess();
}

// Every file of the two databases that is left is whole; what was moved aside or put in place holds
// its rows; an unreadable file was moved aside untouched.
void check_files(const Replacement& c, const fs::path& db, std::int64_t rows_before, std::int64_t backup_rows,
                 const std::string& table, const std::string& daemon_output) {
  SCOPED_TRACE(db.filename().string());
  const std::string all = "SELECT count(*) FROM " + table;
  EXPECT_TRUE(whole(db));
  const auto corrupt = moved_aside_as_corrupt(db);
  Left left = c.left;
  if (left == Left::kCorruptOrWhole) left = corrupt.empty() ? Left::kNothing : Left::kCorrupt;
  if (c.left == Left::kCorruptOrWhole && corrupt.empty()) {
    EXPECT_GE(count(db, all), rows_before);
  }
  switch (left) {
    case Left::kNothing:
    case Left::kBackup:
    case Left::kCorruptOrWhole:
      EXPECT_TRUE(corrupt.empty());
      if (c.left == Left::kBackup) {
        EXPECT_GE(count(db, all), backup_rows);
      }
      break;
    case Left::kAside: {
      const fs::path aside = db.string() + ".aside";
      EXPECT_TRUE(whole(aside));
      EXPECT_GE(count(aside, all), rows_before);
      EXPECT_TRUE(corrupt.empty());
      break;
    }
    case Left::kCorrupt: {
      ASSERT_EQ(corrupt.size(), 1u);
      // Moved aside untouched, and said so with both names.
      EXPECT_GT(fs::file_size(corrupt[0]), 0u);
      if (std::string_view(c.name) == "a foreign SQLite file") {
        EXPECT_EQ(query(corrupt[0], "SELECT text FROM notes"), std::vector<std::string>{"mine"});
      }
      bool named = false;
      std::istringstream lines(daemon_output);
      for (std::string line; std::getline(lines, line);) {
        named = named || (line.starts_with("ERROR ") && line.find(db.string()) != std::string::npos &&
                          line.find(corrupt[0].string()) != std::string::npos);
      }
      EXPECT_TRUE(named) << daemon_output;
      break;
    }
  }
}

TEST(DatabaseReplaced, EveryFileStaysWholeAndLaterSessionsRecordIntoTheFileAtThePath) {
  for (const Replacement& c : replacements()) {
    SCOPED_TRACE(c.name);
    TempDir data;
    TempDir scripts;
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data.path().string()}};
    const fs::path folder = data.path() / "Vorlane" / "protocols" / "oxel" / "database";
    const fs::path trace_db = folder / "terminal-trace.db";
    const fs::path activity_db = folder / "quorin-term.db";
    auto daemon = std::make_unique<Daemon>(env);
    auto ctl = daemon->control();
    ASSERT_TRUE(ctl);

    // Both databases are being written: a shell printing for a few seconds, an assistant drawing tool
    // calls.
    const Created old = create_traced(*ctl, "old", "best_effort");
    ASSERT_TRUE(trace_active(old));
    ASSERT_TRUE(acquire_writer(*ctl, "old"));
    const std::string started =
        ctl->request(attributed_write_json("old", old.boot, old.generation, "action://old-1",
                                           "i=0; while [ $i -lt 400 ]; do echo tick-$i; i=$((i+1)); "
                                           "sleep 0.01; done\r"));
    ASSERT_EQ(json_member(started, "outcome"), "applied") << started;
    const std::string assistant =
        ctl->request(assistant_session_json("busy", write_busy_assistant(scripts.path(), "busy", 300)));
    ASSERT_NE(assistant.find(R"("state":"active")"), std::string::npos) << assistant;
    ASSERT_TRUE(
        eventually([&] { return count(activity_db, "SELECT count(*) FROM parsed_activities") > 5; }, 15000ms))
        << count(activity_db, "SELECT count(*) FROM parsed_activities");
    ASSERT_TRUE(
        eventually([&] { return count(trace_db, "SELECT count(*) FROM terminal_events") > 5; }, 15000ms));

    const fs::path trace_backup = scripts.path() / "trace-backup.db";
    const fs::path activity_backup = scripts.path() / "activity-backup.db";
    ASSERT_TRUE(execute(trace_db, "VACUUM INTO '" + trace_backup.string() + "'"));
    ASSERT_TRUE(execute(activity_db, "VACUUM INTO '" + activity_backup.string() + "'"));
    const std::int64_t trace_backup_rows = count(trace_backup, "SELECT count(*) FROM terminal_events");
    const std::int64_t activity_backup_rows =
        count(activity_backup, "SELECT count(*) FROM parsed_activities");
    // Rows the live files gain after the backup.
    std::this_thread::sleep_for(300ms);
    const std::int64_t trace_rows = count(trace_db, "SELECT count(*) FROM terminal_events");
    const std::int64_t activity_rows = count(activity_db, "SELECT count(*) FROM parsed_activities");

    c.change(trace_db, trace_backup);
    c.change(activity_db, activity_backup);
    // Nothing here reads the files again before the daemon took the new ones up: a reader's view of a
    // file beside another file's log is no evidence.
    EXPECT_TRUE(traces_into(*ctl, trace_db, "new"));
    EXPECT_TRUE(records_activity(*ctl, activity_db, scripts.path(), "act-new"));
    check_files(c, trace_db, trace_rows, trace_backup_rows, "terminal_events", daemon->process().output());
    check_files(c, activity_db, activity_rows, activity_backup_rows, "parsed_activities",
                daemon->process().output());
    EXPECT_NE(ctl->request(R"({"type":"list-sessions"})").find(R"(\"old\")"), std::string::npos);

    // Killed and started again: the files are what they were, and new sessions record.
    const std::string first_output = daemon->process().output();
    daemon->process().kill();
    ctl.reset();
    daemon = std::make_unique<Daemon>(env);
    ctl = daemon->control();
    ASSERT_TRUE(ctl);
    EXPECT_TRUE(traces_into(*ctl, trace_db, "after"));
    EXPECT_TRUE(records_activity(*ctl, activity_db, scripts.path(), "act-after"));
    check_files(c, trace_db, trace_rows, trace_backup_rows, "terminal_events", first_output);
    check_files(c, activity_db, activity_rows, activity_backup_rows, "parsed_activities", first_output);
  }
}

// A session that goes on drawing tool calls while its activity database is removed, or while a backup is
// moved over it: the rows it stores afterwards are in the file at the path, not in the file that was there.
TEST(DatabaseReplaced, ARunningSessionsLaterRowsGoToTheFileAtThePath) {
  // Fewer chunks than the shadow's queue holds: none is dropped however far behind the shadow falls.
  constexpr int kCalls = 40;
  for (const Replacement& c : replacements()) {
    const std::string_view name = c.name;
    if (name != "deleted" && name != "a backup moved over it") continue;
    SCOPED_TRACE(c.name);
    TempDir data;
    TempDir scripts;
    const fs::path activity_db =
        data.path() / "Vorlane" / "protocols" / "oxel" / "database" / "quorin-term.db";
    Daemon daemon({{"XDG_DATA_HOME", data.path().string()}});
    auto ctl = daemon.control();
    ASSERT_TRUE(ctl);
    const std::string reply =
        ctl->request(assistant_session_json("long", write_busy_assistant(scripts.path(), "long", kCalls)));
    ASSERT_NE(reply.find(R"("state":"active")"), std::string::npos) << reply;
    const std::string all = "SELECT count(*) FROM parsed_activities";
    ASSERT_TRUE(eventually([&] { return count(activity_db, all) > 5; }, 15000ms)) << count(activity_db, all);
    const fs::path backup = scripts.path() / "activity-backup.db";
    ASSERT_TRUE(execute(activity_db, "VACUUM INTO '" + backup.string() + "'"));
    const std::int64_t backup_rows = count(backup, all);
    c.change(activity_db, backup);

    // Every tool call stored; then the session removed, which closes its connection: what it wrote is
    // in the file it wrote to. (A look at the path before that could read the old file's log beside the
    // new file.)
    const auto rows_written = [&] {
      const std::string list = ctl->request(R"({"type":"list-sessions"})");
      const std::string key = R"(\"ptyLogShadowRowsWritten\":)";
      const std::size_t at = list.find(key);
      return at == std::string::npos ? 0 : std::strtoll(list.c_str() + at + key.size(), nullptr, 10);
    };
    ASSERT_TRUE(eventually([&] { return rows_written() >= kCalls; }, 60000ms)) << rows_written();
    ASSERT_EQ(json_member(ctl->request(R"({"type":"remove-session","sessionId":"long"})"), "success"),
              "true");
    const std::string last =
        fmt::format("SELECT count(*) FROM parsed_activities WHERE target = 'long-{}.md'", kCalls - 1);
    EXPECT_EQ(count(activity_db, last), 1) << count(activity_db, all) << " rows at the path";
    EXPECT_TRUE(whole(activity_db));
    if (c.left == Left::kBackup) {
      EXPECT_GE(count(activity_db, all), backup_rows + 1);
    }
    EXPECT_FALSE(daemon.process().wait_exit(0ms).has_value());
  }
}

}  // namespace
}  // namespace vorlane::pty::e2e
