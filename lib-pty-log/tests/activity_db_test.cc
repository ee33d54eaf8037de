#include "pty_log/activity_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "test_support.h"

namespace vorlane::pty_log {
namespace {

using testing::query;
using testing::TempDir;

const ActivityIdentity kWho{"term-1", "pty-daemon", "sess-1", std::nullopt};

ParsedActivity activity(std::optional<std::string> target, std::optional<std::string> content,
                        int lines = 3) {
  ParsedActivity a;
  a.raw_log = "\u23FA Read(x)";
  a.operation = "Read";
  a.target = std::move(target);
  a.content = std::move(content);
  a.details = "d";
  a.line_count = lines;
  a.saved_lines = 2;
  return a;
}

TraceLineage traced(std::uint64_t event) {
  TraceLineage l;
  l.trace_source_mode = TraceSourceMode::trace_observer;
  l.trace_id = "trace://abc";
  l.trace_trigger_source_sequence = 18446744073709551615ull;
  l.trace_trigger_event_sequence = event;
  l.trace_lineage_quality = LineageQuality::gapped;
  return l;
}

TEST(ActivityDatabase, InsertsRowsWithLineageAndIgnoresDuplicates) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "quorin-term.db";
  auto db = ActivityDatabase::open(path);
  ASSERT_TRUE(db) << db.error();

  const std::string long_content(100, 'c');
  EXPECT_EQ(db->insert(kWho, activity("x", long_content), traced(7)), 1);
  EXPECT_EQ(db->insert(kWho, activity("x", long_content), traced(8)), 0);  // same key: ignored
  EXPECT_EQ(db->insert(kWho, activity("x", long_content, 4), traced(9)), 1);
  EXPECT_EQ(db->insert(kWho, activity("x", long_content + "tail"), TraceLineage{}), 0);  // same first 64
  // No content: an empty content_hash is never a duplicate; no target: NULLs are distinct.
  EXPECT_EQ(db->insert(kWho, activity("x", std::nullopt), TraceLineage{}), 1);
  EXPECT_EQ(db->insert(kWho, activity("x", std::nullopt), TraceLineage{}), 1);
  EXPECT_EQ(db->insert(kWho, activity(std::nullopt, "c"), TraceLineage{}), 1);
  EXPECT_EQ(db->insert(kWho, activity(std::nullopt, "c"), TraceLineage{}), 1);

  const auto rows =
      query(path,
            "SELECT terminal_id, terminal_name, session_id, operation, target, raw_log, line_count, "
            "saved_lines, ai_provider, path, rel_path, length(content_hash), trace_source_mode, "
            "trace_id, trace_trigger_source_sequence, typeof(trace_trigger_event_sequence), "
            "trace_trigger_event_sequence, trace_projection_version, trace_lineage_quality "
            "FROM parsed_activities ORDER BY id");
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0],
            "term-1|pty-daemon|sess-1|Read|x|\u23FA Read(x)|3|2|NULL|NULL|NULL|64|trace_observer|trace://abc|"
            "18446744073709551615|text|7|1|gapped");
  EXPECT_EQ(
      rows[2],
      "term-1|pty-daemon|sess-1|Read|x|\u23FA Read(x)|3|2|NULL|NULL|NULL|0|legacy_unframed|NULL|NULL|null|"
      "NULL|1|legacy_unframed");
}

TEST(ActivityDatabase, FilesArePrivateAndLinksRefused) {
  TempDir dir;
  const auto path = dir.path() / "db" / "quorin-term.db";
  ASSERT_TRUE(ActivityDatabase::open(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto link = dir.path() / "db" / "link.db";
  std::filesystem::create_symlink(path, link);
  auto refused = ActivityDatabase::open(link);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("symbolic link"), std::string::npos) << refused.error();
}

// Files another user could have planted beside the database while its folder was open: SQLite would read
// them (a journal is rolled back into the file) and write through them, so each is refused.
TEST(ActivityDatabase, SideFilesOfAnotherUserOrLinksAreRefused) {
  constexpr uid_t kOtherUser = 65534;
  const bool can_give_files_away = ::geteuid() == 0;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    for (const bool as_link : {false, true}) {
      if (!as_link && !can_give_files_away) continue;
      TempDir dir;
      const auto path = dir.path() / "db" / "quorin-term.db";
      ASSERT_TRUE(ActivityDatabase::open(path));
      ::chmod(path.parent_path().c_str(), 0777);
      auto side = path;
      side += suffix;
      const auto elsewhere = dir.path() / "elsewhere";
      std::ofstream(as_link ? elsewhere : side) << "planted";
      if (as_link) {
        std::filesystem::create_symlink(elsewhere, side);
      } else {
        ASSERT_EQ(::chown(side.c_str(), kOtherUser, kOtherUser), 0);
      }
      auto refused = ActivityDatabase::open(path);
      ASSERT_FALSE(refused) << suffix << (as_link ? " link" : " of another user");
      EXPECT_EQ(refused.error(), "refusing " + side.string() +
                                     (as_link ? ": it is a symbolic link" : ": it is owned by another user"));
    }
  }
  if (!can_give_files_away) GTEST_SKIP() << "links checked; files of another user need root to make";
}

// A file as an older build left it: no trace-era columns, no unique index.
void make_old_file(const std::filesystem::path& path, const std::string& rows) {
  std::filesystem::create_directories(path.parent_path());
  testing::exec(
      path,
      "CREATE TABLE parsed_activities (id INTEGER PRIMARY KEY AUTOINCREMENT, terminal_id TEXT NOT NULL, "
      "terminal_name TEXT, session_id TEXT, operation TEXT, target TEXT, raw_log TEXT NOT NULL, "
      "content TEXT, details TEXT, line_count INTEGER, saved_lines INTEGER, ai_provider TEXT, path TEXT, "
      "rel_path TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP);" +
          rows);
  ::chmod(path.c_str(), 0600);
}

TEST(ActivityDatabase, UpgradesAnOldFileAndFillsContentHash) {
  TempDir dir;
  const auto path = dir.path() / "old.db";
  make_old_file(
      path,
      "INSERT INTO parsed_activities (terminal_id, session_id, operation, target, raw_log, content, "
      "line_count) VALUES ('t', 's', 'Read', 'a', 'r', 'old content', 2), "
      "('t', 's', 'Read', 'b', 'r', NULL, 2);");
  ASSERT_TRUE(ActivityDatabase::open(path));
  const auto columns = query(path, "SELECT name FROM pragma_table_info('parsed_activities') WHERE cid >= 15");
  EXPECT_EQ(columns,
            (std::vector<std::string>{"content_hash", "trace_source_mode", "trace_id",
                                      "trace_trigger_source_sequence", "trace_trigger_event_sequence",
                                      "trace_projection_version", "trace_lineage_quality"}));
  EXPECT_EQ(query(path, "SELECT content_hash FROM parsed_activities ORDER BY id"),
            (std::vector<std::string>{"old content", ""}));
  EXPECT_EQ(query(path, "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
            (std::vector<std::string>{"idx_parsed_dedup", "idx_parsed_path", "idx_parsed_terminal",
                                      "idx_parsed_timestamp", "idx_parsed_trace_id"}));

  const auto before = query(path, "SELECT * FROM parsed_activities ORDER BY id");
  const auto schema = query(path, "SELECT sql FROM sqlite_master ORDER BY name");
  auto again = ActivityDatabase::open(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(query(path, "SELECT * FROM parsed_activities ORDER BY id"), before);
  EXPECT_EQ(query(path, "SELECT sql FROM sqlite_master ORDER BY name"), schema);
  // The upgraded file de-duplicates as a new one does.
  ParsedActivity same = activity("a", "old content", 2);
  ActivityIdentity who{"t", std::nullopt, "s", std::nullopt};
  EXPECT_EQ(again->insert(who, same, TraceLineage{}), 0);
}

TEST(ActivityDatabase, OldRowsThatWouldCollideAreReducedToTheFirst) {
  TempDir dir;
  const auto path = dir.path() / "collide.db";
  make_old_file(
      path,
      "INSERT INTO parsed_activities (id, terminal_id, session_id, operation, target, raw_log, content, "
      "line_count) VALUES "
      "(1, 't', 's', 'Read', 'a', 'r1', 'same', 2), (2, 't', 's', 'Read', 'a', 'r2', 'same', 2), "
      "(3, 't', 's', 'Read', 'a', 'r3', 'same', 3), (4, 't', 's', 'Read', NULL, 'r4', 'same', 2), "
      "(5, 't', 's', 'Read', NULL, 'r5', 'same', 2), (6, 't', 's', 'Read', 'a', 'r6', 'same', 2), "
      "(7, 't', 's', 'Read', 'a', 'r7', NULL, 2), (8, 't', 's', 'Read', 'a', 'r8', NULL, 2);");
  auto db = ActivityDatabase::open(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(query(path, "SELECT id FROM parsed_activities ORDER BY id"),
            (std::vector<std::string>{"1", "3", "4", "5", "7", "8"}));
}

TEST(ActivityDatabase, DefaultPathFollowsTheDataFolder) {
  TempDir dir;
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto prepared = prepare_pty_log_db_path();
  if (previous) {
    ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, dir.path() / "Vorlane/protocols/oxel/database/quorin-term.db");
  struct stat st {};
  ASSERT_EQ(::stat(prepared->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(*prepared));  // only the folder is made here
}

// A database folder that grants group or other access is made private (0700), and the caller told so.
TEST(ActivityDatabase, OpenFolderIsMadePrivate) {
  TempDir dir;
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  const auto folder = dir.path() / "Vorlane/protocols/oxel/database";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0775);
  std::vector<std::string> notices;
  auto prepared = prepare_pty_log_db_path([&](const std::string& text) { notices.push_back(text); });
  if (previous) {
    ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(prepared) << prepared.error();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(folder.string()), std::string::npos) << notices[0];

  // Opening a database in such a folder makes it private too.
  const auto other = dir.path() / "other";
  std::filesystem::create_directories(other);
  ::chmod(other.c_str(), 0777);
  ASSERT_TRUE(ActivityDatabase::open(other / "a.db"));
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A side file that is also a file of ours elsewhere (linked in by another user where the system lets
// users link the files of others): the database is not opened, and the file is neither read nor written.
TEST(ActivityDatabase, SideFileWithAnotherHardLinkIsRefused) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    TempDir dir;
    const auto path = dir.path() / "db" / "quorin-term.db";
    ASSERT_TRUE(ActivityDatabase::open(path));
    auto side = path;
    side += suffix;
    std::filesystem::remove(side);
    const auto ours = dir.path() / "notes.txt";
    std::ofstream(ours) << "mine";
    ASSERT_EQ(::link(ours.c_str(), side.c_str()), 0);
    auto refused = ActivityDatabase::open(path);
    ASSERT_FALSE(refused) << suffix;
    EXPECT_EQ(refused.error(), "refusing " + side.string() + ": it has more than one hard link");
    std::string left;
    std::getline(std::ifstream(ours), left);
    EXPECT_EQ(left, "mine");
  }
}

}  // namespace
}  // namespace vorlane::pty_log
