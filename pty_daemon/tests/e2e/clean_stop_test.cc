// A clean stop of the real daemon (SIGTERM, the shutdown request) closes its connections to the trace
// database and to the activity database after their last writes, so that SQLite writes each log back
// into its file and removes it: the next start (and any other program's open) meets files without a
// log, with every acknowledged row in them.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "trace_harness.h"

namespace vorlane::pty::e2e {
namespace {

constexpr int kWrites = 20;

// A "shell" that draws one tool call and then stays quiet.
std::filesystem::path write_assistant_script(const std::filesystem::path& dir) {
  const auto path = dir / "assistant.sh";
  std::ofstream(path)
      << "#!/bin/sh\n"
         "printf '\\342\\217\\272 Read(docs/stop.md)\\n  \\342\\216\\277  Read 20 lines\\n> '\n"
         "exec sleep 60\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The bytes of the log beside `db`; none when there is no log.
std::optional<std::uintmax_t> log_bytes(const std::filesystem::path& db) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db.string() + "-wal", ec);
  if (ec) return std::nullopt;
  return size;
}

TEST(CleanStop, EveryCleanStopLeavesBothDatabasesWithoutALogAndEveryRowInThem) {
  struct Case {
    std::string_view name;
    std::function<void(Daemon&, SocketClient&)> stop;
  } cases[] = {
      {"SIGTERM", [](Daemon& d, SocketClient&) { ::kill(static_cast<int>(d.process().pid()), SIGTERM); }},
      {"shutdown request",
       [](Daemon&, SocketClient& ctl) {
         EXPECT_EQ(json_member(ctl.request(R"({"type":"shutdown"})"), "success"), "true");
       }},
  };
  TempDir scripts;
  const auto script = write_assistant_script(scripts.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TracedDaemon traced;
    Daemon& daemon = traced.daemon();
    const std::filesystem::path activity_db = traced.db().parent_path() / "quorin-term.db";
    auto ctl = daemon.control();
    ASSERT_TRUE(ctl);

    // A traced session's acknowledged writes.
    const Created shell = create_traced(*ctl, "traced", "best_effort");
    ASSERT_TRUE(trace_active(shell));
    ASSERT_TRUE(acquire_writer(*ctl, "traced"));
    for (int i = 0; i < kWrites; ++i) {
      const std::string r = ctl->request(attributed_write_json("traced", shell.boot, shell.generation,
                                                               fmt::format("action://stop-{}", i), "#\r"),
                                         30000ms);
      ASSERT_EQ(json_member(r, "outcome"), "applied") << r;
    }
    // A session whose tool call the activity database stores.
    const std::string reply = ctl->request(fmt::format(
        R"({{"type":"create-session","sessionId":"activity","shell":"{}","ptyLogShadow":"legacy_write"}})",
        script.string()));
    ASSERT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"active"})"), std::string::npos)
        << reply;
    const std::string stored = "SELECT count(*) FROM parsed_activities";
    ASSERT_TRUE(
        eventually([&] { return query(activity_db, stored) == std::vector<std::string>{"1"}; }, 20000ms))
        << daemon.process().output();

    c.stop(daemon, *ctl);
    ASSERT_TRUE(daemon.process().wait_exit(30000ms)) << daemon.process().output();

    // Looked at before anything opens the files again.
    for (const auto& db : {traced.db(), activity_db}) {
      SCOPED_TRACE(db.filename().string());
      const auto left = log_bytes(db);
      EXPECT_TRUE(!left || *left == 0) << *left << " bytes of log left beside the file";
    }
    EXPECT_EQ(
        query(traced.db(), "SELECT count(*) FROM terminal_actions WHERE action_id LIKE 'action://stop-%'"),
        std::vector<std::string>{std::to_string(kWrites)});
    EXPECT_EQ(query(activity_db, stored), std::vector<std::string>{"1"});
    EXPECT_EQ(query(traced.db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(chain_verifies(traced.db()));
  }
}

}  // namespace
}  // namespace vorlane::pty::e2e
