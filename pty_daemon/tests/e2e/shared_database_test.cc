// The trace database shared with another process, as it is by design: a second instance of the app
// (another daemon) traces into the same file, writes it and writes its log back into it whenever it
// likes. Neither daemon takes the other's writes for a replaced or damaged file; a backup restored over
// the file while a daemon was killed is opened whole; a session whose file was let go goes on taking
// attributed writes.
#include <filesystem>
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
using database_file::testing::set_aside;

std::int64_t count(const fs::path& db, const std::string& sql) {
  const auto rows = query(db, sql);
  return rows.empty() ? -1 : std::stoll(rows[0]);
}

// A traced session of `daemon` whose shell prints `lines` lines as fast as it can: output events are
// committed all the while, and the daemon writes its log back into the file every 1,000 frames.
testing::AssertionResult start_busy(SocketClient& ctl, std::string_view id, int lines) {
  const Created created = create_traced(ctl, id, "best_effort");
  if (auto active = trace_active(created); !active) return active;
  if (!acquire_writer(ctl, id)) return testing::AssertionFailure() << "no writer for " << id;
  const std::string r = ctl.request(attributed_write_json(
      id, created.boot, created.generation, fmt::format("action://{}-busy", id),
      fmt::format("i=0; while [ $i -lt {} ]; do echo {}-line-$i-..............................; i=$((i+1)); "
                  "done\r",
                  lines, id)),
      30000ms);
  if (json_member(r, "outcome") != "applied") return testing::AssertionFailure() << r;
  return testing::AssertionSuccess();
}

// A new traced session takes an attributed write whose action lands in `db`.
testing::AssertionResult records(SocketClient& ctl, const fs::path& db, std::string_view id) {
  const Created created = create_traced(ctl, id, "best_effort");
  if (auto active = trace_active(created); !active) return active;
  if (!acquire_writer(ctl, id)) return testing::AssertionFailure() << "no writer for " << id;
  const std::string action = fmt::format("action://{}-1", id);
  const std::string r = ctl.request(
      attributed_write_json(id, created.boot, created.generation, action, "echo recorded-$((6*7))\r"),
      30000ms);
  if (json_member(r, "outcome") != "applied") return testing::AssertionFailure() << r;
  const std::string sql = fmt::format("SELECT count(*) FROM terminal_actions WHERE action_id = '{}'", action);
  if (!eventually([&] { return count(db, sql) == 1; }, 30000ms))
    return testing::AssertionFailure() << "the action of " << id << " is not in " << db;
  return testing::AssertionSuccess();
}

// Two daemons with busy traced sessions on one file, each creating sessions now and then: every
// creation opens the file again while the other daemon commits and writes its log back.
TEST(SharedTraceDatabase, TwoDaemonsWithBusyTracesNeverTakeEachOthersWritesForAReplacedFile) {
  constexpr int kBusy = 2;
  constexpr int kRounds = 6;
  TracedDaemon first;
  Daemon second({{"XDG_DATA_HOME", first.data_dir().string()}, {"VORLANE_APP_ID", "second"}});
  auto ctl_a = first.daemon().control();
  auto ctl_b = second.control();
  ASSERT_TRUE(ctl_a && ctl_b);
  for (int i = 0; i < kBusy; ++i) {
    ASSERT_TRUE(start_busy(*ctl_a, fmt::format("a-busy-{}", i), 40000));
    ASSERT_TRUE(start_busy(*ctl_b, fmt::format("b-busy-{}", i), 40000));
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(records(round % 2 == 0 ? *ctl_a : *ctl_b, first.db(), fmt::format("new-{}", round)));
    std::this_thread::sleep_for(300ms);
  }
  for (int i = 0; i < kBusy; ++i) {
    EXPECT_EQ(trace_state_of(*ctl_a, fmt::format("a-busy-{}", i)), "active");
    EXPECT_EQ(trace_state_of(*ctl_b, fmt::format("b-busy-{}", i)), "active");
  }
  for (int round = 0; round < kRounds; ++round)
    EXPECT_EQ(trace_state_of(round % 2 == 0 ? *ctl_a : *ctl_b, fmt::format("new-{}", round)), "active");
  // Both go on recording, into the one file.
  EXPECT_TRUE(records(*ctl_a, first.db(), "last-a"));
  EXPECT_TRUE(records(*ctl_b, first.db(), "last-b"));
  EXPECT_EQ(set_aside(first.db()), std::vector<std::string>{});
  const std::string out_a = first.daemon().process().output();
  const std::string out_b = second.process().output();
  for (const std::string* out : {&out_a, &out_b}) {
    EXPECT_EQ(out->find("ERROR trace database"), std::string::npos) << *out;
    EXPECT_EQ(out->find("disk I/O error"), std::string::npos) << *out;
  }
  EXPECT_EQ(query(first.db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(chain_verifies(first.db()));
}

// A backup put over the file while the daemon traced into it, and the daemon killed before it opened
// the path again: the killed daemon's log, written for the file the backup replaced, stays out of the
// backup. The next daemon opens the backup whole and traces into it. (The log is written back once
// before the backup is taken, as a user's shell may, so that the log beside the backup is not one that
// holds every page of a young file: such a log reads whole over any file, and stays.)
TEST(SharedTraceDatabase, ABackupRestoredBeforeAKillIsOpenedWholeByTheNextDaemon) {
  TempDir scratch;
  auto traced = std::make_unique<TracedDaemon>();
  const fs::path db = traced->db();
  const fs::path data = traced->data_dir();
  {
    auto ctl = traced->daemon().control();
    ASSERT_TRUE(ctl);
    ASSERT_TRUE(records(*ctl, db, "before"));
    ASSERT_TRUE(execute(db, "PRAGMA wal_checkpoint(PASSIVE)"));
    const fs::path backup = scratch.path() / "backup.db";
    ASSERT_TRUE(execute(db, "VACUUM INTO '" + backup.string() + "'"));
    // More rows after the backup, in the log only.
    ASSERT_TRUE(start_busy(*ctl, "busy", 20000));
    const std::string sql = "SELECT count(*) FROM terminal_events";
    const std::int64_t at_backup = count(backup, sql);
    ASSERT_TRUE(eventually([&] { return count(db, sql) > at_backup + 50; }, 15000ms))
        << traced->daemon().process().output();
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
    fs::rename(backup, db);
    traced->daemon().process().kill();
  }
  Daemon next({{"XDG_DATA_HOME", data.string()}});
  auto ctl = next.control();
  ASSERT_TRUE(ctl);
  EXPECT_TRUE(records(*ctl, db, "after"));
  const std::string out = next.process().output();
  EXPECT_NE(out.find("was written for another database file"), std::string::npos) << out;
  EXPECT_EQ(query(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(chain_verifies(db));
  EXPECT_EQ(count(db, "SELECT count(*) FROM terminal_actions WHERE action_id = 'action://before-1'"), 1);
}

// The file was moved aside and a later session opened a new one at the path, which let the old file go
// (and fails the best-effort trace still writing into it): the earlier session's attributed writes
// reserve their ids in the file now at the path, as the later session's do, and reach its shell.
TEST(SharedTraceDatabase, ASessionWhoseFileWasLetGoStillTakesAttributedWrites) {
  TracedDaemon traced;
  auto ctl = traced.daemon().control();
  ASSERT_TRUE(ctl);
  const Created old = create_traced(*ctl, "old", "best_effort");
  ASSERT_TRUE(trace_active(old));
  ASSERT_TRUE(acquire_writer(*ctl, "old"));
  ASSERT_TRUE(eventually([&] { return count(traced.db(), "SELECT count(*) FROM terminal_events") > 0; }));
  fs::rename(traced.db(), traced.db().string() + ".aside");
  ASSERT_TRUE(records(*ctl, traced.db(), "new"));

  for (int n = 0; n < 3; ++n) {
    const std::string action = fmt::format("action://old-after-{}", n);
    const std::string r =
        ctl->request(attributed_write_json("old", old.boot, old.generation, action, "echo old-$((2+3))\r"));
    // Written whole; its trace, whose file was let go, may fail while it records the action.
    EXPECT_EQ(json_member(r, "appliedByteCount"), json_member(r, "requestedByteCount")) << r;
    EXPECT_EQ(r.find("could not be checked"), std::string::npos) << r;
    EXPECT_EQ(count(traced.db(), fmt::format("SELECT count(*) FROM action_id_reservations WHERE action_id = '{}'",
                                             action)),
              1);
  }
  // An id taken in the new file is refused to the old session too.
  const std::string r = ctl->request(
      attributed_write_json("old", old.boot, old.generation, "action://new-1", "echo again\r"));
  EXPECT_EQ(json_member(r, "message"), "attributed action id was already used by a different request") << r;
}

}  // namespace
}  // namespace vorlane::pty::e2e
