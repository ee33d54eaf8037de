// Connections to a database path that outlive the file there: the old file is let go whole before a
// connection to the new one opens, whichever way the file was replaced.
#include "vorlane/database_file/live_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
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
       [](auto& db, auto&, auto& backup) { write_file(db, read_file(backup)); }, false, Expect::kBackup},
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
    EXPECT_TRUE(changed(db));
    std::vector<std::string> errors;
    auto fresh = open_admitted(db, &errors);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(a->closed_by_retirement && b->closed_by_retirement);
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
      case Expect::kCorrupt: {
        std::vector<fs::path> corrupt;
        for (const auto& e : fs::directory_iterator(folder)) {
          if (e.path().filename().string().starts_with("x.db.corrupt-")) corrupt.push_back(e.path());
        }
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

}  // namespace
}  // namespace vorlane::database_file

namespace vorlane::database_file {
namespace {

// The file written over in place with bytes of the same length is told from this process's own
// checkpoints by its time.
TEST(LiveFiles, ItsOwnCheckpointsAreToldFromAWriteInPlace) {
  Scratch scratch;
  const fs::path db = scratch.dir() / "x.db";
  auto a = open_admitted(db);
  ASSERT_TRUE(a);
  insert(a->db, 0, 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(checkpoint(a->member->file().get(), a->db, SQLITE_CHECKPOINT_TRUNCATE), SQLITE_OK);
  EXPECT_FALSE(changed(db));
  const std::string bytes = read_file(db);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_file(db, bytes);
  EXPECT_TRUE(changed(db));
}

}  // namespace
}  // namespace vorlane::database_file
