// What the SQLite library this project links does with a database file, its write-ahead log and the
// log's index, shown on files on a disk: the facts the rules for shared database files rest on. Each
// test is named by its fact and fails when SQLite no longer acts so.
//
// The index ("-shm") is read as SQLite lays it out (each field in this machine's byte order): a header
// (its first copy at 0, the second at 48) with the log's last committed frame at 16, the database's size
// in pages after that commit at 20 and the log's salts at 32; then the checkpoint record at 96, whose
// first field is the count of frames written back (nBackfill) and whose field at 128 is the count a
// checkpoint set out to write back (nBackfillAttempted). Its locks are POSIX record locks on single bytes
// from 120 on; byte 121 is the checkpoint's. The log ("-wal") is a 32-byte header and frames of a 24-byte
// header (the page's number, big-endian) and the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorlane/platform/database_file.h"

extern char** environ;

namespace vorlane::build_paths {
extern const char kKillAtWriteLib[];
extern const char kSqliteStepsBin[];
}  // namespace vorlane::build_paths

namespace vorlane::database_file {
namespace {

namespace fs = std::filesystem;

// On a disk, not in memory: what a crash leaves is what a disk file system keeps.
class Scratch {
 public:
  Scratch() {
    std::string pattern = "/var/tmp/sqlite-facts-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

// The bytes of the file at `path`, read by a child process: a descriptor of a database file or its index
// that this process closed would drop every lock its own connections hold on the file.
std::string read_file(const fs::path& path) {
  int pipe[2];
  EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buffer[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      if (::write(pipe[1], buffer, static_cast<std::size_t>(n)) != n) break;
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

std::uint32_t native_u32(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::uint32_t big_endian_u32(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// The log's index as the -shm holds it now.
struct Index {
  std::uint32_t last_frame = 0;  // mxFrame
  std::uint32_t pages = 0;       // the database's size after the last commit
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  std::uint32_t written_back = 0;  // nBackfill
  std::uint32_t attempted = 0;     // nBackfillAttempted
  bool operator==(const Index&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Index& index) {
  return out << "{frames " << index.last_frame << ", pages " << index.pages << ", salts " << index.salt1
             << "/" << index.salt2 << ", written back " << index.written_back << ", attempted "
             << index.attempted << "}";
}

Index read_index(const fs::path& db) {
  const std::string bytes = read_file(db.string() + "-shm");
  EXPECT_GE(bytes.size(), 136u);
  if (bytes.size() < 136) return {};
  EXPECT_EQ(bytes.substr(0, 48), bytes.substr(48, 48)) << "the index header's two copies differ";
  return {native_u32(bytes, 16), native_u32(bytes, 20), native_u32(bytes, 32),
          native_u32(bytes, 36), native_u32(bytes, 96), native_u32(bytes, 128)};
}

// The log's committed frames, as many as the index counts.
struct Log {
  std::uint32_t page_size = 0;
  std::vector<std::uint32_t> page_of_frame;  // [frame - 1]
  std::vector<std::string> image_of_frame;   // [frame - 1]

  // Each page's newest frame among the first `frames`.
  std::map<std::uint32_t, std::uint32_t> newest(std::uint32_t frames) const {
    std::map<std::uint32_t, std::uint32_t> out;
    for (std::uint32_t frame = 1; frame <= frames && frame <= page_of_frame.size(); ++frame)
      out[page_of_frame[frame - 1]] = frame;
    return out;
  }
};

Log read_log(const fs::path& db, std::uint32_t frames) {
  const std::string bytes = read_file(db.string() + "-wal");
  Log log;
  if (bytes.size() < 32) return log;
  log.page_size = big_endian_u32(bytes, 8);
  for (std::uint32_t frame = 1; frame <= frames; ++frame) {
    const std::size_t offset = 32 + std::size_t{frame - 1} * (24 + log.page_size);
    if (offset + 24 + log.page_size > bytes.size()) break;
    log.page_of_frame.push_back(big_endian_u32(bytes, offset));
    log.image_of_frame.push_back(bytes.substr(offset + 24, log.page_size));
  }
  EXPECT_EQ(log.page_of_frame.size(), frames) << "the log is shorter than its index says";
  return log;
}

// Page `page` (from 1) of a database file's bytes; empty past its end.
std::string page_of(const std::string& file, std::uint32_t page, std::uint32_t page_size) {
  const std::size_t offset = std::size_t{page - 1} * page_size;
  return offset < file.size() ? file.substr(offset, page_size) : std::string();
}

// The pages whose newest committed frame (in the whole log) is among the first `upto`, within the
// database's size after the last commit, that the file does not hold as that frame wrote them.
std::vector<std::uint32_t> pages_written_back_that_differ(const std::string& file, const Log& log,
                                                          const Index& index, std::uint32_t upto) {
  std::vector<std::uint32_t> out;
  for (const auto& [page, frame] : log.newest(index.last_frame))
    if (frame <= upto && page <= index.pages &&
        page_of(file, page, log.page_size) != log.image_of_frame[frame - 1])
      out.push_back(page);
  return out;
}

// A plain SQLite connection of this process.
class Connection {
 public:
  explicit Connection(const fs::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }

  // Runs `sql`; the error's text, or "" when it ran.
  std::string exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    std::string out = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return out;
  }
  // The first column of the first row of `sql`, or "error: <message>".
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db_);
    }
    sqlite3_finalize(statement);
    return out;
  }
  // Rows A..B-1, one commit each, as the steps program writes them.
  void insert(int from, int to) {
    for (int n = from; n < to; ++n)
      ASSERT_EQ(exec("INSERT INTO rows VALUES (" + std::to_string(n) + ", printf('%d', " + std::to_string(n) +
                     ") || substr(hex(zeroblob(1500)), 1, 3000))"),
                "");
  }

 private:
  sqlite3* db_ = nullptr;
};

// Another program: the plain SQLite steps program, optionally with the write-killing library preloaded
// (`env`: its settings, "NAME=value").
class Steps {
 public:
  Steps(const fs::path& db, const std::vector<std::string>& steps, const std::vector<std::string>& env = {}) {
    int out[2];
    int in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> args = {build_paths::kSqliteStepsBin, db.string()};
    args.insert(args.end(), steps.begin(), steps.end());
    std::vector<std::string> environment(env);
    if (!env.empty()) environment.push_back(std::string("LD_PRELOAD=") + build_paths::kKillAtWriteLib);
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("LD_PRELOAD=")) environment.emplace_back(*e);
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : environment) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    out_ = ::fdopen(out[0], "r");
    in_ = in[1];
  }
  ~Steps() {
    kill();
    if (out_ != nullptr) std::fclose(out_);
    ::close(in_);
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  pid_t pid() const { return pid_; }
  // Its next line of output, without the line's end; "" at its end.
  std::string line() {
    char buffer[512] = {};
    if (std::fgets(buffer, sizeof buffer, out_) == nullptr) return "";
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Reads its output up to the line `expected`; false when it ended before.
  bool until(const std::string& expected) {
    for (std::string text = line(); !text.empty(); text = line())
      if (text == expected) return true;
    return false;
  }
  void go_on() { EXPECT_EQ(::write(in_, "\n", 1), 1); }
  // Waits until it ends, or stops when `stopped` is set; its wait status.
  int wait(bool stopped = false) {
    int status = 0;
    if (pid_ <= 0) return -1;
    EXPECT_EQ(::waitpid(pid_, &status, stopped ? WUNTRACED : 0), pid_);
    if (!WIFSTOPPED(status)) pid_ = -1;
    return status;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
};

// Runs the steps program to its end; its output's lines. It is to end with `status`.
std::vector<std::string> run_steps(const fs::path& db, const std::vector<std::string>& steps,
                                   int status = 0) {
  Steps program(db, steps);
  std::vector<std::string> lines;
  for (std::string text = program.line(); !text.empty(); text = program.line()) lines.push_back(text);
  const int ended = program.wait();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == status) << ended;
  return lines;
}

// A file whose log was written back and removed: 10 rows, the base the next log is written on.
void make_base(const fs::path& db) {
  run_steps(db, {"create", "insert", "0", "10"});
  ASSERT_FALSE(fs::exists(db.string() + "-wal"));
}

// Whether the process `pid` holds the byte range `from`..`to` of the file at `file` locked for writing,
// by the system's lock table.
bool holds_write_lock(pid_t pid, const fs::path& file, long from, long to) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream table("/proc/locks");
  for (std::string text; std::getline(table, text);) {
    std::istringstream fields(text);
    std::string number, kind, advisory, mode, device_inode, start, end;
    long holder = 0;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;  // a waiter's line
    fields >> advisory >> mode >> holder >> device_inode >> start >> end;
    if (kind == "POSIX" && mode == "WRITE" && holder == pid &&
        device_inode.ends_with(":" + std::to_string(st.st_ino)) && start == std::to_string(from) &&
        end == std::to_string(to))
      return true;
  }
  return false;
}

constexpr long kCheckpointLockByte = 121;

// -- A checkpoint past a reader's snapshot ---------------------------------------------------------------

// A reader holds a snapshot while a writer commits on, then a PASSIVE checkpoint: how far it wrote back,
// and what the file held before it.
class CheckpointPastAReader : public ::testing::Test {
 protected:
  void SetUp() override {
    make_base(db_);
    base_ = read_file(db_);
    Connection writer(db_);
    ASSERT_EQ(writer.exec("PRAGMA wal_autocheckpoint=0"), "");
    writer.insert(10, 30);
    Connection reader(db_);
    ASSERT_EQ(reader.exec("BEGIN; SELECT count(*) FROM rows"), "");
    mark_ = read_index(db_).last_frame;
    writer.insert(30, 50);
    int log_frames = 0;
    int written_back = 0;
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                        &written_back),
              SQLITE_OK);
    index_ = read_index(db_);
    EXPECT_EQ(written_back, static_cast<int>(mark_));
    EXPECT_EQ(log_frames, static_cast<int>(index_.last_frame));
    log_ = read_log(db_, index_.last_frame);
    file_ = read_file(db_);
    // The connections stay open to here: their close would write the rest back.
  }

  Scratch scratch_;
  fs::path db_ = scratch_.file("x.db");
  std::string base_;
  std::uint32_t mark_ = 0;
  Index index_;
  Log log_;
  std::string file_;
};

TEST_F(CheckpointPastAReader, ItRecordsTheReadersMarkAsWrittenBack) {
  EXPECT_GT(mark_, 0u);
  EXPECT_LT(mark_, index_.last_frame);
  EXPECT_EQ(index_.written_back, mark_) << index_;
  EXPECT_EQ(index_.attempted, mark_) << index_;
}

// So the file is not "the last of the first nBackfill frames' images": a page written again after the
// reader's snapshot keeps the file's old image, although frames of it lie within the mark.
TEST_F(CheckpointPastAReader, APageWrittenAgainPastTheMarkIsNotWrittenBackAtAll) {
  const auto newest = log_.newest(index_.last_frame);
  const auto newest_within_mark = log_.newest(mark_);
  int skipped_with_an_older_image = 0;
  for (const auto& [page, frame] : newest_within_mark) {
    if (newest.at(page) <= mark_) continue;
    EXPECT_EQ(page_of(file_, page, log_.page_size), page_of(base_, page, log_.page_size))
        << "page " << page << " (frame " << frame << " within the mark, frame " << newest.at(page)
        << " past it) was written back";
    if (log_.image_of_frame[frame - 1] != page_of(base_, page, log_.page_size)) ++skipped_with_an_older_image;
  }
  EXPECT_GT(skipped_with_an_older_image, 0)
      << "no page with a changed image within the mark was written again";
  EXPECT_EQ(page_of(file_, 1, log_.page_size), page_of(base_, 1, log_.page_size))
      << "the first page, written by every commit";
}

// What does hold: every page whose newest frame in the whole log is written back holds that frame.
TEST_F(CheckpointPastAReader, EveryPageWhoseNewestFrameIsWithinTheMarkHoldsThatFrame) {
  int pages = 0;
  for (const auto& [page, frame] : log_.newest(index_.last_frame)) pages += frame <= index_.written_back;
  EXPECT_GT(pages, 0);
  EXPECT_EQ(pages_written_back_that_differ(file_, log_, index_, index_.written_back),
            std::vector<std::uint32_t>{});
}

// A commit past the mark that shrinks the database (a table dropped under auto_vacuum=FULL) leaves pages
// past its size whose newest frame is within the mark: they are not written back, and the file does not
// hold them. Pages past the last commit's size are no part of the database and are not compared.
TEST(SqliteFacts, PagesPastTheLastCommitsSizeAreNotWrittenBackEvenWithinTheMark) {
  Scratch scratch;
  const fs::path db = scratch.file("x.db");
  {
    Connection setup(db);
    ASSERT_EQ(setup.exec("PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=WAL; CREATE TABLE rows (n INTEGER "
                         "PRIMARY KEY, text TEXT); CREATE TABLE big (b BLOB)"),
              "");
    setup.insert(0, 10);
  }
  Connection writer(db);
  ASSERT_EQ(writer.exec("PRAGMA wal_autocheckpoint=0"), "");
  for (int i = 0; i < 40; ++i) ASSERT_EQ(writer.exec("INSERT INTO big VALUES (randomblob(3000))"), "");
  Connection reader(db);
  ASSERT_EQ(reader.exec("BEGIN; SELECT count(*) FROM rows"), "");
  const Index at_mark = read_index(db);
  ASSERT_EQ(writer.exec("DROP TABLE big"), "");
  writer.insert(10, 12);
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr),
            SQLITE_OK);
  const Index index = read_index(db);
  EXPECT_EQ(index.written_back, at_mark.last_frame) << index;
  EXPECT_LT(index.pages + 30, at_mark.pages) << "the drop shrank the database";
  const Log log = read_log(db, index.last_frame);
  const std::string file = read_file(db);
  int past_the_size = 0;
  for (const auto& [page, frame] : log.newest(index.last_frame)) {
    if (page <= index.pages || frame > index.written_back) continue;
    ++past_the_size;
    EXPECT_NE(page_of(file, page, log.page_size), log.image_of_frame[frame - 1]) << "page " << page;
  }
  EXPECT_GE(past_the_size, 30);
  EXPECT_EQ(pages_written_back_that_differ(file, log, index, index.written_back),
            std::vector<std::uint32_t>{});
  EXPECT_EQ(reader.exec("COMMIT"), "");
  EXPECT_EQ(writer.scalar("PRAGMA integrity_check"), "ok");
}

// -- A checkpoint cut by a kill --------------------------------------------------------------------------

struct KilledCheckpoint {
  const char* name;
  // What the program that holds the file did before another one's checkpoint (the base holds rows 0-9).
  std::vector<std::string> before;
  int rows;
  // The checkpointing program is killed at its Nth write of the database file, before or after it.
  int kill_at;
  bool after;
};

class ACheckpointCutByAKill : public ::testing::TestWithParam<KilledCheckpoint> {};

// The checkpoint has set out to write back more than it recorded as written, and has written pages past
// that record: the file is no base-plus-prefix of the log. Every page whose newest frame is recorded as
// written back holds that frame, and SQLite's own recovery reads every committed row.
TEST_P(ACheckpointCutByAKill, LeavesPagesWrittenPastTheRecordAndRecoversWhole) {
  const KilledCheckpoint& c = GetParam();
  Scratch scratch;
  const fs::path db = scratch.file("x.db");
  make_base(db);
  const std::string base = read_file(db);
  Steps holder(db, c.before);
  ASSERT_TRUE(holder.until("waiting"));
  const Index before = read_index(db);
  const std::string before_file = read_file(db);
  {
    Steps checkpoint(db, {"checkpoint", "PASSIVE"},
                     {"VORLANE_KILL_WRITE_SUFFIX=x.db", "VORLANE_KILL_AT_WRITE=" + std::to_string(c.kill_at),
                      std::string("VORLANE_KILL_WRITE_AFTER=") + (c.after ? "1" : "0")});
    const int status = checkpoint.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the checkpoint ended by itself";
  }
  holder.kill();

  const Index index = read_index(db);
  EXPECT_EQ(index.written_back, before.written_back) << index;
  EXPECT_GT(index.attempted, index.written_back) << index;
  const Log log = read_log(db, index.last_frame);
  const std::string file = read_file(db);
  const int writes = c.kill_at - (c.after ? 0 : 1);
  int copied_past = 0;
  for (const auto& [page, frame] : log.newest(index.last_frame)) {
    const std::string image = log.image_of_frame[frame - 1];
    if (frame > index.written_back && frame <= index.attempted && page <= index.pages &&
        page_of(file, page, log.page_size) == image && page_of(before_file, page, log.page_size) != image)
      ++copied_past;
  }
  EXPECT_GE(copied_past, 1);
  EXPECT_LE(copied_past, writes);
  for (std::uint32_t frames = 0; frames <= index.last_frame; ++frames) {
    std::string prefix = base;
    for (std::uint32_t frame = 1; frame <= frames; ++frame) {
      const std::size_t offset = std::size_t{log.page_of_frame[frame - 1] - 1} * log.page_size;
      if (prefix.size() < offset + log.page_size) prefix.resize(offset + log.page_size);
      prefix.replace(offset, log.page_size, log.image_of_frame[frame - 1]);
    }
    const std::uint32_t pages =
        static_cast<std::uint32_t>(std::max(prefix.size(), file.size()) / log.page_size);
    bool same = true;
    for (std::uint32_t page = 1; page <= pages && same; ++page)
      same = page_of(prefix, page, log.page_size) == page_of(file, page, log.page_size);
    EXPECT_FALSE(same) << "the file is the base with the log's first " << frames << " frames";
  }
  EXPECT_EQ(pages_written_back_that_differ(file, log, index, index.written_back),
            std::vector<std::uint32_t>{});

  Connection after(db);
  EXPECT_EQ(after.scalar("SELECT count(*) FROM rows"), std::to_string(c.rows));
  EXPECT_EQ(after.scalar("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    SqliteFacts, ACheckpointCutByAKill,
    ::testing::Values(KilledCheckpoint{"NoOtherProgram", {"insert", "10", "60", "wait"}, 60, 3, false},
                      KilledCheckpoint{"AfterAnEarlierCheckpointStoppedAtAReader",
                                       {"insert", "10", "40", "reader", "insert", "40", "60", "checkpoint",
                                        "PASSIVE", "end-reader", "insert", "60", "80", "wait"},
                                       80,
                                       2,
                                       true},
                      KilledCheckpoint{"WhileAReaderHoldsASnapshot",
                                       {"insert", "10", "40", "reader", "insert", "40", "60", "wait"},
                                       60,
                                       2,
                                       false}),
    [](const ::testing::TestParamInfo<KilledCheckpoint>& info) { return std::string(info.param.name); });

// -- The checkpoint record and lock ----------------------------------------------------------------------

// Another program's checkpoint, stopped between two writes of the file: it holds the index's checkpoint
// lock, seen in the lock table with its pid, and has changed the record (what it set out to write back)
// before its first write. Once it ends, the record says the log is written back.
TEST(SqliteFacts, ACheckpointStillCopyingHoldsTheCheckpointLockAndHasChangedTheRecord) {
  Scratch scratch;
  const fs::path db = scratch.file("x.db");
  make_base(db);
  Steps holder(db, {"insert", "10", "60", "wait"});
  ASSERT_TRUE(holder.until("waiting"));
  const Index before = read_index(db);
  const std::string before_file = read_file(db);
  Steps checkpoint(db, {"checkpoint", "PASSIVE"},
                   {"VORLANE_KILL_WRITE_SUFFIX=x.db", "VORLANE_STOP_AT_WRITE=3"});
  ASSERT_TRUE(WIFSTOPPED(checkpoint.wait(true)));
  const fs::path shm = db.string() + "-shm";
  EXPECT_TRUE(holds_write_lock(checkpoint.pid(), shm, kCheckpointLockByte, kCheckpointLockByte));
  const auto holders = platform::lock_holders(shm);
  ASSERT_TRUE(holders);
  EXPECT_NE(std::find(holders->begin(), holders->end(), checkpoint.pid()), holders->end());
  const Index during = read_index(db);
  EXPECT_NE(during, before) << during;
  EXPECT_EQ(during.written_back, before.written_back);
  EXPECT_EQ(during.attempted, during.last_frame);
  EXPECT_NE(read_file(db), before_file) << "two pages are written";

  ::kill(checkpoint.pid(), SIGCONT);
  const std::string answer = checkpoint.line();
  EXPECT_EQ(answer,
            "checkpoint 0 " + std::to_string(before.last_frame) + " " + std::to_string(before.last_frame));
  EXPECT_EQ(checkpoint.wait(), 0);
  EXPECT_FALSE(holds_write_lock(checkpoint.pid(), shm, kCheckpointLockByte, kCheckpointLockByte));
  const Index after = read_index(db);
  EXPECT_EQ(after.written_back, after.last_frame) << after;
}

// After a crash the first connection recovers the index from the log: nothing recorded as written back,
// everything as set out to be. A checkpoint then writes the file while the record stays as it was; only
// its lock tells that it is copying, until it ends.
TEST(SqliteFacts, AfterRecoveryACheckpointWritesTheFileWhileTheRecordStaysAsItWas) {
  Scratch scratch;
  const fs::path db = scratch.file("x.db");
  make_base(db);
  {
    Steps crashed(db, {"insert", "10", "60", "wait"});
    ASSERT_TRUE(crashed.until("waiting"));
  }  // killed
  Connection joined(db);
  ASSERT_EQ(joined.scalar("SELECT count(*) FROM rows"), "60");
  const Index recovered = read_index(db);
  EXPECT_GT(recovered.last_frame, 0u);
  EXPECT_EQ(recovered.written_back, 0u) << recovered;
  EXPECT_EQ(recovered.attempted, recovered.last_frame) << recovered;
  const std::string before_file = read_file(db);

  Steps checkpoint(db, {"checkpoint", "PASSIVE"},
                   {"VORLANE_KILL_WRITE_SUFFIX=x.db", "VORLANE_STOP_AT_WRITE=3"});
  ASSERT_TRUE(WIFSTOPPED(checkpoint.wait(true)));
  EXPECT_EQ(read_index(db), recovered);
  EXPECT_NE(read_file(db), before_file);
  EXPECT_TRUE(
      holds_write_lock(checkpoint.pid(), db.string() + "-shm", kCheckpointLockByte, kCheckpointLockByte));
  ::kill(checkpoint.pid(), SIGCONT);
  EXPECT_EQ(checkpoint.wait(), 0);
  const Index after = read_index(db);
  EXPECT_EQ(after.written_back, after.last_frame);
  EXPECT_NE(after, recovered);
}

// -- A removed log ---------------------------------------------------------------------------------------

// The user removes the log while a connection holds the file: the connection writes on into the removed
// log (its descriptor). Another program opened now makes a new, empty log at the path and, with the index
// still counting frames, cannot read the pages they hold. A TRUNCATE checkpoint through the first
// connection writes its log back into the file, and every row is read again, until its next commit.
TEST(SqliteFacts, ARemovedLogIsWrittenOnByItsConnectionAndOnlyItCanWriteItBack) {
  Scratch scratch;
  const fs::path db = scratch.file("x.db");
  make_base(db);
  Connection first(db);
  ASSERT_EQ(first.exec("PRAGMA wal_autocheckpoint=0"), "");
  first.insert(10, 20);
  ASSERT_TRUE(fs::remove(db.string() + "-wal"));
  first.insert(20, 30);
  EXPECT_EQ(first.scalar("SELECT count(*) FROM rows"), "30");

  const auto lines = run_steps(db, {"count"}, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "error count: disk I/O error");
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_EQ(fs::file_size(db.string() + "-wal"), 0u);

  const Index before = read_index(db);
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(first.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK);
  const Index after = read_index(db);
  EXPECT_EQ(after.last_frame, 0u);
  EXPECT_NE(std::pair(after.salt1, after.salt2), std::pair(before.salt1, before.salt2)) << "a new log";
  const auto again = run_steps(db, {"count"});
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], "count 30");

  // Its next commit goes to the removed log again: the connection has to be opened anew.
  first.insert(30, 31);
  const auto later = run_steps(db, {"count"}, 1);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later[0], "error count: disk I/O error");
}

// A connection closed with SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE writes nothing back and leaves the log and
// the index; the next connection reads the rows from the log.
TEST(SqliteFacts, ACloseWithoutCheckpointLeavesTheLogAndTheIndex) {
  Scratch scratch;
  const fs::path db = scratch.file("x.db");
  make_base(db);
  const std::string base = read_file(db);
  run_steps(db, {"insert", "10", "30", "no-checkpoint-on-close"});
  EXPECT_EQ(read_file(db), base);
  ASSERT_TRUE(fs::exists(db.string() + "-shm"));
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_GT(fs::file_size(db.string() + "-wal"), 20u * 3000u);
  Connection next(db);
  EXPECT_EQ(next.scalar("SELECT count(*) FROM rows"), "30");
}

// -- A log beside the wrong file -------------------------------------------------------------------------

// A connection that finds a log beside a file of no pages deletes the log.
TEST(SqliteFacts, ALogBesideAnEmptyFileIsDeletedByTheNextConnection) {
  Scratch scratch;
  const fs::path db = scratch.file("x.db");
  make_base(db);
  run_steps(db, {"insert", "10", "30", "no-checkpoint-on-close"});
  fs::resize_file(db, 0);
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
  Connection next(db);
  EXPECT_EQ(next.scalar("SELECT count(*) FROM sqlite_master"), "0");
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
}

// Neither the log nor the index says which file they belong to: recovery reads the log at the path into
// whatever file is there. A log that holds every page its file uses (a young file's) reads whole over any
// file; one written on a file with pages of its own leaves a damaged one.
TEST(SqliteFacts, RecoveryReadsTheLogIntoWhateverFileIsAtThePath) {
  struct Case {
    bool young;
    std::string rows;
  };
  for (const Case& c : {Case{true, "10"}, Case{false, "error: database disk image is malformed"}}) {
    SCOPED_TRACE(c.young ? "a young file's log" : "a log written on a file with pages");
    Scratch scratch;
    const fs::path db = scratch.file("x.db");
    const fs::path other = scratch.file("other.db");
    if (c.young) {
      run_steps(db, {"create", "insert", "0", "10", "no-checkpoint-on-close"});
    } else {
      make_base(db);
      run_steps(db, {"insert", "10", "30", "no-checkpoint-on-close"});
    }
    {
      Connection foreign(other);
      ASSERT_EQ(foreign.exec("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')"), "");
    }
    fs::rename(other, db);
    Connection next(db);
    EXPECT_EQ(next.scalar("SELECT count(*) FROM rows"), c.rows);
    EXPECT_EQ(next.scalar("SELECT count(*) FROM notes"), "error: no such table: notes");
    if (c.young) {
      EXPECT_EQ(next.scalar("PRAGMA integrity_check"), "ok");
    }
  }
}

}  // namespace
}  // namespace vorlane::database_file
