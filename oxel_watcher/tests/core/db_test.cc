// The watcher database: schema, user_version ladder and the start-up operations.
#include <gtest/gtest.h>

#include "oxel_watcher/db.h"
#include "oxel_watcher/lock_files.h"
#include "oxel_watcher/worker_status.h"
#include "test_support.h"

namespace vorlane::watcher {
namespace {

using testing::CapturedLog;
using testing::TempDir;

std::vector<std::string> names(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value());
  std::vector<std::string> out;
  while (true) {
    auto r = st->step();
    if (!r || !*r) break;
    out.push_back(st->column_text(0).value_or("<null>"));
  }
  return out;
}

std::int64_t scalar(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  auto r = st->step();
  EXPECT_TRUE(r.has_value() && *r) << sql;
  return st->column_int64(0);
}

// Makes a database file as an older program left it.
void seed_file(const std::filesystem::path& dir, std::string_view script) {
  std::filesystem::create_directories(dir);
  auto c = Connection::open(dir / kWatcherDatabaseFile);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->execute_batch(script).has_value()) << script;
}

TEST(WatcherDatabase, FreshFileClimbsToVersionTwoWithEveryTable) {
  TempDir tmp;
  CapturedLog log;
  auto dir = tmp.path() / "a" / "b";
  auto c = open_watcher_database(dir);
  ASSERT_TRUE(c.has_value()) << c.error().chain();
  EXPECT_TRUE(std::filesystem::exists(dir / "oxel-watcher.db"));
  EXPECT_EQ(
      names(*c,
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
      (std::vector<std::string>{"daily_stats", "file_events", "user_exclusions", "watch_paths",
                                "worker_status"}));
  EXPECT_EQ(
      names(*c, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
      (std::vector<std::string>{"idx_file_events_basename", "idx_file_events_path", "idx_file_events_ts",
                                "idx_file_events_type"}));
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 2);
  EXPECT_TRUE(file_events_has_identity(*c));
  EXPECT_EQ(names(*c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[OxelWatcher] schema ladder established (user_version 0 -> 1)",
                                "[OxelWatcher] index_cursors gained cursor_kind (user_version 1 -> 2)",
                                "[OxelWatcher] file_events gained file identity columns",
                                "✅ Database schema initialized: " + path_text(dir / "oxel-watcher.db")}));
}

TEST(WatcherDatabase, VersionOneBackfillsCursorKindsOfKnownToolsOnly) {
  TempDir tmp;
  seed_file(tmp.path(),
            "CREATE TABLE index_cursors (tool TEXT, position TEXT);"
            "INSERT INTO index_cursors VALUES ('trevane-head', 'a'), ('quisk', 'b'), ('commit-landing', 'c'),"
            " ('something-else', 'd');"
            "PRAGMA user_version = 1;");
  CapturedLog log;
  auto c = open_watcher_database(tmp.path());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(names(*c, "SELECT tool || '=' || ifnull(cursor_kind, 'NULL') FROM index_cursors ORDER BY rowid"),
            (std::vector<std::string>{"trevane-head=unix_seconds", "quisk=event_id",
                                      "commit-landing=run_marker", "something-else=NULL"}));
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 2);
  EXPECT_FALSE(log.contains("[OxelWatcher] schema ladder established (user_version 0 -> 1)"));
  EXPECT_TRUE(log.contains("[OxelWatcher] index_cursors gained cursor_kind (user_version 1 -> 2)"));
}

TEST(WatcherDatabase, ExistingKindsStayAndVersionTwoOnlyGainsTheFileIdentity) {
  TempDir tmp;
  seed_file(tmp.path(),
            "CREATE TABLE index_cursors (tool TEXT, cursor_kind TEXT);"
            "INSERT INTO index_cursors VALUES ('quisk', 'custom'), ('brantle', NULL);"
            "PRAGMA user_version = 2;");
  CapturedLog log;
  auto c = open_watcher_database(tmp.path());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(names(*c, "SELECT ifnull(cursor_kind, 'NULL') FROM index_cursors ORDER BY rowid"),
            (std::vector<std::string>{"custom", "NULL"}));  // at 2 the ladder does not touch the table
  EXPECT_EQ(log.messages().size(), 2u);                     // the identity step and the schema line
  EXPECT_TRUE(log.contains("[OxelWatcher] file_events gained file identity columns"));
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 2);
}

// Rows written before the identity columns existed keep everything they said and read NULL there; once
// the columns are there, an open adds nothing.
TEST(WatcherDatabase, OlderRowsStayReadableAndTheColumnsAreAddedOnce) {
  TempDir tmp;
  seed_file(
      tmp.path(),
      "CREATE TABLE file_events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, event_type "
      "TEXT NOT NULL, abs_path TEXT NOT NULL, rel_path TEXT, basename TEXT, file_size INTEGER, file_hash "
      "TEXT, is_directory BOOLEAN DEFAULT 0, old_path TEXT, correlation_id TEXT, created_at DATETIME);"
      "INSERT INTO file_events (ts, event_type, abs_path, file_size) VALUES (7, 'create', '/p/a.txt', 3);"
      "PRAGMA user_version = 2;");
  {
    auto c = open_watcher_database(tmp.path());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(
        names(*c,
              "SELECT event_type || ' ' || abs_path || ' ' || file_size || ' ' || "
              "ifnull(file_device, 'NULL') || ifnull(file_inode, 'NULL') || ifnull(file_mtime_ns, 'NULL') "
              "FROM file_events"),
        std::vector<std::string>{"create /p/a.txt 3 NULLNULLNULL"});
  }
  CapturedLog log;
  auto c = open_watcher_database(tmp.path());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(log.messages().size(), 1u);  // only the schema line
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 2);
}

TEST(WatcherDatabase, NegativeVersionCountsAsNeverStamped) {
  TempDir tmp;
  seed_file(tmp.path(), "PRAGMA user_version = -7;");
  CapturedLog log;
  auto c = open_watcher_database(tmp.path());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 2);
  EXPECT_TRUE(log.contains("[OxelWatcher] schema ladder established (user_version 0 -> 1)"));
}

TEST(WatcherDatabase, OlderTablesKeepTheirColumns) {
  TempDir tmp;
  seed_file(tmp.path(), "CREATE TABLE watch_paths (id INTEGER PRIMARY KEY, path TEXT, active BOOLEAN);");
  auto c = open_watcher_database(tmp.path());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(names(*c, "SELECT name FROM pragma_table_info('watch_paths')"),
            (std::vector<std::string>{"id", "path", "active"}));
}

// Another program's file that happens to have a table of the watcher's name: moved aside, untouched, as
// an unreadable file is, and a new database takes its place.
TEST(WatcherDatabase, AForeignTableOfTheWatchersNameIsAnotherProgramsFile) {
  TempDir tmp;
  seed_file(tmp.path(), "CREATE TABLE file_events (id INTEGER PRIMARY KEY, name TEXT, seen INTEGER);"
                        "INSERT INTO file_events (name, seen) VALUES ('theirs', 1);");
  auto c = open_watcher_database(tmp.path());
  ASSERT_TRUE(c.has_value()) << c.error().chain();
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM file_events"), 0);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM pragma_table_info('file_events') WHERE name = 'ts'"), 1);
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with("oxel-watcher.db.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  auto theirs = Connection::open(aside[0]);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(names(*theirs, "SELECT name FROM file_events"), std::vector<std::string>{"theirs"});
}

TEST(WatcherDatabase, UnopenableFileFailsWithItsPath) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "oxel-watcher.db");  // a folder where the file should be
  auto c = open_watcher_database(tmp.path());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "Failed to open database: " + path_text(tmp.path() / "oxel-watcher.db"));
  EXPECT_EQ(c.error().causes().size(), 1u);
}

TEST(WatchPaths, AddsOnceByExactTextAndListsActiveOnes) {
  TempDir tmp;
  auto c = open_watcher_database(tmp.path());
  ASSERT_TRUE(c.has_value());
  CapturedLog log;
  ASSERT_TRUE(add_watch_path(*c, "/w/Project", "protocols").has_value());
  ASSERT_TRUE(add_watch_path(*c, "/w/Project", "protocols").has_value());
  ASSERT_TRUE(add_watch_path(*c, "/w/project", "user config").has_value());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[OxelWatcher] Added protocols to watch list: /w/Project",
                                      "[OxelWatcher] Added user config to watch list: /w/project"}));
  EXPECT_EQ(names(*c, "SELECT depth || active || is_auto_added FROM watch_paths ORDER BY id"),
            (std::vector<std::string>{"511", "511"}));
  // An inactive row stays inactive and is not added again.
  ASSERT_TRUE(c->execute("INSERT INTO watch_paths (path, active) VALUES ('/w/off', 0)").has_value());
  ASSERT_TRUE(add_watch_path(*c, "/w/off", "protocols").has_value());
  EXPECT_EQ(scalar(*c, "SELECT active FROM watch_paths WHERE path = '/w/off'"), 0);
  auto active = load_active_watch_paths(*c);
  ASSERT_TRUE(active.has_value());
  std::sort(active->begin(), active->end());
  EXPECT_EQ(*active, (std::vector<std::string>{"/w/Project", "/w/project"}));
}

TEST(WatchPaths, UnreadableValuesBecomeEmptyTexts) {
  TempDir tmp;
  seed_file(tmp.path(),
            "CREATE TABLE watch_paths (id INTEGER PRIMARY KEY, path TEXT, active BOOLEAN DEFAULT 1);"
            "INSERT INTO watch_paths (path) VALUES (NULL), (X'2F78'), ('/ok');"
            "CREATE TABLE user_exclusions (exclusion_type TEXT, pattern TEXT);"
            "INSERT INTO user_exclusions VALUES ('folder', 'node_modules'), ('extension', NULL);");
  auto c = open_watcher_database(tmp.path());
  ASSERT_TRUE(c.has_value());
  auto active = load_active_watch_paths(*c);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(*active, (std::vector<std::string>{"", "", "/ok"}));
  auto exclusions = load_user_exclusions(*c);
  ASSERT_TRUE(exclusions.has_value());
  EXPECT_EQ(*exclusions, (std::vector<std::pair<std::string, std::string>>{{"folder", "node_modules"},
                                                                           {"extension", ""}}));
  ASSERT_TRUE(c->execute_batch("DROP TABLE user_exclusions").has_value());
  EXPECT_FALSE(load_user_exclusions(*c).has_value());
}

TEST(WorkerStatus, UpsertReplacesTheWholeRowOfThePid) {
  TempDir tmp;
  auto c = open_watcher_database(tmp.path());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(
      c->execute("INSERT INTO worker_status (pid, start_time, last_ping, queue_size) VALUES (1, 1, 1, 9)")
          .has_value());
  ASSERT_TRUE(
      upsert_worker_status(*c, "error", 77, 0, "no readable filesystem watch roots remain after validation")
          .has_value());
  ASSERT_TRUE(upsert_worker_status(*c, "running", 1, 3, std::nullopt).has_value());
  EXPECT_EQ(
      names(*c,
            "SELECT pid || ':' || status || ':' || watcher_count || ':' || queue_size || ':' || "
            "ifnull(error_message, 'NULL') FROM worker_status ORDER BY pid"),
      (std::vector<std::string>{"1:running:3:0:NULL",
                                "77:error:0:0:no readable filesystem watch roots remain after validation"}));
  EXPECT_EQ(
      scalar(*c,
             "SELECT start_time = last_ping AND last_ping > 1600000000000 FROM worker_status WHERE pid = 1"),
      1);
}

TEST(WorkerStatus, MemoryFromProcStatus) {
  struct Case {
    std::string_view text;
    std::int64_t bytes;
  } cases[] = {
      {"Name:\tx\nVmRSS:\t    1234 kB\nVmSwap: 0 kB\n", 1234 * 1024},
      {"VmRSS: 5 kB", 5 * 1024},
      {"Name: x\n", 0},
      {"VmRSS: 1.234 kB\n", 0},
      {"VmRSS: lots\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_from_proc_status(c.text), c.bytes) << c.text;
  EXPECT_GT(process_memory_usage(current_process_id()), 0);
}

}  // namespace
}  // namespace vorlane::watcher

namespace vorlane::watcher {
namespace {

TEST(WorkerHeartbeat, RefreshesTheOwnRowEachPeriodAndSkipsAMissingOne) {
  testing::TempDir tmp;
  auto opened = open_watcher_database(tmp.path());
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(upsert_worker_status(*opened, "running", 4242, 0, std::nullopt).has_value());
  ASSERT_TRUE(opened->execute("UPDATE worker_status SET last_ping = 1, status = 'stale' WHERE pid = 4242")
                  .has_value());
  auto database = std::make_shared<WatcherDatabase>(std::move(*opened));
  auto count = std::make_shared<AsyncLocked<std::size_t>>();
  count->value = 5;
  Runtime rt(2);
  spawn(rt.executor(), worker_heartbeat_task(database, count, 4242, std::chrono::milliseconds(40)));
  spawn(rt.executor(), worker_heartbeat_task(database, count, 999999, std::chrono::milliseconds(40)));
  auto read_row = [&]() -> Task<std::string> {
    auto db = co_await database->lock();
    auto st = db->prepare(
        "SELECT status || ':' || watcher_count || ':' || (last_ping > 1) FROM worker_status "
        "ORDER BY pid");
    std::string out;
    while (st && st->step().value_or(false)) out += st->column_text(0).value_or("") + ";";
    co_return out;
  };
  std::string row;
  for (int i = 0; i < 200 && row != "running:5:1;"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    row = testing::run_task(rt, read_row());
  }
  EXPECT_EQ(row, "running:5:1;");  // no row appeared for the other pid
}

}  // namespace
}  // namespace vorlane::watcher
