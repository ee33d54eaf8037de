// The watcher's database replaced under the running daemon, during a burst of changes, in every way a
// user does it: every file left is a whole database, a file moved aside or put in place keeps every row
// it held, an unreadable file is moved aside with an ERROR that names both paths, later changes are
// recorded in the file at the path, the roots are kept, and the daemon lives on, also through a kill and
// a restart.
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlane/database_file/replacements.h"

#include "database_look.h"

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;
using namespace database_file::testing;

void check_files(const Replacement& c, const Home& home, const fs::path& root, std::int64_t rows_before,
                 const std::vector<std::string>& log) {
  const fs::path db = home.database();
  EXPECT_TRUE(whole(db));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM watch_paths WHERE path = ?1", root.string()), 1);
  const auto corrupt = moved_aside_as_corrupt(db);
  Left left = c.left;
  if (left == Left::kCorruptOrWhole) left = corrupt.empty() ? Left::kNothing : Left::kCorrupt;
  if (c.left == Left::kCorruptOrWhole && corrupt.empty()) {
    EXPECT_GE(scalar(db, "SELECT count(*) FROM file_events"), rows_before);
  }
  switch (left) {
    case Left::kNothing:
    case Left::kCorruptOrWhole:
      EXPECT_TRUE(corrupt.empty());
      break;
    case Left::kAside: {
      const fs::path aside = db.string() + ".aside";
      EXPECT_TRUE(whole(aside));
      EXPECT_GE(scalar(aside, "SELECT count(*) FROM file_events"), rows_before);
      EXPECT_GE(rows_for(aside, root / "between.txt"), 1);
      break;
    }
    case Left::kBackup:
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM file_events WHERE abs_path = 'backup-marker'"), 1);
      break;
    case Left::kCorrupt: {
      ASSERT_EQ(corrupt.size(), 1u);
      if (std::string_view(c.name) == "a foreign SQLite file") {
        EXPECT_EQ(scalar(corrupt[0], "SELECT count(*) FROM notes WHERE text = 'mine'"), 1);
      }
      bool named = false;
      for (const auto& line : log)
        named = named ||
                (line.find(" ERROR ") != std::string::npos && line.find(db.string()) != std::string::npos &&
                 line.find(corrupt[0].string()) != std::string::npos);
      EXPECT_TRUE(named) << "no ERROR line names " << db << " and " << corrupt[0];
      break;
    }
  }
}

TEST(DatabaseReplaced, EveryFileStaysWholeAndLaterChangesAreRecordedInTheFileAtThePath) {
  for (const Replacement& c : replacements()) {
    SCOPED_TRACE(c.name);
    Home home;
    const fs::path root = home.dir() / "proj";
    ASSERT_TRUE(watched(home, root));
    std::optional<DaemonProcess> d(std::in_place, home);
    ASSERT_TRUE(home.wait_for_log(listening_line()));
    const fs::path before = root / "before.txt";
    std::ofstream(before) << "x";
    ASSERT_TRUE(testing::eventually([&] { return rows_for(home.database(), before) > 0; }, 15s));
    const fs::path backup = home.dir() / "backup.db";
    {
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open_v2(home.database().c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(h, ("VACUUM INTO '" + backup.string() + "'").c_str(), nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(h);
      sqlite3* b = nullptr;
      ASSERT_EQ(sqlite3_open(backup.c_str(), &b), SQLITE_OK);
      EXPECT_EQ(
          sqlite3_exec(
              b, "INSERT INTO file_events (ts, event_type, abs_path) VALUES (1, 'create', 'backup-marker')",
              nullptr, nullptr, nullptr),
          SQLITE_OK);
      sqlite3_close(b);
    }
    const fs::path between = root / "between.txt";
    std::ofstream(between) << "x";
    ASSERT_TRUE(testing::eventually([&] { return rows_for(home.database(), between) > 0; }, 15s));
    const std::int64_t rows_before = scalar(home.database(), "SELECT count(*) FROM file_events");

    // A burst of changes while the file is replaced.
    std::atomic<bool> stop{false};
    std::thread burst([&] {
      for (int i = 0; i < 400 && !stop; ++i) {
        std::ofstream(root / fmt::format("burst-{}.txt", i)) << i;
        std::this_thread::sleep_for(2ms);
      }
    });
    std::this_thread::sleep_for(100ms);
    c.change(home.database(), backup);
    burst.join();
    // A file SQLite still reads whole (its cut-off pages in the log) is no new file.
    if (c.left != Left::kCorruptOrWhole) {
      ASSERT_TRUE(testing::eventually(
          [&] { return home.log_has_start("Database created again; requested a rescan of"); }, 20s))
          << home.read(home.log_file());
    }
    const fs::path after = root / "after.txt";
    std::ofstream(after) << "x";
    EXPECT_TRUE(testing::eventually([&] { return rows_for(home.database(), after) > 0; }, 20s))
        << home.read(home.log_file());
    EXPECT_FALSE(d->wait_exit(0ms).has_value());
    check_files(c, home, root, rows_before, log_lines(home));

    // Killed and started again: the files are as they were, and new changes are recorded.
    d->kill();
    d.emplace(home);
    ASSERT_TRUE(testing::eventually(
        [&] { return std::ranges::count(home.log_messages(), listening_line()) == 2; }, 20s));
    const fs::path later = root / "later.txt";
    std::ofstream(later) << "x";
    EXPECT_TRUE(testing::eventually([&] { return rows_for(home.database(), later) > 0; }, 20s))
        << home.read(home.log_file());
    check_files(c, home, root, rows_before, log_lines(home));
    d->interrupt();
    ASSERT_TRUE(d->wait_exit(15s).has_value());
  }
}

// The index program shares the file: it writes its cursors in its own commits, and SQLite writes the log
// back into the file inside them (its automatic checkpoint) or when asked. Neither counts as the file
// replaced: nothing is set aside, every row the other program committed stays, no root is rescanned,
// and changes go on being recorded.
TEST(SharedDatabase, AnotherProgramWritingAndCheckpointingTheFileLeavesItTheWatchers) {
  Home home;
  const fs::path root = home.dir() / "proj";
  ASSERT_TRUE(watched(home, root,
                      "CREATE TABLE index_cursors (tool TEXT PRIMARY KEY, position TEXT, cursor_kind TEXT)"));
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  const std::string writer = R"py(
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
c.execute("PRAGMA wal_autocheckpoint=10")
for n in range(300):
    c.execute("INSERT INTO index_cursors (tool, position, cursor_kind) VALUES (?, ?, 'event_id')",
              ("tool-%d" % n, "x" * 2000))
    if n % 20 == 0:
        c.execute("PRAGMA wal_checkpoint(PASSIVE)")
    time.sleep(0.01)
c.close()
)py";
  const fs::path script = home.dir() / "writer.py";
  std::ofstream(script) << writer;
  std::thread other([&] {
    const std::string command = fmt::format("python3 '{}' '{}'", script.string(), home.database().string());
    EXPECT_EQ(std::system(command.c_str()), 0);
  });
  // Changes recorded all the while: each batch looks at the file before it writes.
  for (int i = 0; i < 30; ++i) {
    std::ofstream(root / fmt::format("during-{}.txt", i)) << i;
    std::this_thread::sleep_for(100ms);
  }
  other.join();
  const fs::path after = root / "after.txt";
  std::ofstream(after) << "x";
  EXPECT_TRUE(testing::eventually([&] { return rows_for(home.database(), after) > 0; }, 20s))
      << home.read(home.log_file());
  EXPECT_TRUE(
      testing::eventually([&] { return rows_for(home.database(), root / "during-29.txt") > 0; }, 20s));
  EXPECT_EQ(scalar(home.database(), "SELECT count(*) FROM index_cursors"), 300);
  EXPECT_TRUE(whole(home.database()));
  for (const auto& line : log_lines(home)) {
    EXPECT_EQ(line.find("deleted or replaced"), std::string::npos) << line;
    EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
  }
  EXPECT_FALSE(home.log_has_start("Database created again; requested a rescan of"));
  EXPECT_EQ(set_aside(home.database()), std::vector<std::string>{});
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(15s).has_value());
}

}  // namespace
}  // namespace vorlane::watcher::e2e
