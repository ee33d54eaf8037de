// Seeded random schedules of everyone who uses the watcher's database at once, while files change under a
// watched root.
//
// What a schedule draws: the watcher, killed -9 (between steps, at a random time, or inside a checkpoint:
// a library preloaded into it kills it at its Nth write to the database file, which in write-ahead-log
// mode only checkpoints write), asked to stop (a clean stop), and started again at any step. Plain SQLite
// programs (python3 with the system's SQLite library): the index program's stand-in writing its own rows
// in commits of its own and then a checkpoint of any kind, a bulk writer whose commits take the log past
// SQLite's automatic checkpoint (1,000 frames) or that runs without it, either one killed inside its
// checkpoint by the same library or at a random time; a checkpoint stopped inside its copy while the
// watcher commits, then let go on or killed; a reader now and then; a reader holding a snapshot for up to
// 4 s while the watcher and the writer write and checkpoint; an index program reading every 0.2 s for up
// to 10 s on a connection kept or opened anew each time. On a quarter of the seeds the file is first
// filled to 20-40 MB by another program. The user's steps, on two thirds of the seeds: rm of the file
// with its side files, of the -wal alone, of the -shm alone; mv aside; mv of a backup in; cp of a backup
// over the file with the watcher stopped first or while it holds the file. Run by
// scripts/database-schedules --watcher on a disk file system (the CI seeds run wherever TMPDIR is).
//
// What it never draws, and why that is safe:
// - Another program (not ours) that opens the path while the side files there are another file's (after
//   a file was moved away or put in place, until a watcher took up the file at the path; for 5 s after
//   the user removed one side file): SQLite applies the log and index at a path to whatever file is
//   there, which no rule of a process that is not there can prevent.
// - A cp over the file, or an rm of a side file, while another program (not ours) writes the file: its
//   connection goes on with a log or index no one else can find (SQLite's own loss, the same without the
//   watcher). Readers may hold the file.
// - A program stopped while it holds the write lock (the stopped checkpoints are PASSIVE): a hung program
//   stalls every writer, which is no crash.
// - Power loss (kill -9 keeps what reached the kernel's cache), writes of the file outside SQLite other
//   than a whole backup, a full disk, read errors, the note file damaged: other tests draw those.
//
// After each schedule:
// - every database file left, at the path or set aside beside it, passes integrity_check (on a copy);
// - every change the watcher recorded and the test saw, and every row the writer committed, is in one of
//   them, unless the user removed or replaced the file at the path since, or removed its log while no
//   watcher lived on to write it back;
// - while the user has touched no file: nothing was set aside or moved (no line saying so, no file
//   left so), no other program's read failed, no open of the large file waited longer than SQLite's
//   own recovery of it and 1 s, and the watcher never read about the whole large file in one step (a
//   check of every page);
// - after the last clean stop no log is left at the path;
// - the watcher records within a bound after every step, still records at the end and never crashed.
// VORLANE_SCHEDULE_SEED=<n> replays one seed; with VORLANE_SCHEDULE_SEEDS=<count> as well, that many
// seeds from it. Without either, the fixed list below runs, and then the named cases.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlane/database_file/replacements.h"

#include "database_look.h"

namespace vorlane::build_paths {
extern const char kKillAtWriteLib[];  // kills (or stops) a program at its Nth write of a file
}  // namespace vorlane::build_paths

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using database_file::testing::read_all;
using database_file::testing::write_over;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr std::uint64_t kCiSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 56, 62, 118, 126, 127, 149};
constexpr int kSteps = 18;
// How long a change under the root may take to show in the file at the path (a busy machine included).
constexpr auto kRecordBound = 30s;
// How soon the watcher has noticed a side file removed and written its log back; other programs keep off
// the path meanwhile.
constexpr auto kNoticeWindow = 5s;
constexpr std::uintmax_t kLargeFile = 16u << 20;
constexpr auto kWaitSlack = 1000ms;
constexpr std::string_view kFileName = "oxel-watcher.db";
constexpr const char* kModes[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
// Lines that say the watcher set something aside or moved a file.
constexpr std::string_view kSetAsideLines[] = {"was written for another database file", "is not readable",
                                               "setting the side files there aside", "moved it aside"};

// The other programs, by role (python3 -c <this> ROLE PATH ...):
// - writer PREFIX COUNT MODE AUTO: the index program's part: COUNT rows of its own (one commit each, or
//   commits of 100 when there are more than 30; "noauto": without SQLite's automatic checkpoint), prints
//   "written" once they are committed, then a checkpoint of MODE ("-": none). Writes only into a file
//   that is there.
// - reader SECONDS: a user's shell left open on the file: a read now and then.
// - snapshot SECONDS: a read transaction held open that long.
// - index SECONDS MODE: a short read transaction every 0.2 s, on a connection kept or ("reopen") opened
//   anew for each; prints each wait of more than 0.3 s and each failed read.
constexpr std::string_view kPlain = R"py(
import sqlite3, sys, time
role, path = sys.argv[1], sys.argv[2]
def say(*words):
    print(*words, flush=True)
if role == "writer":
    prefix, count, mode, auto = sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
    try:
        c = sqlite3.connect("file:%s?mode=rw" % path, uri=True, timeout=20, isolation_level=None)
        if auto == "noauto":
            c.execute("PRAGMA wal_autocheckpoint=0")
        c.execute("CREATE TABLE IF NOT EXISTS index_cursors (tool TEXT PRIMARY KEY, position TEXT, cursor_kind TEXT)")
    except sqlite3.OperationalError as e:
        say("absent: %s" % e)
        sys.exit(0)
    batch = 1 if count <= 30 else 100
    n = 0
    while n < count:
        k = min(batch, count - n)
        c.execute("BEGIN IMMEDIATE")
        for i in range(n, n + k):
            c.execute("INSERT OR REPLACE INTO index_cursors (tool, position, cursor_kind) VALUES (?, ?, 'event_id')",
                      ("%s-%d" % (prefix, i), "x" * 1500))
        c.execute("COMMIT")
        n += k
    say("written")
    if mode != "-":
        say("checkpoint", mode, c.execute("PRAGMA wal_checkpoint(%s)" % mode).fetchall())
    c.close()
    sys.exit(0)
seconds = float(sys.argv[3])
end = time.time() + seconds
if role == "reader":
    try:
        c = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=20)
        while time.time() < end:
            c.execute("SELECT count(*) FROM sqlite_master").fetchall()
            time.sleep(0.1)
    except sqlite3.Error:
        pass
    sys.exit(0)
if role == "snapshot":
    try:
        began = time.time()
        c = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=20, isolation_level=None)
        c.execute("BEGIN")
        c.execute("SELECT count(*) FROM sqlite_master").fetchall()
        say("holding a snapshot, opened in", int((time.time() - began) * 1000))
        time.sleep(max(0.0, end - time.time()))
        c.execute("COMMIT")
        c.close()
    except sqlite3.Error as e:
        say("read error", type(e).__name__, e)
    sys.exit(0)
if role == "index":
    reopen = sys.argv[4] == "reopen"
    c, n, longest = None, 0, 0.0
    while True:
        began = time.time()
        try:
            if c is None:
                c = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=30, isolation_level=None)
            c.execute("BEGIN")
            c.execute("SELECT count(*) FROM sqlite_master").fetchall()
            if c.execute("SELECT count(*) FROM sqlite_master WHERE name = 'file_events'").fetchone()[0]:
                c.execute("SELECT max(rowid) FROM file_events").fetchall()
            c.execute("COMMIT")
            if reopen:
                c.close()
                c = None
        except sqlite3.Error as e:
            if "unable to open" not in str(e):
                say("read error", type(e).__name__, e)
            try:
                c.close()
            except Exception:
                pass
            c = None
        took = time.time() - began
        longest = max(longest, took)
        if took > 0.3:
            say("waited", int(took * 1000))
        n += 1
        if time.time() >= end:
            break
        time.sleep(0.2)
    say("done", n, "reads, longest", int(longest * 1000))
)py";

// The seeds asked for in the environment, else the CI list.
std::vector<std::uint64_t> seeds() {
  const char* one = std::getenv("VORLANE_SCHEDULE_SEED");
  const char* count = std::getenv("VORLANE_SCHEDULE_SEEDS");
  if (one == nullptr && count == nullptr) return {std::begin(kCiSeeds), std::end(kCiSeeds)};
  const std::uint64_t first = one != nullptr ? std::strtoull(one, nullptr, 10) : 1;
  const std::uint64_t n = count != nullptr ? std::strtoull(count, nullptr, 10) : 1;
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(first + i);
  return out;
}

enum class Step {
  kTouch,
  kBurst,
  kWriter,      // a: rows, b: checkpoint mode (-1 none), c: killed at its Nth write to the file
  kBulk,        // a: rows (commits of 100; given: no checkpoint of its own at the end), b: 1 without SQLite's
                // automatic checkpoint, c: killed at its Nth write to the file
  kCheckpoint,  // a: killed at its Nth write to the file, b: stopped at its Nth (a PASSIVE one)
  kContinue,    // the stopped program goes on
  kReader,
  kSnapshot,     // a: ms held
  kIndexReader,  // a: ms, b: 1 to open anew for each read
  kWaitPlain,    // the other programs end by themselves
  kBackup,
  kRemove,
  kRemoveWal,
  kRemoveShm,
  kMoveAside,
  kMoveBackupIn,
  kCopyBackupOver,
  kCopyOverHeld,
  kKill,
  kKillLater,  // a: 0 the watcher, 1 the other program started last; b: ms from now
  kStop,       // a clean stop
  kStart,      // a: killed at its Nth write to the file
  kPause,      // a: ms
  kLargeFile,  // a: MB
};

struct Move {
  Step step;
  int a = -1;  // -1: drawn
  int b = -1;
  int c = -1;
};

constexpr std::pair<Step, int> kWeights[] = {
    {Step::kTouch, 22},     {Step::kBurst, 10},       {Step::kWriter, 10},        {Step::kBulk, 5},
    {Step::kCheckpoint, 5}, {Step::kReader, 5},       {Step::kSnapshot, 7},       {Step::kIndexReader, 4},
    {Step::kBackup, 8},     {Step::kRemove, 4},       {Step::kRemoveWal, 4},      {Step::kRemoveShm, 3},
    {Step::kMoveAside, 6},  {Step::kMoveBackupIn, 5}, {Step::kCopyBackupOver, 4}, {Step::kCopyOverHeld, 3},
    {Step::kKill, 10},      {Step::kKillLater, 5},    {Step::kStop, 5},
};

bool user_step(Step s) {
  switch (s) {
    case Step::kRemove:
    case Step::kRemoveWal:
    case Step::kRemoveShm:
    case Step::kMoveAside:
    case Step::kMoveBackupIn:
    case Step::kCopyBackupOver:
    case Step::kCopyOverHeld:
      return true;
    default:
      return false;
  }
}

std::string_view name_of(Step s) {
  switch (s) {
    case Step::kTouch:
      return "touch";
    case Step::kBurst:
      return "burst";
    case Step::kWriter:
      return "writer";
    case Step::kBulk:
      return "bulk writer";
    case Step::kCheckpoint:
      return "checkpoint";
    case Step::kContinue:
      return "continue";
    case Step::kReader:
      return "reader";
    case Step::kSnapshot:
      return "snapshot";
    case Step::kIndexReader:
      return "index reader";
    case Step::kWaitPlain:
      return "wait";
    case Step::kBackup:
      return "backup";
    case Step::kRemove:
      return "rm";
    case Step::kRemoveWal:
      return "rm -wal";
    case Step::kRemoveShm:
      return "rm -shm";
    case Step::kMoveAside:
      return "mv aside";
    case Step::kMoveBackupIn:
      return "mv backup in";
    case Step::kCopyBackupOver:
      return "cp backup over";
    case Step::kCopyOverHeld:
      return "cp backup over held";
    case Step::kKill:
      return "kill -9";
    case Step::kKillLater:
      return "kill -9 later";
    case Step::kStop:
      return "stop";
    case Step::kStart:
      return "start";
    case Step::kPause:
      return "pause";
    case Step::kLargeFile:
      return "fill";
  }
  return "?";
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The bytes process `pid` has read through system calls since it began (its "rchar").
std::optional<std::uint64_t> bytes_read(int pid) {
  std::ifstream in(fmt::format("/proc/{}/io", pid));
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    if (!(in >> value)) break;
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

bool stopped_or_gone(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'T' ||
         stat[close + 2] == 't' || stat[close + 2] == 'Z';
}

// A kill -9 at a chosen time from now, through a descriptor of the process taken now (it never reaches
// another process that took the same id).
class LateKill {
 public:
  LateKill(int pid, std::chrono::milliseconds after)
      : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        thread_([this, after](std::stop_token stop) {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait_for(lock, stop, after, [] { return false; });
          if (stop.stop_requested() || fd_ < 0) return;
          if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0) sent_ = Clock::now();
        }) {}
  ~LateKill() {
    (void)cancel();
    if (fd_ >= 0) ::close(fd_);
  }
  LateKill(const LateKill&) = delete;
  LateKill& operator=(const LateKill&) = delete;
  // No kill is sent from now on; whether one was.
  bool cancel() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.has_value();
  }
  bool sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.has_value();
  }

 private:
  const int fd_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> sent_;
  std::jthread thread_;
};

// "NAME=value" entries that preload the shim: kill at the `kill_at`th write to the database file, stop at
// the `stop_at`th (0: not).
std::vector<std::string> shim_env(int kill_at, int stop_at = 0) {
  std::vector<std::string> env;
  if (kill_at <= 0 && stop_at <= 0) return env;
  env.push_back(std::string("LD_PRELOAD=") + build_paths::kKillAtWriteLib);
  env.push_back("VORLANE_KILL_WRITE_SUFFIX=" + std::string(kFileName));
  if (kill_at > 0) env.push_back(fmt::format("VORLANE_KILL_AT_WRITE={}", kill_at));
  if (stop_at > 0) env.push_back(fmt::format("VORLANE_STOP_AT_WRITE={}", stop_at));
  return env;
}

// The rows of one database file, looked at on a copy (with its log, when it has one).
struct Looked {
  bool whole = false;
  std::string check;  // integrity_check's first line, or the open's error
  std::set<std::string> paths;
  std::set<std::string> tools;
};

Looked look_at_copy(const fs::path& file, const std::optional<fs::path>& log, const fs::path& scratch) {
  Looked out;
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  const fs::path copy = scratch / "copy.db";
  fs::copy_file(file, copy, ec);
  if (log) fs::copy_file(*log, copy.string() + "-wal", ec);
  sqlite3* h = nullptr;
  if (sqlite3_open(copy.c_str(), &h) != SQLITE_OK) {
    out.check = sqlite3_errmsg(h);
    sqlite3_close(h);
    return out;
  }
  const auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) {
      if (out.check.empty()) out.check = sqlite3_errmsg(h);
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  const auto text = [](sqlite3_stmt* st) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    return std::string(p != nullptr ? p : "");
  };
  each("PRAGMA integrity_check(1)", [&](sqlite3_stmt* st) { out.check = text(st); });
  out.whole = out.check == "ok";
  each("SELECT abs_path FROM file_events", [&](sqlite3_stmt* st) { out.paths.insert(text(st)); });
  each("SELECT tool FROM index_cursors", [&](sqlite3_stmt* st) { out.tools.insert(text(st)); });
  sqlite3_close(h);
  return out;
}

// How long SQLite alone takes to open the file with its log and read it first (its recovery), on copies.
std::chrono::milliseconds sqlite_recovery(const fs::path& db, const fs::path& scratch) {
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  const fs::path copy = scratch / "copy.db";
  fs::copy_file(db, copy, ec);
  if (fs::exists(db.string() + "-wal")) fs::copy_file(db.string() + "-wal", copy.string() + "-wal", ec);
  const auto began = Clock::now();
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
    (void)sqlite3_exec(h, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  sqlite3_close(h);
  fs::remove_all(scratch, ec);
  return took;
}

// Whether process `pid` holds a record lock on `file` (by its inode, in the system's lock table).
bool holds_lock(int pid, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = fmt::format(":{}", st.st_ino);
  std::ifstream in("/proc/locks");
  // "1: POSIX  ADVISORY  READ 1234 00:1b:5678 128 128", or with "->" after the number for a waiter.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 6 || f[1] == "->") continue;
    if (f[4] == std::to_string(pid) && f[5].ends_with(inode) && std::ranges::count(f[5], ':') == 2)
      return true;
  }
  return false;
}

// Another program the schedule started and did not wait for.
struct Plain {
  std::string role;
  int step = 0;
  std::unique_ptr<DaemonProcess> run;
  bool strict = false;  // started while the user had touched no file
  bool armed = false;
  bool stop_armed = false;
  bool killed = false;
  std::unique_ptr<LateKill> late;
  std::vector<std::string> due;  // a writer's rows, owed once it said "written"
};

class Schedule {
 public:
  explicit Schedule(std::uint64_t seed) : seed_(seed), random_(seed) {
    std::ofstream(home_.dir() / "plain.py") << kPlain;
  }

  // A random schedule from the seed, or the moves given.
  void run(const std::vector<Move>& script = {}) {
    fs::create_directories(backups_);
    fs::create_directories(root_);
    const bool scripted = !script.empty();
    int fill_mb = 0;
    if (!scripted) {
      user_steps_allowed_ = pick(3) != 0;
      fill_mb = pick(4) == 0 ? 20 + pick(21) : 0;
    }
    start(0);
    if (fill_mb > 0) fill(0, fill_mb);
    const int steps = scripted ? static_cast<int>(script.size()) : kSteps;
    for (int step = 0; step < steps && failure_.empty(); ++step) {
      const Reads before = reads_now();
      Move move{Step::kTouch};
      if (scripted) {
        move = script[static_cast<std::size_t>(step)];
      } else {
        if (!watcher_ && pick(2) == 0) start(step, pick(4) == 0 ? 1 + pick(1500) : 0);
        move.step = next_step();
      }
      trail_.push_back(fmt::format("{}:{}", step, name_of(move.step)));
      play(move, step);
      check_alive(step);
      reap_plain(false);
      harvest();
      check_lines(step);
      if (move.step != Step::kLargeFile) check_reads(before, step);
    }
    if (failure_.empty()) finish();
    harvest();
    reap_plain(true);
    check_lines(kSteps);
    oracle();
    if (!failure_.empty()) {
      ADD_FAILURE() << "seed " << seed_ << " (replay: VORLANE_SCHEDULE_SEED=" << seed_ << "):\n"
                    << failure_ << "\nsteps: " << fmt::format("{}", fmt::join(trail_, ", ")) << "\nlog:\n"
                    << home_.read(home_.log_file()) << "\nother programs:\n"
                    << said_;
    }
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  int given_or(int given, int n) { return given >= 0 ? given : pick(n); }
  bool strict() const { return user_steps_ == 0; }
  bool large() const { return large_bytes_ >= kLargeFile; }
  bool others_may_open() const { return Clock::now() >= quiet_until_; }

  Step next_step() {
    int total = 0;
    for (const auto& [s, w] : kWeights) total += user_step(s) && !user_steps_allowed_ ? 0 : w;
    int at = pick(total);
    for (const auto& [s, w] : kWeights) {
      const int weight = user_step(s) && !user_steps_allowed_ ? 0 : w;
      if (at < weight) return s;
      at -= weight;
    }
    return Step::kTouch;
  }

  void fail(int step, std::string message) {
    failure_ += fmt::format("{}step {}: {}", failure_.empty() ? "" : "\n", step, message);
  }

  void start(int step, int kill_at = 0) {
    // A library preloaded into a sanitized watcher would come before the sanitizer's runtime.
    if (kSanitized) kill_at = 0;
    const auto listening_before = std::ranges::count(home_.log_messages(), listening_line());
    ++starts_;
    const bool first_holder = plain_.empty();
    if (large() && first_holder && size_of(db().string() + "-wal") > 0)
      recovery_ = sqlite_recovery(db(), home_.dir() / "recovery");
    const auto began = Clock::now();
    watcher_.emplace(home_, std::vector<std::string>{}, shim_env(kill_at));
    armed_ = kill_at > 0;
    late_.reset();
    const bool up = testing::eventually([&] {
      return std::ranges::count(home_.log_messages(), listening_line()) > listening_before ||
             watcher_->wait_exit(0ms);
    });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    if (auto status = watcher_->wait_exit(0ms)) {
      if (armed_ && status->signal == "SIGKILL") {
        trail_.push_back(fmt::format("{}:start killed at a write", step));
        lost_watcher(true);
        return;
      }
      fail(step,
           fmt::format("the watcher did not start (status {}): {}", status->code, watcher_->stderr_text()));
      watcher_.reset();
    } else if (!up) {
      fail(step, "the watcher did not listen within the patience");
    } else {
      taken_up_ = true;
      if (kill_at > 0) trail_.push_back(fmt::format("{}:start armed at write {}", step, kill_at));
      if (starts_ == 1) first_start_ = took;
      // The start on the large file waits for no more than SQLite's own recovery and a second beyond a
      // start on a fresh file.
      if (large() && strict() && took > recovery_ + kWaitSlack + first_start_)
        fail(step,
             fmt::format("the watcher's start on the large file ({} MB) took {} ms; SQLite's own recovery "
                         "took {} ms and its first start {} ms",
                         large_bytes_ >> 20, took.count(), recovery_.count(), first_start_.count()));
    }
  }

  // The watcher is gone: killed (by the schedule, the timer or the shim) or stopped.
  void lost_watcher(bool killed) {
    watcher_.reset();
    late_.reset();
    armed_ = false;
    if (killed) {
      if (Clock::now() < wal_removed_at_ + kNoticeWindow) {
        // Killed before it could write back the log the user removed: what it held only there went with
        // the log, by the user's hand, and the file may read damaged without it.
        trail_.push_back("(killed within the window after the user's rm of the log)");
        forget();
        damaged_by_user(true);
      }
      if (Clock::now() < moved_at_ + kNoticeWindow) damaged_by_user(false);
      log_holder_ = Holder::kKilled;
    }
  }

  void check_alive(int step) {
    if (!watcher_) return;
    if (auto status = watcher_->wait_exit(0ms)) {
      if (status->signal == "SIGKILL" && (armed_ || (late_ && late_->sent()))) {
        trail_.push_back(
            fmt::format("{}:(the watcher was killed {})", step,
                        late_ && late_->sent() ? "at the time drawn" : "by the shim at a write"));
        lost_watcher(true);
        return;
      }
      fail(step, fmt::format("the watcher ended by itself (status {}{}): {}", status->code,
                             status->signal ? ", " + *status->signal : "", watcher_->stderr_text()));
      watcher_.reset();
    }
  }

  const fs::path& db() const { return db_; }

  // Files written under the root; while the watcher runs, each must show in the file at the path.
  void touch(int step) {
    std::vector<fs::path> files;
    const int count = 1 + pick(4);
    for (int i = 0; i < count; ++i) files.push_back(root_ / fmt::format("s{}-{}.txt", step, i));
    if (!write_and_see(files, step))
      fail(step, fmt::format("a change under the root was not recorded within {}s",
                             std::chrono::duration_cast<std::chrono::seconds>(kRecordBound).count()));
  }

  // Writes `files` and, while the watcher runs, waits until each shows in the file at the path: a row of
  // its own, or, when the watcher could not write the batch as it was, a reconciliation row of the watch
  // root written since (the index program rescans the root).
  bool write_and_see(const std::vector<fs::path>& files, int step) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    for (const auto& file : files) std::ofstream(file) << step;
    if (!watcher_) return true;
    if (!await_take_up(step)) return true;
    const std::string watch_root = home_.protocols_dir().string();
    const auto root_row = [&] {
      return scalar(db(),
                    fmt::format("SELECT count(*) FROM file_events WHERE abs_path = ?1 AND ts >= {}", since),
                    watch_root) > 0;
    };
    for (const auto& file : files) {
      bool own = false;
      if (!testing::eventually(
              [&] {
                check_alive(step);
                return !watcher_ || (own = rows_for(db(), file) > 0) || root_row();
              },
              kRecordBound))
        return false;
      if (!watcher_) return true;  // killed meanwhile (at a write, or at the time drawn)
      due_paths_.insert(own ? file.string() : watch_root);
    }
    if (watcher_) log_holder_ = Holder::kRunning;
    return true;
  }

  // Files written under the root without waiting: the next steps happen while the watcher writes their
  // rows. Each one seen in the file at the path afterwards counts as recorded.
  void burst(int step) {
    const int count = 20 + pick(40);
    for (int i = 0; i < count; ++i) {
      pending_.push_back(root_ / fmt::format("b{}-{}.txt", step, i));
      std::ofstream(pending_.back()) << step << ':' << i;
    }
  }

  void harvest() {
    if (!taken_up() || !others_may_open()) return;
    std::erase_if(pending_, [&](const fs::path& file) {
      if (rows_for(db(), file) <= 0) return false;
      due_paths_.insert(file.string());
      return true;
    });
  }

  Plain& spawn(std::string_view role, int step, std::vector<std::string> args,
               std::vector<std::string> env = {}) {
    args.insert(args.begin(), {(home_.dir() / "plain.py").string(), std::string(role), db().string()});
    Plain& p = plain_.emplace_back();
    p.role = std::string(role);
    p.step = step;
    p.strict = strict();
    p.run = std::make_unique<DaemonProcess>(home_, std::move(args), std::move(env),
                                            std::vector<std::string>{}, "python3");
    return p;
  }

  // The index program's part: its rows, then a checkpoint; waited for unless stopped at a write.
  void writer(int step, int count, int mode, bool noauto, int kill_at, int stop_at = 0) {
    const std::string prefix = fmt::format("w{}", step);
    Plain& p =
        spawn("writer", step,
              {prefix, std::to_string(count), mode >= 0 ? kModes[mode] : "-", noauto ? "noauto" : "auto"},
              shim_env(kill_at, stop_at));
    p.armed = kill_at > 0;
    p.stop_armed = stop_at > 0;
    for (int i = 0; i < count; ++i) p.due.push_back(fmt::format("{}-{}", prefix, i));
    rows_in_step_ += static_cast<std::uint64_t>(count);
    trail_.push_back(
        fmt::format("{}:({} rows, {}{}{}{})", step, count, mode >= 0 ? kModes[mode] : "no checkpoint",
                    noauto ? ", no automatic checkpoint" : "",
                    kill_at > 0 ? fmt::format(", killed at write {}", kill_at) : std::string(),
                    stop_at > 0 ? fmt::format(", stopped at write {}", stop_at) : std::string()));
    if (stop_at > 0) {
      const int pid = p.run->pid();
      if (!testing::eventually([&] { return stopped_or_gone(pid); }, 30s)) trail_.push_back("(not stopped)");
      return;
    }
    if (!p.run->wait_exit(120s)) fail(step, "the writer did not end");
    reap_plain(false);
  }

  void continue_stopped() {
    for (Plain& p : plain_) {
      if (!p.stop_armed) continue;
      ::kill(p.run->pid(), SIGCONT);
      p.stop_armed = false;
    }
  }

  // What the other programs that ended said (`all`: waits for every one).
  void reap_plain(bool all) {
    if (all) continue_stopped();
    for (auto it = plain_.begin(); it != plain_.end();) {
      auto status = it->run->wait_exit(all ? 60s : 0ms);
      if (!status && all) {
        fail(kSteps, fmt::format("the {} of step {} did not end", it->role, it->step));
        it->run->kill();
        status = it->run->wait_exit(10s);
      }
      if (!status) {
        ++it;
        continue;
      }
      const std::string out = it->run->stdout_text();
      const std::string err = it->run->stderr_text();
      said_ += fmt::format("{} of step {}: {}{}{}\n", it->role, it->step, out, err,
                           status->signal ? "(" + *status->signal + ")" : "");
      const bool killed = status->signal == "SIGKILL";
      if (killed && !(it->killed || it->armed || (it->late && it->late->sent())))
        fail(it->step, fmt::format("the {} was killed by no one of the schedule", it->role));
      if (it->role == "writer") {
        if (out.find("written") != std::string::npos) due_tools_.insert(it->due.begin(), it->due.end());
        if (!killed && status->code != 0) fail(it->step, fmt::format("the writer failed: {}{}", out, err));
      }
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("read error") && it->strict && strict())
          fail(it->step,
               fmt::format("the {} failed to read while the user had touched no file: {}", it->role, line));
        if (line.starts_with("waited ")) {
          const auto waited = std::chrono::milliseconds(std::strtoll(line.c_str() + 7, nullptr, 10));
          if (large() && it->strict && strict() && waited > recovery_ + kWaitSlack)
            fail(it->step,
                 fmt::format("the {} waited {} ms for a read of the large file; SQLite's own recovery "
                             "took {} ms",
                             it->role, waited.count(), recovery_.count()));
        }
      }
      it = plain_.erase(it);
    }
  }

  void end_index_readers() {
    for (Plain& p : plain_) {
      if (p.role != "index" || p.run->wait_exit(0ms)) continue;
      p.killed = true;
      p.run->kill();
    }
    reap_plain(false);
  }

  // Another SQLite program that opens the path uses the log and index there, whichever file they were
  // written for, and applies them to the file at the path. Once the file was moved away or another put in
  // its place, they are the earlier file's: held by a watcher that has not let that file go yet, or left by
  // one killed before it did. A watcher that takes up the file now at the path sets them aside first. Until
  // one has, the test's own looks, the writer, the reader and backups keep off the path, as a careful user
  // does.
  bool taken_up_ = true;
  std::ptrdiff_t opens_before_change_ = 0;

  std::ptrdiff_t opens_logged() const {
    return std::ranges::count_if(home_.log_messages(), [](const std::string& m) {
      return m.starts_with("✅ Database schema initialized: ");
    });
  }

  // Called before the step moves the file away or puts another at the path.
  void file_changes() {
    opens_before_change_ = opens_logged();
    taken_up_ = false;
  }

  // A watcher opened a file since the change, and it is the one at the path: its connection holds a lock
  // on it (a connection in WAL mode holds one for as long as it is open).
  bool taken_up() {
    if (!taken_up_ && watcher_ && opens_logged() > opens_before_change_ && holds_lock(watcher_->pid(), db()))
      taken_up_ = true;
    return taken_up_;
  }

  // Waits for the running watcher to take up the file at the path; a failure when it does not within the
  // bound (it lets a moved file go within a second).
  bool await_take_up(int step) {
    if (taken_up()) return true;
    // A watcher killed meanwhile (at a write, or at the time drawn) takes up nothing.
    const bool up = watcher_ && testing::eventually(
                                    [&] {
                                      check_alive(step);
                                      return !watcher_ || taken_up();
                                    },
                                    kRecordBound);
    if (!watcher_) return false;
    if (up) return true;
    fail(step, fmt::format("the watcher did not take up the file at the path within {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(kRecordBound).count()));
    return false;
  }

  // The file at the path is gone from the user's view: nothing in it is owed any more.
  void forget() {
    due_paths_.clear();
    due_tools_.clear();
  }

  // Another program fills the file to about `mb` MB with rows of its own, and writes its log back.
  void fill(int step, int mb) {
    if (!fs::exists(db())) return;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(h, 10000);
      const std::string sql = fmt::format(
          "CREATE TABLE IF NOT EXISTS bulk_rows (id INTEGER PRIMARY KEY, k TEXT, v BLOB);"
          "CREATE INDEX IF NOT EXISTS bulk_rows_k ON bulk_rows (k);"
          "BEGIN IMMEDIATE;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
          "INSERT INTO bulk_rows (k, v) SELECT hex(randomblob(12)), randomblob(900) FROM n;"
          "COMMIT;"
          "PRAGMA wal_checkpoint(TRUNCATE);",
          std::int64_t{mb} * 1024 * 1024 / 1100);
      if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        trail_.push_back(fmt::format("{}:(fill failed: {})", step, sqlite3_errmsg(h)));
    }
    sqlite3_close(h);
    large_bytes_ = size_of(db());
    trail_.push_back(fmt::format("{}:(filled to {} MB)", step, large_bytes_ >> 20));
  }

  void play(const Move& move, int step) {
    std::error_code ec;
    const Step s = move.step;
    // The other programs and backups come after a watcher took up the file at the path: with none
    // running, they are left out; so while the side files at the path may be another file's.
    if (s == Step::kWriter || s == Step::kBulk || s == Step::kCheckpoint || s == Step::kReader ||
        s == Step::kSnapshot || s == Step::kIndexReader || s == Step::kBackup) {
      if (!others_may_open()) return;
      if (!taken_up() && !watcher_) return;
      if (!await_take_up(step)) return;
    }
    if (user_step(s)) end_index_readers();
    switch (s) {
      case Step::kTouch:
        touch(step);
        break;
      case Step::kBurst:
        burst(step);
        break;
      case Step::kWriter: {
        const int mode = move.b >= -1 && move.a >= 0 ? move.b : pick(4);
        writer(step, move.a >= 0 ? move.a : 1 + pick(30), mode, false,
               move.c >= 0 ? move.c : (pick(4) == 0 ? 1 + pick(40) : 0));
        break;
      }
      case Step::kBulk:
        // Its own checkpoint at the end, of any kind, or none (a named case leaves the log to others).
        writer(step, move.a >= 0 ? move.a : 600 + pick(2400), move.a >= 0 ? -1 : pick(5) - 1,
               given_or(move.b, 2) == 1, move.c >= 0 ? move.c : (pick(3) == 0 ? 1 + pick(1500) : 0));
        break;
      case Step::kCheckpoint: {
        const int kill_at = move.a >= 0 ? move.a : (pick(3) == 0 ? 1 + pick(60) : 0);
        const int stop_at = move.b >= 0 ? move.b : (pick(2) == 0 ? 1 + pick(30) : 0);
        writer(step, 0, 0, false, kill_at, stop_at);
        if (stop_at > 0 && move.b < 0) {
          // While it is stopped inside its copy, the watcher records.
          touch(step);
          continue_stopped();
          reap_plain(true);
        }
        break;
      }
      case Step::kContinue:
        continue_stopped();
        break;
      case Step::kReader:
        spawn("reader", step, {fmt::format("{:.1f}", 0.5 + pick(30) / 10.0)});
        break;
      case Step::kSnapshot:
        spawn("snapshot", step, {fmt::format("{:.1f}", (move.a >= 0 ? move.a : 300 + pick(3700)) / 1000.0)});
        break;
      case Step::kIndexReader:
        if (std::ranges::any_of(plain_, [](const Plain& p) { return p.role == "index"; })) break;
        spawn("index", step,
              {fmt::format("{:.1f}", (move.a >= 0 ? move.a : 2000 + pick(8000)) / 1000.0),
               given_or(move.b, 2) == 1 ? "reopen" : "keep"});
        break;
      case Step::kWaitPlain:
        reap_plain(true);
        break;
      case Step::kBackup: {
        if (!fs::exists(db())) break;
        const fs::path backup = backups_ / fmt::format("b{}.db", step);
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
          sqlite3_busy_timeout(h, 10000);
          if (sqlite3_exec(h, fmt::format("VACUUM INTO '{}'", backup.string()).c_str(), nullptr, nullptr,
                           nullptr) == SQLITE_OK)
            backups_made_.push_back(backup);
        }
        sqlite3_close(h);
        break;
      }
      case Step::kRemove:
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db().string() + suffix, ec);
        forget();
        path_damage_ = false;
        ++user_steps_;
        break;
      case Step::kRemoveWal:
      case Step::kRemoveShm: {
        const fs::path side = db().string() + (s == Step::kRemoveWal ? "-wal" : "-shm");
        if (!fs::exists(side)) break;
        // The writers have ended (the writer runs to its end); readers may hold the file.
        continue_stopped();
        for (Plain& p : plain_)
          if (p.role == "writer") p.run->wait_exit(120s);
        reap_plain(false);
        fs::remove(side, ec);
        ++user_steps_;
        quiet_until_ = Clock::now() + kNoticeWindow;
        if (s == Step::kRemoveWal) {
          if (watcher_) {
            wal_removed_at_ = Clock::now();
          } else if (log_holder_ == Holder::kKilled) {
            // Its last holder was killed: the rows it had only in the log went with it.
            forget();
            damaged_by_user(true);
          }
        }
        break;
      }
      case Step::kMoveAside:
        if (!fs::exists(db())) break;
        file_changes();
        fs::rename(db(), db().string() + fmt::format(".aside-{}", step), ec);
        ++user_steps_;
        // Moved without its log while no watcher lives on to write the log back into it.
        if (path_damage_ || (!watcher_ && log_holder_ == Holder::kKilled)) damaged_by_user(false);
        moved_at_ = Clock::now();
        path_damage_ = false;
        break;
      case Step::kMoveBackupIn:
        if (backups_made_.empty()) break;
        // A user restores a backup once the other programs have let the file go: one that still reads
        // the earlier file writes its log back into whatever file is at the path as it closes.
        reap_plain(true);
        file_changes();
        fs::rename(backups_made_.back(), db(), ec);
        backups_made_.pop_back();
        forget();
        path_damage_ = false;
        ++user_steps_;
        break;
      case Step::kCopyBackupOver:
      case Step::kCopyOverHeld:
        if (backups_made_.empty()) break;
        if (s == Step::kCopyOverHeld && !watcher_) break;
        // Bytes copied over a file a connection is writing are SQLite's own way to a damaged file: a
        // user copies a backup over the file once the watcher was stopped or killed (its log stays), or
        // does it anyway while it runs (what the watcher reads then may be the backup mixed with its log).
        if (s == Step::kCopyBackupOver && watcher_) {
          watcher_->kill();
          lost_watcher(true);
        }
        reap_plain(true);
        if (s == Step::kCopyBackupOver) file_changes();
        write_over(
            db(),
            read_all(backups_made_[static_cast<std::size_t>(pick(static_cast<int>(backups_made_.size())))]));
        forget();
        path_damage_ = false;
        ++user_steps_;
        if (s == Step::kCopyOverHeld) {
          ++held_overwrites_;
          quiet_until_ = Clock::now() + kNoticeWindow;
        }
        break;
      case Step::kKill:
        if (watcher_) {
          watcher_->kill();
          lost_watcher(true);
        }
        break;
      case Step::kKillLater: {
        const auto after = std::chrono::milliseconds(move.b >= 0 ? move.b : pick(2000));
        if ((move.a == 1 || (move.a < 0 && pick(2) == 0)) && !plain_.empty()) {
          Plain& p = plain_.back();
          if (!p.late) p.late = std::make_unique<LateKill>(p.run->pid(), after);
        } else if (watcher_ && !late_) {
          late_ = std::make_unique<LateKill>(watcher_->pid(), after);
        }
        trail_.push_back(fmt::format("{}:(in {} ms)", step, after.count()));
        break;
      }
      case Step::kStop:
        if (!watcher_) break;
        {
          const bool alone = plain_.empty();
          watcher_->interrupt();
          const auto status = watcher_->wait_exit(30s);
          if (!status) {
            fail(step, "the watcher did not stop when asked");
          } else if (status->signal == "SIGKILL" && (armed_ || (late_ && late_->sent()))) {
            lost_watcher(true);  // the shim, inside the checkpoint of its close
            break;
          } else if (status->code != 0) {
            fail(step, fmt::format("the watcher stopped with status {}: {}", status->code,
                                   watcher_->stderr_text()));
          }
          lost_watcher(false);
          // Stopped cleanly with no other program holding the file: its log is written back.
          log_holder_ = alone ? Holder::kStopped : Holder::kKilled;
        }
        break;
      case Step::kStart:
        if (!watcher_) start(step, move.a >= 0 ? move.a : 0);
        break;
      case Step::kPause:
        std::this_thread::sleep_for(std::chrono::milliseconds(move.a >= 0 ? move.a : 500));
        break;
      case Step::kLargeFile:
        fill(step, move.a >= 0 ? move.a : 30);
        break;
    }
  }

  // The watcher's new log lines: while the user has touched no file, none says it set something aside
  // or moved a file.
  void check_lines(int step) {
    const std::vector<std::string> lines = log_lines(home_);
    for (std::size_t i = lines_seen_; i < lines.size(); ++i) {
      if (!strict()) continue;
      for (std::string_view text : kSetAsideLines)
        if (lines[i].find(text) != std::string::npos)
          fail(step,
               "the watcher set something aside or moved it while the user had touched no file: " + lines[i]);
    }
    lines_seen_ = lines.size();
  }

  struct Reads {
    std::optional<std::pair<int, std::uint64_t>> watcher;
    std::uintmax_t log = 0;
  };
  Reads reads_now() {
    Reads r;
    if (watcher_)
      if (const auto n = bytes_read(watcher_->pid())) r.watcher = std::pair(watcher_->pid(), *n);
    r.log = size_of(db().string() + "-wal");
    rows_in_step_ = 0;
    for (const Plain& p : plain_) rows_in_step_ += p.due.size();
    return r;
  }
  // SQLite's open reads the log and the pages it needs; reading about the whole large file in one step is
  // a check of every page, which nothing the user did asked for.
  void check_reads(const Reads& before, int step) {
    if (!large() || !strict() || !watcher_) return;
    const auto now = bytes_read(watcher_->pid());
    if (!now) return;
    const std::uintmax_t log = std::max(before.log, size_of(db().string() + "-wal"));
    const std::uint64_t from =
        before.watcher && before.watcher->first == watcher_->pid() ? before.watcher->second : 0;
    const std::uint64_t read = *now - std::min(*now, from);
    // The writers' rows go through the log, and a checkpoint of the watcher's reads them back.
    const std::uint64_t bound = large_bytes_ / 2 + 2 * log + 2048 * rows_in_step_ + (8u << 20);
    if (read > bound)
      fail(step,
           fmt::format("the watcher read {} MB in one step, of a file of {} MB with a log of at most {} MB: "
                       "a check of every page, which no user step asked for",
                       read >> 20, large_bytes_ >> 20, log >> 20));
  }

  void finish() {
    // No kill is pending any more (one sent ends the watcher).
    if (late_ && late_->cancel() && watcher_) watcher_->wait_exit(10s);
    check_alive(kSteps);
    late_.reset();
    if (watcher_ && armed_) {
      // The last run is without the library that kills it at a write.
      watcher_->interrupt();
      if (!watcher_->wait_exit(30s)) fail(kSteps, "the watcher did not stop when asked");
      lost_watcher(false);
    }
    if (!watcher_) start(kSteps);
    if (!watcher_) return;
    if (!write_and_see({root_ / "last.txt"}, kSteps)) fail(kSteps, "the watcher records nothing at the end");
    if (!watcher_) return;
    // Nothing else holds the file as the watcher stops: its close writes the log back and removes it.
    reap_plain(true);
    watcher_->interrupt();
    const auto status = watcher_->wait_exit(30s);
    if (!status) {
      fail(kSteps, "the watcher did not stop when asked");
    } else if (status->code != 0) {
      fail(kSteps,
           fmt::format("the watcher stopped with status {}: {}", status->code, watcher_->stderr_text()));
    } else if (const auto log = size_of(db().string() + "-wal"); log > 0) {
      fail(kSteps,
           fmt::format("a log of {} bytes is left at the path after the watcher stopped cleanly", log));
    }
    watcher_.reset();
  }

  // Every database file left beside the path, each with its log when it has one; every other log left
  // (set aside, or one whose file went) is tried with each of them as well: what a user could put
  // together again counts as kept.
  void oracle() {
    const fs::path folder = db().parent_path();
    std::vector<fs::path> files, logs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || !name.starts_with(db().filename().string())) continue;
      if (strict() &&
          (name.find(".replaced-") != std::string::npos || name.find(".corrupt-") != std::string::npos))
        fail(kSteps, "the user touched no file, yet " + name + " was set aside");
      if (name.ends_with("-wal")) {
        logs.push_back(entry.path());
      } else if (!name.ends_with("-shm") && !name.ends_with("-journal") && !name.ends_with(".wal-owner") &&
                 !name.ends_with(".new")) {
        files.push_back(entry.path());
      }
    }
    std::set<std::string> paths, tools;
    const fs::path scratch = home_.dir() / "oracle";
    for (const auto& file : files) {
      const fs::path own_log = file.string() + "-wal";
      const bool has_log = std::find(logs.begin(), logs.end(), own_log) != logs.end();
      Looked looked = look_at_copy(file, has_log ? std::optional(own_log) : std::nullopt, scratch);
      const std::string name = file.filename().string();
      const bool damage_allowed = name.find(".corrupt-") != std::string::npos
                                      ? held_overwrites_ > 0 || any_damage_
                                  : name.find(".aside-") != std::string::npos ? aside_damage_
                                                                              : path_damage_;
      if (!looked.whole && !damage_allowed)
        fail(kSteps, fmt::format("{} fails integrity_check: {}", file.filename().string(), looked.check));
      paths.merge(looked.paths);
      tools.merge(looked.tools);
      for (const auto& log : logs) {
        if (log == own_log) continue;
        Looked with = look_at_copy(file, log, scratch);
        if (!with.whole) continue;
        paths.merge(with.paths);
        tools.merge(with.tools);
      }
    }
    for (const auto& p : due_paths_)
      if (!paths.contains(p)) fail(kSteps, fmt::format("the recorded change of {} is in no file left", p));
    for (const auto& t : due_tools_)
      if (!tools.contains(t))
        fail(kSteps, fmt::format("the writer's committed row {} is in no file left", t));
  }

  // Who last held the file's log: the watcher running, killed (its log left for the next open), or
  // stopped cleanly with no one else holding the file (its log written back).
  enum class Holder { kRunning, kKilled, kStopped };

  const std::uint64_t seed_;
  std::mt19937_64 random_;
  Home home_;
  // Under a root the watcher adds to every file it makes: a file the user put in place still has it watched.
  const fs::path root_ = home_.protocols_dir() / "proj";
  const fs::path db_ = home_.database();
  const fs::path backups_ = home_.dir() / "backups";
  std::optional<DaemonProcess> watcher_;
  bool armed_ = false;  // the shim kills it at a write to the file
  std::unique_ptr<LateKill> late_;
  int starts_ = 0;
  std::chrono::milliseconds first_start_{0};
  std::chrono::milliseconds recovery_{0};
  std::uintmax_t large_bytes_ = 0;
  bool user_steps_allowed_ = true;
  int user_steps_ = 0;
  int held_overwrites_ = 0;
  Clock::time_point quiet_until_{};
  Clock::time_point wal_removed_at_{};
  Clock::time_point moved_at_{};
  // The user took a file's log from it (rm of the -wal, mv of the file aside) while no watcher lived on
  // to write the log back: the file may read damaged without it (a checkpoint cut by a kill, or one that
  // stopped at a reader, leaves a file whole only with its log). For the file at the path, the files
  // moved aside, and any the watcher then moved aside as unreadable.
  bool path_damage_ = false;
  bool aside_damage_ = false;
  bool any_damage_ = false;
  void damaged_by_user(bool at_path) {
    (at_path ? path_damage_ : aside_damage_) = true;
    any_damage_ = true;
  }
  Holder log_holder_ = Holder::kRunning;
  std::size_t lines_seen_ = 0;
  std::uint64_t rows_in_step_ = 0;  // the writers' rows while the step ran
  std::vector<Plain> plain_;
  std::string said_;
  std::vector<fs::path> backups_made_;
  std::set<std::string> due_paths_, due_tools_;
  std::vector<fs::path> pending_;  // written in bursts, not yet seen recorded
  std::vector<std::string> trail_;
  std::string failure_;
};

class WatcherFileSchedule : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(WatcherFileSchedule, EveryFileStaysWholeAndEveryAcknowledgedChangeIsKept) {
  Schedule(GetParam()).run();
}

std::string seed_name(const ::testing::TestParamInfo<std::uint64_t>& info) {
  return fmt::format("seed{}", info.param);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WatcherFileSchedule, ::testing::ValuesIn(seeds()), seed_name);

struct NamedCase {
  const char* name;
  std::vector<Move> moves;
};

using S = Step;

// Fixed lists of the same steps, each reaching one case that matters; the watcher runs from the start.
const std::vector<NamedCase>& named_cases() {
  static const std::vector<NamedCase> kCases = {
      // A clean stop and a start on a file of 30 MB: the start waits for no more than SQLite's own open,
      // reads no more of the file than it does, and the stop leaves no log behind.
      {"CleanStopAndStartOnLargeFile",
       {{S::kLargeFile, 30}, {S::kBurst}, {S::kTouch}, {S::kTouch}, {S::kStop}, {S::kStart, 0}, {S::kTouch}}},
      // The -wal alone removed while the watcher runs: every row it recorded before is kept (it writes its
      // log back through its own connection), and it records on.
      {"RemoveWalWhileRunning",
       {{S::kTouch}, {S::kTouch}, {S::kWriter, 5, -1, 0}, {S::kRemoveWal}, {S::kPause, 3000}, {S::kTouch}}},
      // The -wal removed after a clean stop: the stop wrote it back, nothing is lost.
      {"RemoveWalAfterCleanStop",
       {{S::kTouch}, {S::kTouch}, {S::kStop}, {S::kRemoveWal}, {S::kStart, 0}, {S::kTouch}}},
      // The -shm alone removed while the watcher runs.
      {"RemoveShmWhileRunning", {{S::kTouch}, {S::kTouch}, {S::kRemoveShm}, {S::kPause, 3000}, {S::kTouch}}},
      // A reader's snapshot held through the index program's PASSIVE checkpoint, then a kill: SQLite's
      // recovery reads every row; nothing is set aside.
      {"ReaderSnapshotThroughCheckpointThenKill",
       {{S::kTouch},
        {S::kSnapshot, 3000},
        {S::kTouch},
        {S::kTouch},
        {S::kWriter, 3, 0, 0},
        {S::kTouch},
        {S::kWaitPlain},
        {S::kKill},
        {S::kStart, 0},
        {S::kTouch}}},
      // The watcher killed inside its own checkpoint (the log past 1,000 frames, no other checkpoint).
      {"KilledInsideItsCheckpoint",
       {{S::kKill},
        {S::kStart, 30},
        {S::kTouch},
        {S::kBulk, 2400, 1, 0},
        {S::kTouch},
        {S::kBurst},
        {S::kTouch},
        {S::kStart, 0},
        {S::kTouch}}},
      // The index program's checkpoint stopped inside its copy while the watcher commits, then killed at a
      // later write, on a large file: no check of every page runs.
      {"OtherCheckpointCutWhileWatcherCommits",
       {{S::kLargeFile, 30},
        {S::kBulk, 1500, 1, 0},
        {S::kCheckpoint, 400, 100},
        {S::kTouch},
        {S::kContinue},
        {S::kWaitPlain},
        {S::kTouch},
        {S::kTouch}}},
      // A backup moved in while the watcher holds the file it replaces, and moved in after a kill.
      {"BackupMovedInWhileHeld",
       {{S::kTouch},
        {S::kBackup},
        {S::kTouch},
        {S::kMoveBackupIn},
        {S::kTouch},
        {S::kKill},
        {S::kTouch},
        {S::kBackup},
        {S::kStart, 0},
        {S::kTouch},
        {S::kKill},
        {S::kMoveBackupIn},
        {S::kStart, 0},
        {S::kTouch}}},
  };
  return kCases;
}

class WatcherFileScheduleCases : public ::testing::TestWithParam<NamedCase> {};

TEST_P(WatcherFileScheduleCases, EveryFileStaysWholeAndEveryAcknowledgedChangeIsKept) {
  Schedule(1).run(GetParam().moves);
}

INSTANTIATE_TEST_SUITE_P(Named, WatcherFileScheduleCases, ::testing::ValuesIn(named_cases()),
                         [](const ::testing::TestParamInfo<NamedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlane::watcher::e2e
