// Seeded random schedules of everyone who uses the watcher's database at once: the watcher (killed -9
// and started again at any step), a plain SQLite writer standing in for the index program (its own rows,
// its own checkpoints), a plain reader, and the user's rm, mv aside, mv of a backup in and cp of a backup
// over, while files change under a watched root. After each schedule:
// - every database file left, at the path or set aside beside it, passes integrity_check (on a copy);
// - every change the watcher recorded and the test saw, and every row the writer committed, is in one of
//   them, unless the user removed or replaced the file at the path since;
// - the watcher records within a bound after every step, still records at the end and never crashed.
// VORLANE_SCHEDULE_SEED=<n> replays one seed; with VORLANE_SCHEDULE_SEEDS=<count> as well, that many
// seeds from it. Without either, the fixed list below runs.
#include <sqlite3.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlane/database_file/replacements.h"

#include "database_look.h"

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;
using database_file::testing::read_all;
using database_file::testing::write_over;

constexpr std::uint64_t kCiSeeds[] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 56, 62, 118, 126, 127, 149,
    // A backup moved in while a watcher still held the file it replaced, or was killed before letting it go.
    30041, 30080, 40019};
constexpr int kSteps = 16;
// How long a change under the root may take to show in the file at the path (a busy machine included).
constexpr auto kRecordBound = 30s;

// The index program's part: its own rows in its own commits, then a checkpoint of the mode asked for.
// Writes only into a file that is there. Prints "written" once its rows are committed.
constexpr std::string_view kWriter = R"py(
import sqlite3, sys
path, prefix, count, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
try:
    c = sqlite3.connect("file:%s?mode=rw" % path, uri=True, timeout=20, isolation_level=None)
    c.execute("CREATE TABLE IF NOT EXISTS index_cursors (tool TEXT PRIMARY KEY, position TEXT, cursor_kind TEXT)")
except sqlite3.OperationalError as e:
    print("absent: %s" % e)
    sys.exit(0)
for n in range(count):
    c.execute("INSERT OR REPLACE INTO index_cursors (tool, position, cursor_kind) VALUES (?, ?, 'event_id')",
              ("%s-%d" % (prefix, n), "x" * 1500))
print("written", flush=True)
c.execute("PRAGMA wal_checkpoint(%s)" % mode).fetchall()
c.close()
)py";

// A user's shell left open on the file: a read now and then, for a while.
constexpr std::string_view kReader = R"py(
import sqlite3, sys, time
try:
    c = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=20)
    end = time.time() + float(sys.argv[2])
    while time.time() < end:
        c.execute("SELECT count(*) FROM sqlite_master").fetchall()
        time.sleep(0.1)
except sqlite3.Error:
    pass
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
  kWriter,
  kReader,
  kBackup,
  kRemove,
  kMoveAside,
  kMoveBackupIn,
  kCopyBackupOver,
  kKill
};
constexpr std::pair<Step, int> kWeights[] = {
    {Step::kTouch, 24},         {Step::kBurst, 10}, {Step::kWriter, 14},   {Step::kReader, 8},
    {Step::kBackup, 10},        {Step::kRemove, 5}, {Step::kMoveAside, 8}, {Step::kMoveBackupIn, 6},
    {Step::kCopyBackupOver, 6}, {Step::kKill, 13},
};

std::string_view name_of(Step s) {
  switch (s) {
    case Step::kTouch:
      return "touch";
    case Step::kBurst:
      return "burst";
    case Step::kWriter:
      return "writer";
    case Step::kReader:
      return "reader";
    case Step::kBackup:
      return "backup";
    case Step::kRemove:
      return "rm";
    case Step::kMoveAside:
      return "mv aside";
    case Step::kMoveBackupIn:
      return "mv backup in";
    case Step::kCopyBackupOver:
      return "cp backup over";
    case Step::kKill:
      return "kill -9";
  }
  return "?";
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

class Schedule {
 public:
  explicit Schedule(std::uint64_t seed) : seed_(seed), random_(seed) {}

  void run() {
    fs::create_directories(backups_);
    fs::create_directories(root_);
    start(0);
    for (int step = 0; step < kSteps && failure_.empty(); ++step) {
      if (!watcher_ && pick(2) == 0) start(step);
      const Step s = next_step();
      trail_.push_back(fmt::format("{}:{}", step, name_of(s)));
      play(s, step);
      check_alive();
      reap_readers(false);
      harvest();
    }
    if (failure_.empty()) finish();
    harvest();
    reap_readers(true);
    oracle();
    if (!failure_.empty()) {
      ADD_FAILURE() << "seed " << seed_ << " (replay: VORLANE_SCHEDULE_SEED=" << seed_ << "):\n"
                    << failure_ << "\nsteps: " << fmt::format("{}", fmt::join(trail_, ", ")) << "\nlog:\n"
                    << home_.read(home_.log_file());
    }
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }

  Step next_step() {
    int total = 0;
    for (const auto& [s, w] : kWeights) total += w;
    int at = pick(total);
    for (const auto& [s, w] : kWeights) {
      if (at < w) return s;
      at -= w;
    }
    return Step::kTouch;
  }

  void fail(int step, std::string message) {
    failure_ += fmt::format("{}step {}: {}", failure_.empty() ? "" : "\n", step, message);
  }

  void start(int step) {
    ++starts_;
    watcher_.emplace(home_);
    const bool up = testing::eventually([&] {
      return std::ranges::count(home_.log_messages(), listening_line()) >= starts_ ||
             watcher_->wait_exit(0ms);
    });
    if (auto status = watcher_->wait_exit(0ms)) {
      fail(step,
           fmt::format("the watcher did not start (status {}): {}", status->code, watcher_->stderr_text()));
      watcher_.reset();
    } else if (!up) {
      fail(step, "the watcher did not listen within the patience");
    } else {
      taken_up_ = true;
    }
  }

  void check_alive() {
    if (!watcher_) return;
    if (auto status = watcher_->wait_exit(0ms)) {
      fail(static_cast<int>(trail_.size()) - 1,
           fmt::format("the watcher ended by itself (status {}{}): {}", status->code,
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
      if (!testing::eventually([&] { return (own = rows_for(db(), file) > 0) || root_row(); }, kRecordBound))
        return false;
      due_paths_.insert(own ? file.string() : watch_root);
    }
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
    if (!taken_up()) return;
    std::erase_if(pending_, [&](const fs::path& file) {
      if (rows_for(db(), file) <= 0) return false;
      due_paths_.insert(file.string());
      return true;
    });
  }

  void writer(int step) {
    static constexpr const char* kModes[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
    const std::string prefix = fmt::format("w{}", step);
    const int count = 1 + pick(30);
    DaemonProcess child(
        home_, {"-c", std::string(kWriter), db().string(), prefix, std::to_string(count), kModes[pick(4)]},
        {}, {}, "python3");
    const auto status = child.wait_exit(60s);
    const std::string out = child.stdout_text();
    if (!status || status->code != 0) {
      fail(step, fmt::format("the writer failed: {}{}", out, child.stderr_text()));
      return;
    }
    if (out.starts_with("written"))
      for (int i = 0; i < count; ++i) due_tools_.insert(fmt::format("{}-{}", prefix, i));
  }

  void reader() {
    readers_.push_back(std::make_unique<DaemonProcess>(
        home_,
        std::vector<std::string>{"-c", std::string(kReader), db().string(),
                                 fmt::format("{:.1f}", 0.5 + pick(30) / 10.0)},
        std::vector<std::string>{}, std::vector<std::string>{}, "python3"));
  }

  void reap_readers(bool all) {
    for (auto& r : readers_) {
      if (!r) continue;
      if (all) r->wait_exit(10s);
      if (r->wait_exit(0ms)) r.reset();
    }
    std::erase_if(readers_, [](const auto& r) { return r == nullptr; });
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
    if (watcher_ && testing::eventually([&] { return taken_up(); }, kRecordBound)) return true;
    fail(step, fmt::format("the watcher did not take up the file at the path within {}s",
                           std::chrono::duration_cast<std::chrono::seconds>(kRecordBound).count()));
    return false;
  }

  // The file at the path is gone from the user's view: nothing in it is owed any more.
  void forget() {
    due_paths_.clear();
    due_tools_.clear();
  }

  void play(Step s, int step) {
    std::error_code ec;
    // The other programs and backups come after a watcher took up the file at the path: with none
    // running, they are left out.
    if (s == Step::kWriter || s == Step::kReader || s == Step::kBackup) {
      if (!taken_up() && !watcher_) return;
      if (!await_take_up(step)) return;
    }
    switch (s) {
      case Step::kTouch:
        touch(step);
        break;
      case Step::kBurst:
        burst(step);
        break;
      case Step::kWriter:
        writer(step);
        break;
      case Step::kReader:
        reader();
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
        break;
      case Step::kMoveAside:
        if (!fs::exists(db())) break;
        file_changes();
        fs::rename(db(), db().string() + fmt::format(".aside-{}", step), ec);
        break;
      case Step::kMoveBackupIn:
        if (backups_made_.empty()) break;
        // A user restores a backup once the other programs have let the file go: one that still reads
        // the earlier file writes its log back into whatever file is at the path as it closes.
        reap_readers(true);
        file_changes();
        fs::rename(backups_made_.back(), db(), ec);
        backups_made_.pop_back();
        forget();
        break;
      case Step::kCopyBackupOver:
        if (backups_made_.empty()) break;
        // Bytes copied over a file a connection is writing are SQLite's own way to a damaged file: a
        // user copies a backup over the file once the watcher was stopped or killed (its log stays).
        if (watcher_) {
          watcher_->kill();
          watcher_.reset();
        }
        reap_readers(true);
        file_changes();
        write_over(
            db(),
            read_all(backups_made_[static_cast<std::size_t>(pick(static_cast<int>(backups_made_.size())))]));
        forget();
        break;
      case Step::kKill:
        if (watcher_) {
          watcher_->kill();
          watcher_.reset();
        }
        break;
    }
  }

  void finish() {
    if (!watcher_) start(kSteps);
    if (!watcher_) return;
    if (!write_and_see({root_ / "last.txt"}, kSteps)) fail(kSteps, "the watcher records nothing at the end");
    watcher_->interrupt();
    const auto status = watcher_->wait_exit(30s);
    if (!status) {
      fail(kSteps, "the watcher did not stop when asked");
    } else if (status->code != 0) {
      fail(kSteps,
           fmt::format("the watcher stopped with status {}: {}", status->code, watcher_->stderr_text()));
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
      if (!looked.whole)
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

  const std::uint64_t seed_;
  std::mt19937_64 random_;
  Home home_;
  // Under a root the watcher adds to every file it makes: a file the user put in place still has it watched.
  const fs::path root_ = home_.protocols_dir() / "proj";
  const fs::path db_ = home_.database();
  const fs::path backups_ = home_.dir() / "backups";
  std::optional<DaemonProcess> watcher_;
  int starts_ = 0;
  std::vector<std::unique_ptr<DaemonProcess>> readers_;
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

}  // namespace
}  // namespace vorlane::watcher::e2e
