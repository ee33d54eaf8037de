// A watcher database that SQLite finds damaged when the daemon writes to it: the daemon looks, moves the
// file aside (an ERROR line names both paths), and records on in a new file with the user's roots; it
// never sits on the damaged file retrying its writes.
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlane/database_file/replacements.h"

#include "database_look.h"

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;
using database_file::testing::moved_aside_as_corrupt;
using database_file::testing::read_all;
using database_file::testing::write_over;

// Starts the daemon and waits until it listens (`starts` counts the daemon's starts in the home's log).
void start(std::optional<DaemonProcess>& d, const Home& home, int starts) {
  d.emplace(home);
  ASSERT_TRUE(testing::eventually([&] {
    return std::ranges::count(home.log_messages(), listening_line()) == starts || d->wait_exit(0ms);
  }));
  ASSERT_FALSE(d->wait_exit(0ms).has_value()) << d->stderr_text() << home.read(home.log_file());
}

// Writes `count` files under `root` and waits until the file at the path has a row of each, or, when
// the watcher could not write their batch as it was (its file was let go meanwhile), a reconciliation
// row of the root written since (the index program rescans it).
::testing::AssertionResult recorded(const Home& home, const fs::path& root, std::string_view prefix,
                                    int count) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto root_row = [&] {
    return scalar(home.database(),
                  fmt::format("SELECT count(*) FROM file_events WHERE abs_path = ?1 AND ts >= {}", since),
                  root.string()) > 0;
  };
  for (int i = 0; i < count; ++i) std::ofstream(root / fmt::format("{}-{}.txt", prefix, i)) << i;
  for (int i = 0; i < count; ++i) {
    const fs::path file = root / fmt::format("{}-{}.txt", prefix, i);
    if (!testing::eventually([&] { return rows_for(home.database(), file) > 0 || root_row(); }, 30s))
      return ::testing::AssertionFailure() << "no row for " << file << "\n" << home.read(home.log_file());
  }
  return ::testing::AssertionSuccess();
}

// Another program writes the log back into the file.
void checkpoint(const fs::path& db, std::string_view mode) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 10000);
  EXPECT_EQ(
      sqlite3_exec(h, fmt::format("PRAGMA wal_checkpoint({})", mode).c_str(), nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(h);
}

// An ERROR line that names the database and the file it was moved aside to.
bool error_names(const Home& home, const fs::path& aside) {
  for (const auto& line : log_lines(home))
    if (line.find(" ERROR ") != std::string::npos &&
        line.find(home.database().string()) != std::string::npos &&
        line.find(aside.string()) != std::string::npos)
      return true;
  return false;
}

// A b-tree page of an index of file_events overwritten in place while the daemon was stopped: the schema
// and every table read well, so the open goes through, and the first row written meets SQLITE_CORRUPT.
TEST(DamagedFile, AWriteThatMeetsADamagedPageMovesTheFileAsideAndRecordingGoesOn) {
  Home home;
  const fs::path root = home.dir() / "proj";
  ASSERT_TRUE(watched(home, root));
  std::optional<DaemonProcess> d;
  start(d, home, 1);
  ASSERT_TRUE(recorded(home, root, "before", 3));
  d->interrupt();
  ASSERT_TRUE(d->wait_exit(15s).has_value());
  const fs::path db = home.database();
  checkpoint(db, "TRUNCATE");  // every page in the file itself
  const std::int64_t page_size = scalar(db, "PRAGMA page_size");
  const std::int64_t page =
      scalar(db, "SELECT rootpage FROM sqlite_master WHERE name = 'idx_file_events_path'");
  ASSERT_GT(page, 1);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((page - 1) * page_size));
    const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  ASSERT_FALSE(whole(db));

  start(d, home, 2);
  EXPECT_TRUE(recorded(home, root, "after", 3));
  EXPECT_TRUE(whole(db));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM watch_paths WHERE path = ?1", root.string()), 1);
  const auto aside = moved_aside_as_corrupt(db);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(error_names(home, aside[0])) << home.read(home.log_file());
  EXPECT_FALSE(d->wait_exit(0ms).has_value());
  d->interrupt();
  EXPECT_TRUE(d->wait_exit(15s).has_value());
}

// The distinct files under `root` named `prefix`-* that the file at the path has rows of.
std::int64_t files_recorded(const Home& home, const fs::path& root, std::string_view prefix) {
  return scalar(home.database(), "SELECT count(DISTINCT abs_path) FROM file_events WHERE abs_path LIKE ?1",
                (root / prefix).string() + "-%");
}

// A backup restored with `cp` (the same file, written over) after the daemon was killed with changes in
// its log: the restarted daemon holds what the backup holds (the log, written for the file before the
// backup was copied over it, is not applied to it), keeps the backup's roots, moves nothing aside, and
// records on into it.
TEST(DamagedFile, ABackupCopiedOverTheFileAfterAKillLeavesADaemonThatRecords) {
  Home home;
  const fs::path root = home.dir() / "proj";
  ASSERT_TRUE(watched(home, root));
  std::optional<DaemonProcess> d;
  start(d, home, 1);
  ASSERT_TRUE(recorded(home, root, "early", 5));
  const fs::path db = home.database();
  // The backup: a copy of the file, everything written back into it first.
  checkpoint(db, "TRUNCATE");
  const std::string backup = read_all(db);
  // The live file moves on and is written back by another program, then gets more in its log.
  ASSERT_TRUE(recorded(home, root, "middle", 200));
  checkpoint(db, "PASSIVE");
  ASSERT_TRUE(recorded(home, root, "late", 200));
  ASSERT_TRUE(fs::exists(db.string() + "-wal") && fs::file_size(db.string() + "-wal") > 0);
  d->kill();
  write_over(db, backup);

  start(d, home, 2);
  EXPECT_TRUE(recorded(home, root, "restored", 3));
  EXPECT_TRUE(whole(db));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM watch_paths WHERE path = ?1", root.string()), 1);
  EXPECT_EQ(files_recorded(home, root, "early"), 5);
  EXPECT_EQ(files_recorded(home, root, "middle"), 0);
  EXPECT_EQ(files_recorded(home, root, "late"), 0);
  EXPECT_TRUE(moved_aside_as_corrupt(db).empty()) << home.read(home.log_file());
  EXPECT_FALSE(d->wait_exit(0ms).has_value());
  d->interrupt();
  EXPECT_TRUE(d->wait_exit(15s).has_value());
}

}  // namespace
}  // namespace vorlane::watcher::e2e
