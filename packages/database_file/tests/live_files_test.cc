// Connections to a database path that outlive the file there: the old file is let go whole before a
// connection to the new one opens, whichever way the file was replaced.
#include "vorlane/database_file/live_files.h"
#include "vorlane/database_file/replacements.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vorlane::database_file {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/live-files-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A connection admitted at `path`, closed by its file's retirement or when it goes.
struct Admitted {
  sqlite3* db = nullptr;
  std::unique_ptr<Member> member;
  std::atomic<bool> closed_by_retirement{false};

  ~Admitted() {
    member.reset();
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

std::unique_ptr<Admitted> open_admitted(const fs::path& path, std::vector<std::string>* errors = nullptr) {
  auto admission = admit_open(path, [errors](const std::string& line) {
    if (errors != nullptr) errors->push_back(line);
  });
  EXPECT_TRUE(admission) << admission.error();
  if (!admission) return nullptr;
  if (admission->unreadable()) {
    EXPECT_TRUE(admission->move_unreadable_aside("test"));
  }
  auto out = std::make_unique<Admitted>();
  EXPECT_EQ(sqlite3_open(path.c_str(), &out->db), SQLITE_OK);
  sqlite3_busy_timeout(out->db, 5000);
  char* message = nullptr;
  const int rc =
      sqlite3_exec(out->db,
                   "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS rows (n INTEGER PRIMARY KEY, "
                   "text TEXT)",
                   nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "");
  sqlite3_free(message);
  Admitted* raw = out.get();
  auto member = admission->admit(out->db, [raw] {
    raw->closed_by_retirement = true;
    sqlite3_close_v2(std::exchange(raw->db, nullptr));
  });
  EXPECT_TRUE(member) << member.error();
  if (member) out->member = std::move(*member);
  return out;
}

void insert(sqlite3* db, int from, int to) {
  for (int n = from; n < to; ++n) {
    const std::string sql =
        "INSERT INTO rows VALUES (" + std::to_string(n) + ", '" + std::string(3000, 'x') + "')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
}

// Read by another program, as a user would: a fresh connection of its own, closed at once.
std::string scalar(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "?";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Expect {
  kFresh,    // a new, empty database at the path
  kBackup,   // the backup's rows at the path
  kRead,     // a copy SQLite reads whole with the live log: the file still, with at least the backup's rows
  kCorrupt,  // the path's file moved aside as corrupt, a new database at the path
};

struct Case {
  const char* name;
  std::function<void(const fs::path& db, const fs::path& aside, const fs::path& backup)> change;
  bool moved_aside;  // the old file now at `aside` must hold all 60 rows
  Expect expect;
};

TEST(LiveFiles, TheOldFileIsLetGoWholeBeforeTheNewOneOpens) {
  const Case cases[] = {
      {"deleted", [](auto& db, auto&, auto&) { fs::remove(db); }, false, Expect::kFresh},
      {"deleted with its side files",
       [](auto& db, auto&, auto&) {
         for (const char* s : {"", "-wal", "-shm"}) fs::remove(db.string() + s);
       },
       false, Expect::kFresh},
      {"moved aside", [](auto& db, auto& aside, auto&) { fs::rename(db, aside); }, true, Expect::kFresh},
      {"a backup moved over it",
       [](auto& db, auto& aside, auto& backup) {
         fs::rename(db, aside);
         fs::rename(backup, db);
       },
       true, Expect::kBackup},
      {"a copy written over it in place",
       [](auto& db, auto&, auto& backup) { write_file(db, read_file(backup)); }, false, Expect::kRead},
      {"truncated to zero", [](auto& db, auto&, auto&) { fs::resize_file(db, 0); }, false, Expect::kFresh},
      {"truncated to half", [](auto& db, auto&, auto&) { fs::resize_file(db, fs::file_size(db) / 2); }, false,
       Expect::kCorrupt},
      {"garbage", [](auto& db, auto&, auto&) { write_file(db, std::string(50000, 'g')); }, false,
       Expect::kCorrupt},
      {"the folder removed", [](auto& db, auto&, auto&) { fs::remove_all(db.parent_path()); }, false,
       Expect::kFresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const fs::path folder = scratch.dir() / "data";
    fs::create_directories(folder);
    const fs::path db = folder / "x.db";
    const fs::path aside = scratch.dir() / "aside.db";
    const fs::path backup = scratch.dir() / "backup.db";
    auto a = open_admitted(db);
    auto b = open_admitted(db);
    ASSERT_TRUE(a && b);
    insert(a->db, 0, 20);
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(a->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
              SQLITE_OK);
    const std::string vacuum = "VACUUM INTO '" + backup.string() + "'";
    ASSERT_EQ(sqlite3_exec(a->db, vacuum.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    insert(b->db, 20, 60);  // in the log only
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);

    c.change(db, aside, backup);
    fs::create_directories(folder);
    // A copy whose pages SQLite reads whole beside the live log is no change it can see: the live
    // connections go on with it.
    const bool lets_go = c.expect != Expect::kRead;
    EXPECT_EQ(changed(db), lets_go);
    std::vector<std::string> errors;
    auto fresh = open_admitted(db, &errors);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(a->closed_by_retirement && b->closed_by_retirement, lets_go);
    EXPECT_FALSE(changed(db));
    insert(fresh->db, 1000, 1001);

    if (c.moved_aside) {
      EXPECT_EQ(scalar(aside, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(scalar(aside, "SELECT count(*) FROM rows"), "60");
    }
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
    switch (c.expect) {
      case Expect::kFresh:
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "1");
        break;
      case Expect::kBackup:
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "21");
        break;
      case Expect::kRead:
        EXPECT_GE(std::stoi(scalar(db, "SELECT count(*) FROM rows")), 21);
        break;
      case Expect::kCorrupt: {
        // The file, with its log beside it when it had one.
        const std::vector<fs::path> corrupt = testing::moved_aside_as_corrupt(db);
        EXPECT_EQ(corrupt.size(), 1u);
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "1");
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.back().find(db.string()), std::string::npos) << errors.back();
        if (!corrupt.empty()) {
          EXPECT_NE(errors.back().find(corrupt[0].string()), std::string::npos);
        }
        break;
      }
    }
  }
}

// A connection of the old file at work when the file is replaced: the new open waits for it, and once
// the old file was let go, its connection is not handed out again.
TEST(LiveFiles, RetirementWaitsForAUseAndRefusesLaterOnes) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  auto a = open_admitted(db);
  ASSERT_TRUE(a);
  std::shared_ptr<LiveFile> file = a->member->file();
  std::atomic<bool> opened{false};
  std::unique_ptr<Admitted> fresh;
  std::thread opener;
  {
    Use use = file->use();
    ASSERT_TRUE(use);
    fs::remove(db);
    opener = std::thread([&] {
      fresh = open_admitted(db);
      opened = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opened.load());
    EXPECT_FALSE(a->closed_by_retirement.load());
    insert(a->db, 0, 1);  // still safe to use
  }
  opener.join();
  EXPECT_TRUE(a->closed_by_retirement.load());
  EXPECT_FALSE(file->use());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->member->file()->use());
}

// A process that ended while the file was replaced left the old file's log beside the path: the next
// start does not read it into the file now there.
TEST(LiveFiles, ALogBesideAMissingFileIsKeptApartFromTheNewOne) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  write_file(db.string() + "-wal", std::string(5000, 'w'));
  std::vector<std::string> errors;
  auto fresh = open_admitted(db, &errors);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("x.db-wal"), std::string::npos) << errors[0];
}

// A file moved away while its writers were killed leaves its last commits only in the log at the path.
// Any program's SQLite deletes a log it finds beside an empty file, so the file is made at the path only
// once that log was set aside: another program opening the path as soon as the file is there finds no
// log to delete.
TEST(LiveFiles, AMissingFileIsMadeOnlyOnceTheLogBesideItWasSetAside) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  const fs::path moved = scratch.dir() / "moved.db";
  {
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(moved.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(writer, "PRAGMA journal_mode=WAL; CREATE TABLE rows (n INTEGER PRIMARY KEY, text TEXT)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    insert(writer, 0, 20);
    fs::copy_file(moved.string() + "-wal", db.string() + "-wal");  // as a killed writer left it
    sqlite3_close(writer);
  }
  const std::string log = read_file(db.string() + "-wal");
  ASSERT_GT(log.size(), 20u * 3000u);
  std::vector<std::string> errors;
  auto admission = admit_open(db, [&](const std::string& line) { errors.push_back(line); });
  ASSERT_TRUE(admission) << admission.error();
  struct stat st {};
  ASSERT_EQ(::lstat(db.c_str(), &st), 0) << "the opener makes the missing file";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master"), "0");  // another program, at once
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(scratch.dir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("x.db.replaced-")) kept.push_back(entry.path());
    EXPECT_FALSE(name.ends_with(".new")) << "a draft is left: " << name;
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), log);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("held changes"), std::string::npos) << errors[0];
}

// Another program's connection joins a new file of ours as soon as it is at the path and reads it. The
// user then removes the file and its side files, and a new one is made and written at the path. The
// other connection's next checkpoint writes back the log it opened, which is never the new file's: a
// file is at the path only once it is in write-ahead-log mode, so the connection opened the first
// file's log at its first read, and keeps it. (Joined while the file was still in rollback mode, it
// would open the log at the path once it saw the file turned, the new file's, and empty it into the
// removed one.) Drafts of the file that ended processes left are removed as it is made.
TEST(LiveFiles, AConnectionThatJoinedANewFileNeverWritesBackTheNextFilesLog) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  const int gone_pid = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  const fs::path left = db.string() + "." + std::to_string(gone_pid) + ".new";
  write_file(left, "");
  write_file(left.string() + "-wal", "left");
  const fs::path others = db.string() + "." + std::to_string(::getppid()) + ".new";
  write_file(others, "");
  const fs::path no_pid = db.string() + ".99999999999999999999.new";  // no process's: left be
  write_file(no_pid, "");

  ASSERT_TRUE(admit_open(db, nullptr));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(left.string() + "-wal"));
  EXPECT_TRUE(fs::exists(others)) << "a draft of a process that is running stays";
  EXPECT_TRUE(fs::exists(no_pid));
  EXPECT_FALSE(fs::exists(db.string() + "." + std::to_string(::getpid()) + ".new"));
  struct stat st {};
  ASSERT_EQ(::lstat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal") << "the file is at the path only in its final mode";

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto first = open_admitted(db);
    insert(first->db, 0, 5);
  }
  for (std::string_view suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + std::string(suffix));
  auto second = open_admitted(db);
  ASSERT_EQ(sqlite3_exec(second->db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
  insert(second->db, 100, 150);
  const auto log_before = fs::file_size(db.string() + "-wal");

  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  int log_frames = -1, copied = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(fs::file_size(db.string() + "-wal"), log_before)
      << "the new file's log was written back elsewhere";
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "50");
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vorlane::database_file

namespace vorlane::database_file {
namespace {

// Another program on the same file, in a process of its own: python3 with the system's SQLite, as the
// index program or a second instance of ours would be. Its first line of output says it is ready; it is
// killed (SIGKILL) when it goes, if it has not ended.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& script, const std::vector<std::string>& args = {}) {
    int out[2];
    int in[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(in), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      std::vector<std::string> argv = {"python3", "-c", script};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execvp("python3", raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = ::fdopen(out[0], "r");
    in_ = in[1];
  }
  ~OtherProcess() {
    kill();
    if (out_ != nullptr) std::fclose(out_);
    ::close(in_);
  }
  pid_t pid() const { return pid_; }
  void say(const std::string& text) { (void)::write(in_, text.data(), text.size()); }
  std::string line() {
    char buffer[256] = {};
    return std::fgets(buffer, sizeof buffer, out_) != nullptr ? std::string(buffer) : std::string();
  }
  // Waits for it to end by itself; its exit status.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
};

// Another process writes the file and writes its log back into it (its own checkpoints, SQLite's
// automatic one inside its commits) while this process's connections live and new ones are opened: a
// shared file, never taken for replaced or written over.
TEST(LiveFiles, AnotherProcessWritingAndCheckpointingTheFileIsNoChange) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  auto a = open_admitted(db);
  ASSERT_TRUE(a);
  insert(a->db, 0, 10);
  OtherProcess writer(R"py(
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
c.execute("PRAGMA wal_autocheckpoint=20")
print("ready", flush=True)
for n in range(100000, 100200):
    c.execute("INSERT INTO rows VALUES (?, ?)", (n, "y" * 3000))
    if n % 25 == 0:
        c.execute("PRAGMA wal_checkpoint(PASSIVE)")
    time.sleep(0.005)
c.close()
)py",
                      {db.string()});
  ASSERT_EQ(writer.line(), "ready\n");
  std::vector<std::unique_ptr<Admitted>> later;
  std::vector<std::string> errors;
  for (int round = 0; round < 20; ++round) {
    EXPECT_FALSE(changed(db)) << round;
    later.push_back(open_admitted(db, &errors));
    ASSERT_TRUE(later.back());
    insert(a->db, 10 + round, 11 + round);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_FALSE(changed(db));
  auto last = open_admitted(db, &errors);
  EXPECT_FALSE(a->closed_by_retirement.load());
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(testing::set_aside(db).empty());
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "230");
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
}

// What a process that died in the middle of writing its log back leaves: the file's first page (with
// the new page count) written, the pages that extend the file not yet, the log whole. SQLite reads it
// whole from the log, so it is no unreadable file.
TEST(LiveFiles, AFileShorterThanItsHeaderWhileItsLogHoldsThePagesIsReadable) {
  Scratch scratch;
  const fs::path source = scratch.dir() / "source.db";
  const fs::path db = scratch.dir() / "x.db";
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(source.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE rows (n INTEGER "
                         "PRIMARY KEY, text TEXT)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  insert(writer, 0, 40);
  // The pair as a crash leaves it, the log still open here.
  fs::copy_file(source, db);
  fs::copy_file(source.string() + "-wal", db.string() + "-wal");
  sqlite3_close(writer);
  std::string bytes = read_file(db);
  ASSERT_GE(bytes.size(), 100u);
  const std::uint32_t page_size =
      (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  const std::uint32_t pages = static_cast<std::uint32_t>(bytes.size() / page_size) + 30;
  for (int i = 0; i < 4; ++i) {
    bytes[28 + i] = static_cast<char>(pages >> (24 - 8 * i));  // the page count
    bytes[92 + i] = bytes[24 + i];                             // vouched for by the change counter
  }
  write_file(db, bytes);

  std::vector<std::string> errors;
  auto admission = admit_open(db, [&](const std::string& line) { errors.push_back(line); });
  ASSERT_TRUE(admission) << admission.error();
  EXPECT_FALSE(admission->unreadable());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "40");
}

// The file was replaced by a backup while a process wrote it, and that process was killed before it
// could let its file go: its log, left at the path, is set aside before SQLite would read it into the
// backup.
TEST(LiveFiles, ALogWrittenForAnotherFileIsSetAsideBeforeTheNextOpen) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  const fs::path backup = scratch.dir() / "backup.db";
  {
    // The backup is of an earlier time than the file the writer's log goes on from.
    auto a = open_admitted(db);
    ASSERT_TRUE(a);
    insert(a->db, 0, 10);
    const std::string vacuum = "VACUUM INTO '" + backup.string() + "'";
    ASSERT_EQ(sqlite3_exec(a->db, vacuum.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    insert(a->db, 100, 130);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The writer: this mechanism's own connection, rows left in the log.
    auto a = open_admitted(db);
    insert(a->db, 10, 60);
    // Some of its frames written back, as SQLite's own threshold does in a longer run.
    (void)sqlite3_wal_checkpoint_v2(a->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    insert(a->db, 60, 70);
    (void)::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
  fs::rename(backup, db);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  std::vector<std::string> errors;
  auto fresh = open_admitted(db, &errors);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "10");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("written for another database file"), std::string::npos) << errors[0];
  EXPECT_EQ(testing::set_aside(db).size(), 1u);  // the log, kept
}

// An unreadable file that another process holds open is not moved from under it: the open is refused
// and says why; once the process let go, the next open moves it aside.
TEST(LiveFiles, AnUnreadableFileAnotherProcessHoldsStaysUntilItIsLetGo) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  write_file(db, std::string(50000, 'g'));
  OtherProcess holder(R"py(
import fcntl, sys, time
f = open(sys.argv[1], "rb")
fcntl.lockf(f, fcntl.LOCK_SH)
print("ready", flush=True)
time.sleep(60)
)py",
                      {db.string()});
  ASSERT_EQ(holder.line(), "ready\n");
  {
    std::vector<std::string> errors;
    auto admission = admit_open(db, [&](const std::string& line) { errors.push_back(line); });
    ASSERT_TRUE(admission);
    ASSERT_TRUE(admission->unreadable());
    auto moved = admission->move_unreadable_aside("test");
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().find("in use by another process"), std::string::npos) << moved.error();
    EXPECT_EQ(read_file(db), std::string(50000, 'g'));
    EXPECT_TRUE(testing::set_aside(db).empty());
  }
  holder.kill();
  auto fresh = open_admitted(db);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(testing::set_aside(db).size(), 1u);
}

// A writer of another program (python3 with the system's SQLite) that commits rows of its own and writes
// its log back as it likes, then waits to be killed with the rest of its rows in the log only.
const char* kCrashingWriter = R"py(
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
c.execute("PRAGMA journal_mode=WAL")
c.execute("PRAGMA wal_autocheckpoint=0")
c.execute("CREATE TABLE IF NOT EXISTS rows (n INTEGER PRIMARY KEY, text TEXT)")
first, checkpointed, last = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for n in range(first, last):
    c.execute("INSERT INTO rows VALUES (?, ?)", (n, "w" * 3000))
    if n + 1 == checkpointed:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
print("ready", flush=True)
time.sleep(120)
)py";

std::string note_of(const fs::path& db) {
  struct stat log {};
  struct stat file {};
  ::lstat((db.string() + "-wal").c_str(), &log);
  ::lstat(db.c_str(), &file);
  return std::to_string(log.st_dev) + " " + std::to_string(log.st_ino) + " " + std::to_string(file.st_dev) +
         " " + std::to_string(file.st_ino) + "\n";
}

// A backup restored after a crash, by `mv` (another file) or by `cp` (the same file, new bytes), with
// or without the owner note our programs write: the crashed writer's log, whose frames continue a later
// state of the file, never reaches the backup, and says so. Without a restore, the same crash leaves a
// log that is read whole into its file.
TEST(LiveFiles, ALogLeftByACrashIsReadOnlyIntoTheFileItWasWrittenFor) {
  struct Case {
    const char* name;
    bool restore;
    bool same_inode;
    bool noted;
  };
  const Case cases[] = {
      {"cp of a backup, noted as the same file's log", true, true, true},
      {"cp of a backup, no note", true, true, false},
      {"mv of a backup, no note", true, false, false},
      {"no restore: the crash alone", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const fs::path db = scratch.dir() / "x.db";
    const fs::path backup = scratch.dir() / "backup.db";
    {
      OtherProcess writer(kCrashingWriter, {db.string(), "0", "20", "20"});
      ASSERT_EQ(writer.line(), "ready\n");
    }
    fs::copy_file(db, backup);  // a whole file: its log was written back and emptied
    {
      // The file moves on and is written back, then more rows stay in the log as the writer is killed.
      OtherProcess writer(kCrashingWriter, {db.string(), "20", "60", "90"});
      ASSERT_EQ(writer.line(), "ready\n");
      if (c.noted) std::ofstream(db.string() + ".wal-owner") << note_of(db);
      ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
    }
    if (c.restore && c.same_inode) write_file(db, read_file(backup));
    if (c.restore && !c.same_inode) fs::rename(backup, db);

    std::vector<std::string> errors;
    auto fresh = open_admitted(db, &errors);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
    if (c.restore) {
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "20");
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors[0].find("written for another database file"), std::string::npos) << errors[0];
      EXPECT_EQ(testing::set_aside(db).size(), 1u);  // the log, kept
    } else {
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "90");
      EXPECT_TRUE(errors.empty()) << errors[0];
      EXPECT_TRUE(testing::set_aside(db).empty());
    }
  }
}

// Two instances: this process keeps the old file; the user removes it with its side files; another
// instance makes a new file there, commits to it and crashes. This process lets its own file go and
// leaves the new file's log to the new file: every row the other instance committed stays.
TEST(LiveFiles, AFileLetGoNeverTakesTheSideFilesOfTheFileNowAtThePath) {
  for (const bool open_at_once : {true, false}) {
    SCOPED_TRACE(open_at_once ? "opened again at once" : "let go by the watch first");
    Scratch scratch;
    const fs::path db = scratch.dir() / "x.db";
    auto old = open_admitted(db);
    ASSERT_TRUE(old);
    insert(old->db, 0, 10);
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(db.string() + s);
    {
      OtherProcess other(kCrashingWriter, {db.string(), "100", "100", "120"});
      ASSERT_EQ(other.line(), "ready\n");
      std::ofstream(db.string() + ".wal-owner") << note_of(db);
    }
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
    if (!open_at_once) {
      for (int i = 0; i < 300 && !old->closed_by_retirement; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(old->closed_by_retirement.load());
      EXPECT_GT(fs::file_size(db.string() + "-wal"), 0u);  // the new file's log, untouched
    }
    std::vector<std::string> errors;
    auto fresh = open_admitted(db, &errors);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(old->closed_by_retirement.load());
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_TRUE(testing::set_aside(db).empty());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "20");
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  }
}

// The bytes this process has read from its files so far (read(2) and pread(2) count).
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Another process writes its log back into the file (a user's sqlite3 shell, a backup tool, another
// daemon): SQLite's index records it, so neither a look at the path nor a new open reads the file page
// by page.
TEST(LiveFiles, AnotherProcessesCheckpointReadsNothingOfTheFileHere) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  auto a = open_admitted(db);
  ASSERT_TRUE(a);
  insert(a->db, 0, 4000);  // about 12 MB
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(a->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(changed(db));
  const std::uint64_t size = fs::file_size(db);
  ASSERT_GT(size, 10'000'000u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    insert(a->db, 10000 + round * 100, 10050 + round * 100);
    OtherProcess checkpoint(R"py(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
print(c.execute("PRAGMA wal_checkpoint").fetchone(), flush=True)
c.close()
)py",
                            {db.string()});
    EXPECT_NE(checkpoint.line(), "");
    EXPECT_EQ(checkpoint.wait(), 0);
    const std::uint64_t before = bytes_read();
    EXPECT_FALSE(changed(db));
    auto later = open_admitted(db);
    ASSERT_TRUE(later);
    EXPECT_LT(bytes_read() - before, size / 4);
  }
  EXPECT_FALSE(a->closed_by_retirement.load());
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "4150");
}

// A write answered as of a damaged file: the next look at the path has SQLite check the file, and the
// next open moves it aside and makes a new one, instead of writing into it again and again.
TEST(LiveFiles, AFileAWriteFoundDamagedIsMovedAsideAtTheNextOpen) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  auto a = open_admitted(db);
  ASSERT_TRUE(a);
  insert(a->db, 0, 200);
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(a->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK);
  // A page of the table's tree written over in place; the file's time kept, as if nothing happened.
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  std::string bytes = read_file(db);
  const std::size_t page = 4096;
  ASSERT_GT(bytes.size(), 4 * page);
  std::fill(bytes.begin() + 2 * page, bytes.begin() + 3 * page, '\x5a');
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(2 * page));
    f.write(bytes.data() + 2 * page, page);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
  ASSERT_EQ(sqlite3_db_release_memory(a->db), SQLITE_OK);
  EXPECT_FALSE(changed(db));  // nothing SQLite's records or the file's time tell
  report_damage(a->member->file().get());
  EXPECT_TRUE(changed(db));
  std::vector<std::string> errors;
  auto fresh = open_admitted(db, &errors);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(a->closed_by_retirement.load());
  EXPECT_EQ(testing::moved_aside_as_corrupt(db).size(), 1u);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "0");
  insert(fresh->db, 0, 1);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("moved it aside"), std::string::npos) << errors.back();
}

// Bad input where the owner note goes: never waited on, said once, and the open goes on.
TEST(LiveFiles, WhatIsNoNoteBesideTheFileNeverStopsAnOpen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& note)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& note) { ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& note) { fs::create_directory(note); }},
      {"garbage", [](const fs::path& note) { write_file(note, std::string(4000, '7') + " x\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const fs::path db = scratch.dir() / "x.db";
    const fs::path note = db.string() + ".wal-owner";
    {
      OtherProcess writer(kCrashingWriter, {db.string(), "0", "0", "30"});
      ASSERT_EQ(writer.line(), "ready\n");
    }
    c.make(note);
    auto opened = std::async(std::launch::async, [&] {
      std::vector<std::string> errors;
      auto fresh = open_admitted(db, &errors);
      return std::pair{fresh != nullptr, errors};
    });
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Let every read stuck on the FIFO go, so the test can end.
      while (opened.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int fd = ::open(note.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      FAIL() << "the open waited on the note";
    }
    const auto [ok, errors] = opened.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "30");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find(note.string()), std::string::npos) << errors[0];
  }
}

// A draft of the note left by a process that ended before it renamed it is removed by the next writer
// of the note; a live process's draft stays.
TEST(LiveFiles, ADraftOfTheNoteLeftByACrashIsRemoved) {
  Scratch scratch;
  const fs::path note = scratch.dir() / "x.db.wal-owner";
  OtherProcess gone("print('ready', flush=True)");
  ASSERT_EQ(gone.line(), "ready\n");
  const int gone_pid = [&] {
    // The pid of a process that has ended: the child's, once reaped.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  const fs::path left = note.string() + "." + std::to_string(gone_pid) + ".new";
  const fs::path live = note.string() + "." + std::to_string(::getppid()) + ".new";
  write_file(left, "1 2 3 4\n");
  write_file(live, "1 2 3 4\n");
  const platform::LogOwner owner{{1, 2},
                                 {3, 4},
                                 std::pair<std::uint32_t, std::uint32_t>{5, 4000000000u},
                                 platform::FileFingerprint{4096, 1766000000123456789, 1766000000223456789}};
  ASSERT_TRUE(platform::write_log_owner(note, owner));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live));
  auto read = platform::read_log_owner(note);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, owner);
  write_file(note, "1 2 3 4\n");  // an older build's note: no salts
  read = platform::read_log_owner(note);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((**read).database.inode, 4u);
  EXPECT_FALSE((**read).salts);
}

// Run with VORLANE_LIVE_FILE_HOLDER=<path>, this test program is another instance of ours: it opens the
// file at <path> through the registry, says "ready", and only appends a row every 50 ms, opening nothing.
[[noreturn]] void hold_as_another_instance(const fs::path& path) {
  auto held = open_admitted(path);
  std::printf("ready\n");
  std::fflush(stdout);
  for (int n = 1'000'000;; ++n) {
    {
      const Use use = held->member->file()->use();
      if (use)
        (void)sqlite3_exec(held->db, ("INSERT INTO rows VALUES (" + std::to_string(n) + ", 'h')").c_str(),
                           nullptr, nullptr, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

const bool kRunAsHolder = [] {
  if (const char* path = std::getenv("VORLANE_LIVE_FILE_HOLDER")) hold_as_another_instance(path);
  return false;
}();

// The user moves the file aside while another process keeps it open with its side files at the path:
// another instance of ours that only appends to it (it lets the file go by itself within about a
// second, its rows written back into it), or another program's reader in the middle of a read. An open
// here is never refused: the side files are set aside for the holder, which goes on with them, and the
// file at the path gets its own. Said once, with the holder's pid.
TEST(LiveFiles, SideFilesHeldForAMovedFileNeverRefuseAnOpen) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "another instance of ours" : "another program's reader");
    Scratch scratch;
    const fs::path db = scratch.dir() / "x.db";
    const fs::path aside = scratch.dir() / "aside.db";
    std::unique_ptr<OtherProcess> reader;
    pid_t holder = -1;
    FILE* said = nullptr;
    if (ours) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      holder = ::fork();
      if (holder == 0) {
        ::dup2(out[1], 1);
        ::setenv("VORLANE_LIVE_FILE_HOLDER", db.c_str(), 1);
        ::execl("/proc/self/exe", "holder", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(out[1]);
      said = ::fdopen(out[0], "r");
      char line[64] = {};
      ASSERT_NE(std::fgets(line, sizeof line, said), nullptr);
      ASSERT_STREQ(line, "ready\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
      {
        auto a = open_admitted(db);
        ASSERT_TRUE(a);
        insert(a->db, 0, 5);
      }
      reader = std::make_unique<OtherProcess>(R"py(
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
c.execute("BEGIN")
print(c.execute("SELECT count(*) FROM rows").fetchone()[0], flush=True)
sys.stdin.readline()
print(c.execute("SELECT count(*) FROM rows").fetchone()[0], flush=True)
)py",
                                              std::vector<std::string>{db.string()});
      ASSERT_EQ(reader->line(), "5\n");
    }
    fs::rename(db, aside);  // its side files stay at the path, the holder's

    std::vector<std::string> errors;
    auto fresh = open_admitted(db, &errors);
    ASSERT_TRUE(fresh);
    insert(fresh->db, 0, 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "1");
    ASSERT_FALSE(errors.empty());
    const pid_t pid = ours ? holder : reader->pid();
    EXPECT_NE(errors[0].find("pid " + std::to_string(pid)), std::string::npos) << errors[0];
    if (ours) {
      // It lets its file go by itself, its rows written back into it.
      for (int i = 0; i < 300 && !platform::lock_holders(aside).value_or(std::vector<int>{1}).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(platform::lock_holders(aside).value_or(std::vector<int>{1}).empty());
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      std::fclose(said);
      EXPECT_EQ(scalar(aside, "PRAGMA integrity_check"), "ok");
      EXPECT_GE(std::stoi(scalar(aside, "SELECT count(*) FROM rows WHERE n >= 1000000")), 1);
    } else {
      reader->say("\n");
      EXPECT_EQ(reader->line(), "5\n");  // its read goes on in the file it began in
      EXPECT_EQ(reader->wait(), 0);
      EXPECT_EQ(scalar(aside, "SELECT count(*) FROM rows"), "5");
    }
  }
}

// Run with VORLANE_LIVE_FILE_WRITER=<path>, this test program is an instance of ours that opens the file at
// <path> (making it, when it is missing), commits rows 100-129 and ends at once, as a process killed
// then would: its log and index stay at the path.
const bool kRunAsKilledWriter = [] {
  if (const char* path = std::getenv("VORLANE_LIVE_FILE_WRITER")) {
    auto held = open_admitted(path);
    insert(held->db, 100, 130);
    ::_exit(0);
  }
  return false;
}();

// A young file (its schema and rows only in its log, which then holds every page it has) is moved aside
// just after its process was killed, and a backup of another file is moved in. SQLite would read the
// backup whole with that log and make it the young file. The note beside the path names the log, as it
// still is, for the file moved away: the log is set aside, and the backup is what the path holds.
TEST(LiveFiles, ALogThatHoldsEveryPageOfAFileMovedAwayIsNotReadIntoTheBackupPutThere) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  const fs::path backup = scratch.dir() / "backup.db";
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(backup.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE rows (n INTEGER PRIMARY KEY, text TEXT)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    insert(other, 0, 10);
    sqlite3_close(other);
  }
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::setenv("VORLANE_LIVE_FILE_WRITER", db.c_str(), 1);
    ::execl("/proc/self/exe", "writer", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_EQ(status, 0);
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
  fs::rename(db, scratch.dir() / "aside.db");
  fs::rename(backup, db);

  std::vector<std::string> errors;
  auto opened = open_admitted(db, &errors);
  ASSERT_TRUE(opened);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "10");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows WHERE n >= 100"), "0");
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("was written for another database file"), std::string::npos) << errors[0];
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(scratch.dir()))
    if (entry.path().filename().string().starts_with("x.db.replaced-")) kept.push_back(entry.path());
  EXPECT_EQ(kept.size(), 1u) << "the young file's log is kept aside";
}

// Another program's reader (python3 with the system's SQLite) holding a read snapshot until it is killed.
const char* kSnapshotReader = R"py(
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
c.execute("BEGIN")
print(c.execute("SELECT count(*) FROM rows").fetchone()[0], flush=True)
time.sleep(120)
)py";

// A crash alone, with another program's reader holding a snapshot across a checkpoint: the checkpoint
// writes back only what lies before the reader's snapshot and skips every page that has a newer frame past
// it, yet records the frames up to the snapshot as written back. So the file is not "the log's first
// frames written back", and the log is still the file's: the next open reads every committed row and sets
// nothing aside, as SQLite alone does.
TEST(LiveFiles, ACheckpointBehindAReadersSnapshotLeavesALogThatIsTheFilesAfterACrash) {
  for (const bool checkpoint_by_writer : {true, false}) {
    SCOPED_TRACE(checkpoint_by_writer ? "the writer's checkpoint" : "another program's checkpoint");
    Scratch scratch;
    const fs::path db = scratch.dir() / "x.db";
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      // An instance of ours: rows committed through this mechanism, a checkpoint while the reader reads.
      auto a = open_admitted(db);
      insert(a->db, 0, 20);
      (void)::write(ready[1], "a", 1);
      char byte = 0;
      (void)::read(go[0], &byte, 1);
      insert(a->db, 20, 60);
      if (checkpoint_by_writer) (void)checkpoint(a->member->file().get(), a->db, SQLITE_CHECKPOINT_PASSIVE);
      (void)::write(ready[1], "b", 1);
      (void)::read(go[0], &byte, 1);
      insert(a->db, 60, 80);
      (void)::write(ready[1], "c", 1);
      for (;;) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    OtherProcess reader(kSnapshotReader, {db.string()});
    ASSERT_EQ(reader.line(), "20\n");
    (void)::write(go[1], "g", 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    if (!checkpoint_by_writer) {
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
      (void)sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      // A connection opens the log at its first read.
      ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM rows", nullptr, nullptr, nullptr), SQLITE_OK);
      int log = 0, copied = 0;
      ASSERT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied),
                SQLITE_OK);
      EXPECT_GT(copied, 0);
      EXPECT_LT(copied, log);  // held back by the reader's snapshot
      sqlite3_close(other);
    }
    (void)::write(go[1], "g", 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    reader.kill();
    ::close(ready[0]), ::close(ready[1]), ::close(go[0]), ::close(go[1]);

    std::vector<std::string> errors;
    auto fresh = open_admitted(db, &errors);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(errors.empty()) << errors[0];
    EXPECT_TRUE(testing::set_aside(db).empty());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "80");
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  }
}

// The user removes the log (or the index) while this process holds the file: its connections go on
// writing into the removed one, which no one opens by the path again. Within about two seconds what they
// wrote is written back into the file through them, they are closed (one line says so), and the next
// open meets side files of the path's own.
TEST(LiveFiles, ASideFileRemovedWhileTheFileIsHeldLosesNoRow) {
  for (const std::string suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    Scratch scratch;
    const fs::path db = scratch.dir() / "x.db";
    std::vector<std::string> errors;
    auto a = open_admitted(db, &errors);
    ASSERT_TRUE(a);
    insert(a->db, 0, 20);
    fs::remove(db.string() + suffix);
    insert(a->db, 20, 40);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!a->closed_by_retirement && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(a->closed_by_retirement) << "still held after 10 s";
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "40");
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(db.string() + suffix + " was removed"), std::string::npos) << errors[0];
    auto again = open_admitted(db, &errors);
    ASSERT_TRUE(again);
    insert(again->db, 40, 45);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), "45");
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(testing::set_aside(db).empty());
  }
}

// Another program's checkpoint that is still copying has written the file but not yet recorded it: it
// holds the index's checkpoint lock. A look at the file then is no cause for SQLite's check of every page
// (which would pause every use of the file, and could meet the file half copied).
const char* kCopyingCheckpointer = R"py(
import fcntl, os, struct, sys, time
db, shm = sys.argv[1], sys.argv[1] + "-shm"
ifd = os.open(shm, os.O_RDWR)
fcntl.lockf(ifd, fcntl.LOCK_EX, 1, 121)  # the checkpoint lock, as SQLite takes it
wal = open(db + "-wal", "rb").read()
page_size = struct.unpack(">I", wal[8:12])[0]
frame = 24 + page_size
# The newest image of the first page the log holds, copied into the file as a checkpoint copies it.
newest = {}
for at in range(32, len(wal) - frame + 1, frame):
    newest[struct.unpack(">I", wal[at:at + 4])[0]] = at
page = min(newest)
fd = os.open(db, os.O_WRONLY)
os.pwrite(fd, wal[newest[page] + 24:newest[page] + frame], (page - 1) * page_size)
os.close(fd)
print("copying", flush=True)
time.sleep(120)
)py";

TEST(LiveFiles, AFileWrittenByACheckpointStillCopyingIsNoChange) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  auto a = open_admitted(db);
  ASSERT_TRUE(a);
  insert(a->db, 0, 20);
  ASSERT_EQ(checkpoint(a->member->file().get(), a->db, SQLITE_CHECKPOINT_TRUNCATE), SQLITE_OK);
  insert(a->db, 20, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a time of the file's own after the copy
  OtherProcess checkpointer(kCopyingCheckpointer, {db.string()});
  ASSERT_EQ(checkpointer.line(), "copying\n");
  // A use of the file under way, as a write of a session's output is: the look must not wait for it.
  Use use = a->member->file()->use();
  ASSERT_TRUE(use);
  auto look = std::async(std::launch::async, [&] { return changed(db); });
  ASSERT_EQ(look.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the look waited for the use";
  EXPECT_FALSE(look.get());
}

}  // namespace
}  // namespace vorlane::database_file
