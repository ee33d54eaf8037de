// The user's own watcher database as an older build left it, with a table that lacks a column of today's
// or only some of the tables: the daemon starts on it (also while another program holds it open), keeps
// every table, column and row in it, watches its roots and records into it.
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vorlane/database_file/replacements.h"

#include "database_look.h"

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;

// `text` without `piece`, which it holds.
std::string without(std::string text, std::string_view piece) {
  const auto at = text.find(piece);
  EXPECT_NE(at, std::string::npos) << piece;
  if (at != std::string::npos) text.erase(at, piece.size());
  return text;
}

struct OlderFile {
  const char* name;
  std::string tables;
  bool has_root;  // holds watch_paths (with the user's root), file_events and index_cursors
};

std::vector<OlderFile> older_files() {
  const std::string today = kWatcherSchema;
  return {
      {"worker_status without last_ping", without(today, "    last_ping INTEGER NOT NULL,\n"), true},
      {"user_exclusions without exclusion_type",
       without(
           without(today,
                   "    exclusion_type TEXT NOT NULL CHECK(exclusion_type IN ('folder', 'extension')),\n"),
           ",\n    UNIQUE(exclusion_type, pattern)"),
       true},
      {"file_events without basename",
       without(without(today, "    basename TEXT,\n"),
               "CREATE INDEX IF NOT EXISTS idx_file_events_basename ON file_events(basename);\n"),
       true},
      {"only daily_stats",
       "CREATE TABLE daily_stats (date DATE PRIMARY KEY, total_events INTEGER DEFAULT 0, create_count "
       "INTEGER DEFAULT 0);",
       false},
  };
}

void make_file(const fs::path& db, const OlderFile& older, const fs::path& root) {
  fs::create_directories(db.parent_path());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  std::string script =
      older.tables + "INSERT INTO daily_stats (date, total_events) VALUES ('2024-01-02', 9);";
  if (older.has_root) {
    script +=
        "CREATE TABLE index_cursors (tool TEXT PRIMARY KEY, position TEXT, cursor_kind TEXT);"
        "INSERT INTO index_cursors VALUES ('quisk', 'p-42', 'event_id');"
        "INSERT INTO file_events (ts, event_type, abs_path) VALUES (1, 'create', 'history-marker');"
        "INSERT INTO watch_paths (path) VALUES ('" +
        root.string() + "');PRAGMA user_version = 2;";
  }
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(h, ("PRAGMA journal_mode=WAL;" + script).c_str(), nullptr, nullptr, &message),
            SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(h);
}

std::vector<std::string> columns_of(const fs::path& db) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h,
                           "SELECT m.name || '.' || c.name FROM sqlite_master m, pragma_table_info(m.name) c "
                           "WHERE m.type = 'table' ORDER BY 1",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// One case; its failed assertions end it alone.
void keeps_and_records(const OlderFile& older) {
  Home home;
  const fs::path root = home.dir() / "proj";
  fs::create_directories(root);
  const fs::path db = home.database();
  make_file(db, older, root);
  const auto columns_before = columns_of(db);
  struct stat before {};
  ASSERT_EQ(::stat(db.c_str(), &before), 0);
  // Another program holds the file open while the daemon starts.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);

  DaemonProcess d(home);
  ASSERT_TRUE(testing::eventually([&] { return home.log_has(listening_line()) || d.wait_exit(0ms); }))
      << home.read(home.log_file());
  ASSERT_FALSE(d.wait_exit(0ms).has_value()) << d.stderr_text() << home.read(home.log_file());
  sqlite3_close(other);

  // Watched roots record into the same file: the user's own and the one the daemon adds.
  std::vector<fs::path> changed = {home.protocols_dir() / "changed.txt"};
  if (older.has_root) changed.push_back(root / "changed.txt");
  for (const auto& file : changed) {
    std::ofstream(file) << "x";
    EXPECT_TRUE(testing::eventually([&] { return rows_for(db, file) > 0; }, 30s))
        << file << "\n"
        << home.read(home.log_file());
  }
  struct stat after {};
  ASSERT_EQ(::stat(db.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(database_file::testing::set_aside(db), std::vector<std::string>{});
  EXPECT_TRUE(whole(db));
  EXPECT_EQ(scalar(db, "SELECT total_events FROM daily_stats WHERE date = '2024-01-02'"), 9);
  if (older.has_root) {
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM file_events WHERE abs_path = 'history-marker'"), 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM index_cursors WHERE position = 'p-42'"), 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM watch_paths WHERE path = ?1", root.string()), 1);
  }
  // Nothing of the older file went: every column it had is there still.
  const auto columns_after = columns_of(db);
  for (const auto& column : columns_before)
    EXPECT_NE(std::find(columns_after.begin(), columns_after.end(), column), columns_after.end()) << column;
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

TEST(OlderFile, KeepsEveryTableColumnAndRowAndRecordingGoesOnInIt) {
  for (const OlderFile& older : older_files()) {
    SCOPED_TRACE(older.name);
    keeps_and_records(older);
  }
}

}  // namespace
}  // namespace vorlane::watcher::e2e
