// What a schedule draws. Two daemons (two app instances) on one data home, each started, killed -9 and
// started again, or asked to shut down, at any step; traced sessions (some busy: a shell printing
// thousands of lines, so that trace batches are committed while everything else happens) and attributed
// writes, one or several in a row, and an action id sent again. Other SQLite programs on the same file
// (python3 with the system's SQLite library, as an index program or a user's shell is): a writer of a
// table of its own with checkpoints of every kind now and then; a reader; a checkpoint of a chosen kind;
// a reader that begins a read transaction and holds its snapshot for up to 4 s while the daemons and the
// others write and checkpoint (SQLite's checkpoint then stops at the snapshot and skips every page written
// again after it); an index program that reads every 0.2 s for up to 10 s, on a connection kept or opened
// anew for each read; a bulk writer whose commits take the log past SQLite's automatic checkpoint (1,000
// frames), which the program then runs itself. Kills: of a daemon or another program between steps, at a
// random time while the schedule goes on, or inside a checkpoint: a library preloaded into a daemon or
// into the program that checkpoints kills it (or stops it, and lets it go on some steps later) at its Nth
// write to the database file, and a database file in write-ahead-log mode is written only by
// checkpoints. On a quarter of the seeds the file is first filled to 20-40 MB by another program. The
// user's steps, on two thirds of the seeds: rm of the file with its side files, of the file alone, of the
// -wal alone, of the -shm alone; mv of the file aside; mv of a backup over the path; cp of a backup over
// the file, with every process stopped first or while the daemons still hold it. Run by
// scripts/database-schedules on a disk file system (the fixed seeds of the tests run wherever TMPDIR is).
//
// What it never draws, and why that is safe:
// - Another program (not one of ours) that opens the path while the side files there are another file's:
//   after a backup was put there until a daemon took it up, within the second a daemon takes to let a
//   moved or removed file go, and for 5 s after the user removed one side file. SQLite applies the log
//   and index at a path to whatever file is there (the table's "What it does not promise"); no rule of a
//   process that is not there can keep it from that.
// - A cp over the file while a program that is not ours holds it, and an rm of a side file while such a
//   program writes the file (readers may hold it): that program's connection goes on with a log or index
//   no one else can find, and writes its frames over others' or back into bytes the user put there.
//   That is SQLite's own loss, the same with no process of ours running.
// - A program stopped at a write while it holds the write lock (the stopped checkpoints are PASSIVE): a
//   hung program stalls every writer; that is no crash, and not this table's case.
// - Power loss: kill -9 keeps what was written to the kernel's cache. What SQLite's syncs guard against is
//   SQLite's own, and the tests cannot cut the kernel's cache.
// - Writes of the file outside SQLite other than a whole backup (a byte edited, a truncation), a full
//   disk, read errors, a folder made unwritable, the note file damaged: other tests draw those.
// - Other programs in rollback-journal mode or in exclusive locking mode, other page sizes, a network
//   file system, more than two daemons, the activity database (it follows the same table and code).
#include "database_schedule.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon_harness.h"
#include "trace_harness.h"

namespace vorlane::build_paths {
extern const char kKillAtWriteLib[];  // kills (or stops) a program at its Nth write of a file
}  // namespace vorlane::build_paths

namespace vorlane::pty::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kActionIdUsed = "attributed action id was already used by a different request";
constexpr std::string_view kHeldChanges = "held changes of a database file that is no longer at";
// A daemon's lines that set something aside or move a file; none may appear while the user has not
// touched the files (a crash, a clean stop and start, another program's checkpoint change nothing).
constexpr std::array<std::string_view, 4> kSetAsideLines = {
    "was written for another database file", "is not readable", "setting the side files there aside",
    "moved it aside"};
constexpr int kSessionsPerDaemon = 4;
constexpr int kBusyPerDaemon = 2;
// How soon a daemon that holds a file the user moved aside, or whose -wal the user removed, has written
// its log back into it and let it go: the daemons look about once a second; the rest is slack for a busy
// machine.
constexpr auto kLetGoWindow = std::chrono::seconds(5);
// A file this large, or larger, is read whole only by a check of every page: SQLite's own open reads its
// log and the pages it needs.
constexpr std::uintmax_t kLargeFile = 16u << 20;
// What an open or a read may wait beyond SQLite's own recovery of the same file and log.
constexpr auto kWaitSlack = std::chrono::milliseconds(1000);
// The database file's name: the shim counts the writes to paths that end so.
constexpr std::string_view kFileName = "terminal-trace.db";
constexpr std::array<std::string_view, 4> kModes = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};

// Other SQLite programs on the same file, as the index program or a user's sqlite3 shell: each opens the
// file that is there (never creating one), and, unless it is a checkpoint, only one the daemons have
// given their tables. Roles: "writer" (a table of its own, checkpoints now and then), "reader", "checkpoint"
// (one, of the mode given, then closes), "snapshot" (a read transaction held for the time given), "index"
// (a short read transaction every 0.2 s, on a connection kept or opened anew for each; it prints each wait
// of more than 0.3 s and each failed read), "bulk" (the pages given, in commits of 50-300 pages, with
// SQLite's automatic checkpoint at 1,000 frames, or with mode "noauto" without, as some programs run).
constexpr std::string_view kPlainProgram = R"py(
import os, random, sqlite3, sys, time
role, path, hold_ms, seed, mode, pages = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
rng = random.Random(seed)
modes = ["PASSIVE", "FULL", "RESTART", "TRUNCATE"]
uri = "file:" + path + "?mode=rw"
def say(*words):
    print(*words, flush=True)
def has_tables(con):
    return con.execute("SELECT count(*) FROM sqlite_master WHERE name = 'terminal_events'").fetchone()[0] > 0
try:
    end = time.monotonic() + hold_ms / 1000.0
    if role == "index":
        con, n, longest = None, 0, 0.0
        while True:
            began = time.monotonic()
            try:
                if con is None:
                    con = sqlite3.connect(uri, uri=True, timeout=30, isolation_level=None)
                con.execute("BEGIN")
                if has_tables(con):
                    con.execute("SELECT count(*) FROM terminal_actions").fetchone()
                    con.execute("SELECT max(rowid) FROM terminal_events").fetchone()
                con.execute("COMMIT")
                if mode == "reopen":
                    con.close()
                    con = None
            except sqlite3.Error as e:
                say("read error", type(e).__name__, e)
                try:
                    con.close()
                except Exception:
                    pass
                con = None
            took = time.monotonic() - began
            longest = max(longest, took)
            if took > 0.3:
                say("waited", int(took * 1000))
            n += 1
            if time.monotonic() >= end:
                break
            time.sleep(0.2)
        if con is not None:
            con.close()
        say("done", n, "reads, longest", int(longest * 1000))
        sys.exit(0)
    began = time.monotonic()
    con = sqlite3.connect(uri, uri=True, timeout=10, isolation_level=None)
    if not has_tables(con):
        role = "checkpoint"  # a file the daemon has only begun: the other program writes nothing into it
    if role == "snapshot":
        con.execute("BEGIN")
        con.execute("SELECT count(*) FROM terminal_events").fetchone()
        say("holding a snapshot, opened in", int((time.monotonic() - began) * 1000))
        time.sleep(max(0.0, end - time.monotonic()))
        con.execute("SELECT count(*) FROM terminal_actions").fetchone()
        con.execute("COMMIT")
        con.close()
        say("done")
        sys.exit(0)
    if role == "bulk":
        con.execute("CREATE TABLE IF NOT EXISTS other_program_rows (id INTEGER PRIMARY KEY, note TEXT)")
        if mode == "noauto":
            con.execute("PRAGMA wal_autocheckpoint=0")
        left = pages
        while left > 0:
            k = min(left, rng.randint(50, 300))
            con.execute("BEGIN IMMEDIATE")
            for _ in range(k):
                con.execute("INSERT INTO other_program_rows (note) VALUES (?)", (os.urandom(1500).hex(),))
            con.execute("COMMIT")
            left -= k
        con.close()
        say("done", pages, "pages")
        sys.exit(0)
    n = 0
    while True:
        if role == "writer":
            con.execute("CREATE TABLE IF NOT EXISTS other_program_rows (id INTEGER PRIMARY KEY, note TEXT)")
            con.execute("BEGIN IMMEDIATE")
            for _ in range(rng.randint(1, 20)):
                con.execute("INSERT INTO other_program_rows (note) VALUES (?)", ("x" * rng.randint(10, 3000),))
            con.execute("COMMIT")
        elif role == "reader":
            con.execute("SELECT count(*) FROM terminal_events").fetchone()
        if role == "checkpoint" or rng.random() < 0.3:
            m = mode if role == "checkpoint" and mode in modes else rng.choice(modes)
            say("checkpoint", m, con.execute("PRAGMA wal_checkpoint(%s)" % m).fetchone())
        n += 1
        if time.monotonic() >= end:
            break
        time.sleep(0.02)
    con.close()
    say("done", n)
except Exception as e:
    say("error", type(e).__name__, e)
)py";

std::string first_line_of(std::string_view text, std::size_t limit = 300) {
  std::string line(text.substr(0, text.find('\n')));
  if (line.size() > limit) line = line.substr(0, limit) + "...";
  return line;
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

// Whether process `pid` is stopped (by a signal), or gone.
bool stopped_or_gone(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'T' ||
         stat[close + 2] == 't' || stat[close + 2] == 'Z';
}

// A kill -9 at a chosen time from now, while the schedule goes on. Sent through a descriptor of the
// process taken now, so that it never reaches another process that took the same id.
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
  std::optional<Clock::time_point> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  const int fd_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> sent_;
  std::jthread thread_;
};

// The environment that preloads the shim into a program, to kill it at its `kill_at`th write to the
// database file (0: none) or stop it at its `stop_at`th (0: none).
std::map<std::string, std::string> shim_env(int kill_at, int stop_at) {
  std::map<std::string, std::string> env;
  if (kill_at <= 0 && stop_at <= 0) return env;
  env["LD_PRELOAD"] = build_paths::kKillAtWriteLib;
  env["VORLANE_KILL_WRITE_SUFFIX"] = std::string(kFileName);
  if (kill_at > 0) env["VORLANE_KILL_AT_WRITE"] = std::to_string(kill_at);
  if (stop_at > 0) env["VORLANE_STOP_AT_WRITE"] = std::to_string(stop_at);
  return env;
}

// One copy of the trace database that the user or a daemon left somewhere, as SQLite reads it.
struct FileSeen {
  fs::path file;
  std::string integrity;           // "ok" when whole
  std::set<std::string> actions;   // action_id, with their trace: "<action>|<trace>"
  std::set<std::string> reserved;  // reserved or stored action ids
};

std::vector<std::string> column(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  } else {
    rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  return rows;
}

// Looks at `file` (with its "-wal" beside, when there is one) through a copy in `scratch`, so that the
// look itself writes nothing where the daemons and the user left it.
FileSeen look_at(const fs::path& file, const fs::path& scratch) {
  FileSeen seen{file, {}, {}, {}};
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  const fs::path copy = scratch / "copy.db";
  fs::copy_file(file, copy, ec);
  if (ec) {
    seen.integrity = "could not be copied: " + ec.message();
    return seen;
  }
  if (fs::exists(file.string() + "-wal")) fs::copy_file(file.string() + "-wal", copy.string() + "-wal", ec);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    seen.integrity = std::string("could not be opened: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return seen;
  }
  const auto check = column(db, "PRAGMA integrity_check");
  for (const std::string& line : check) seen.integrity += (seen.integrity.empty() ? "" : "; ") + line;
  if (check.empty()) seen.integrity = "no answer";
  for (const std::string& row : column(db, "SELECT action_id || '|' || trace_id FROM terminal_actions"))
    if (!row.starts_with("error: ")) seen.actions.insert(row);
  for (const std::string& id : column(db, "SELECT action_id FROM action_id_reservations"))
    if (!id.starts_with("error: ")) seen.reserved.insert(id);
  for (const std::string& id : column(db, "SELECT action_id FROM terminal_actions"))
    if (!id.starts_with("error: ")) seen.reserved.insert(id);
  sqlite3_close(db);
  return seen;
}

// How long SQLite alone takes to open the file at `db` with its log and read it first (its recovery of
// the log), on copies of both in `scratch`.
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
    (void)column(h, "SELECT count(*) FROM sqlite_schema");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  sqlite3_close(h);
  fs::remove_all(scratch, ec);
  return took;
}

// A user step took a file's log from it (mv of the file aside, rm of the -wal): the daemons that held the
// file then write the log back into it through their own connections. Those killed before they could
// leave what they committed in the log the user took.
struct LogTaken {
  Clock::time_point at;
  std::set<int> holding;  // daemons holding the file then, and not killed within the window since
  Clock::time_point last_kill;
};

// Every state the file at the path has been in: a file the daemons made there, a backup put there. The
// user may move it aside (it is kept), remove it or write over it (what it held is gone by the user's
// hand).
struct Generation {
  std::string where = "at the path";
  bool gone = false;
  bool moved_aside = false;
  std::vector<LogTaken> taken;
  // Action ids taken in it: an attributed write naming one of them again must be refused while it is
  // the file at the path.
  std::set<std::string> ids;
  // Ids of the backup it began as. A backup copied over a file a daemon still held may be read mixed
  // with the daemon's log (the user's doing): those are not owed.
  std::set<std::string> inherited;
  bool doubtful = false;
  bool holds(const std::string& id) const {
    return ids.contains(id) || (!doubtful && inherited.contains(id));
  }
};

struct Backup {
  fs::path file;
  int step = 0;
  std::set<std::string> ids;
};

struct Slot {
  std::string app;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<SocketClient> ctl;
  std::string earlier_output;  // of the runs killed before
  std::size_t scanned = 0;     // of earlier_output + the current run's output
  int runs = 0;
  int stacks_shown = 0;  // the run whose stacks were shown
  bool armed = false;    // the shim kills it at a write to the file
  std::unique_ptr<LateKill> late;
  Clock::time_point seen_alive;
  bool opened = false;  // it started a trace since it started
  std::string all_output() { return earlier_output + (daemon ? daemon->process().output() : std::string()); }
};

struct Session {
  int slot = 0;
  std::string id;
  Created created;
  int gen = 0;  // the file at the path when its trace started
  bool busy = false;
  bool required = false;
};

// An attributed write answered "applied".
struct Ack {
  std::string action_id;
  std::string trace_id;  // empty when the session's trace was no longer recording
  std::string by;        // "<app>/<session>"
  int step = 0;
  int row_gen = -1;  // where its action row was committed
  int reservation_gen = -1;
  Clock::time_point at;
};

struct Reply {
  std::string text;
  std::string outcome;
  std::string message;
  std::string trace_id;
  std::string applied_bytes;
  // The input reached the shell: applied, or written while its trace could not record it.
  bool reached_shell() const {
    return outcome == "applied" || (outcome == "effect_may_have_occurred" && applied_bytes != "0");
  }
};

// Another SQLite program the schedule started.
struct Plain {
  std::string role;
  std::unique_ptr<ProgramRun> run;
  int step = 0;
  int pages = 0;            // a bulk writer's
  bool armed = false;       // the shim kills it at a write
  bool stop_armed = false;  // the shim stops it at a write, until continued
  bool killed = false;      // by the schedule
  bool strict = false;      // started while the user had not touched the files
  std::unique_ptr<LateKill> late;
};

// The first open of the file by a daemon after its start: how long it took, and what SQLite alone took.
struct FirstOpen {
  int step = 0;
  std::string app;
  std::chrono::milliseconds took{0};
  std::chrono::milliseconds recovery{0};
};

class Schedule {
 public:
  Schedule(std::uint64_t seed, const ScheduleLimits& limits)
      : seed_(seed),
        limits_(limits),
        rng_(seed),
        folder_(data_.path() / "Vorlane" / "protocols" / "oxel" / "database"),
        db_(folder_ / std::string(kFileName)) {
    slots_[0].app = "a";
    slots_[1].app = "b";
    gens_.emplace_back();
    std::ofstream(scratch_.path() / "plain.py") << kPlainProgram;
  }

  ScheduleResult run();
  ScheduleResult run(const std::vector<ScriptedStep>& script);

 private:
  using Kind = StepKind;

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // A step's choice: as the script gives it, or drawn below `n`.
  int given_or(int given, std::uint64_t n) { return given >= 0 ? given : int(below(n)); }
  template <typename... Args>
  void say(fmt::format_string<Args...> f, Args&&... args) {
    fmt::print("[seed {} step {}] {}\n", seed_, step_, fmt::format(f, std::forward<Args>(args)...));
    std::fflush(stdout);
  }
  template <typename... Args>
  void fail(fmt::format_string<Args...> f, Args&&... args) {
    const std::string text = fmt::format("step {}: {}", step_, fmt::format(f, std::forward<Args>(args)...));
    fmt::print("[seed {} step {}] FAILED: {}\n", seed_, step_, text);
    std::fflush(stdout);
    result_.failures.push_back(text);
    show_stacks();
  }
  // Where each running daemon's threads are, once per run of it: a daemon that stopped answering is
  // explained in the output rather than only by a bound that passed.
  void show_stacks(int also = -1) {
    for (int s = 0; s < 2; ++s) {
      Slot& slot = slots_[s];
      if (!slot.daemon || (slot.stacks_shown == slot.runs && s != also)) continue;
      slot.stacks_shown = slot.runs;
      fmt::print("[seed {} step {}] daemon {}:{}\n", seed_, step_, slot.app,
                 thread_stacks(slot.daemon->process().pid()));
    }
    std::fflush(stdout);
  }

  bool alive(int s) const { return slots_[s].daemon != nullptr; }
  bool strict() const { return user_steps_ == 0; }
  bool large() const { return large_bytes_ >= kLargeFile; }
  std::vector<int> sessions_of(int s) const {
    std::vector<int> out;
    for (std::size_t i = 0; i < sessions_.size(); ++i)
      if (sessions_[i].slot == s) out.push_back(int(i));
    return out;
  }
  std::set<int> holders_of(int gen) const {
    std::set<int> out;
    for (const Session& x : sessions_)
      if (x.gen == gen) out.insert(x.slot);
    return out;
  }
  int new_generation(const std::set<std::string>& inherited = {}) {
    gens_.emplace_back().inherited = inherited;
    path_gen_ = int(gens_.size()) - 1;
    return path_gen_;
  }
  void refused_for(Clock::time_point since) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    result_.longest_refusal = std::max(result_.longest_refusal, took);
  }
  // The user took the file's log from it (mv aside, rm of the -wal) and no daemon that held it lived on
  // to write it back.
  static bool log_lost(const Generation& g) {
    return std::any_of(g.taken.begin(), g.taken.end(), [](const LogTaken& t) { return t.holding.empty(); });
  }
  bool others_may_open() const { return !unsettled_ && Clock::now() >= quiet_until_; }

  void start(int s, int kill_at = 0);
  void kill(int s);
  void stop(int s);
  bool hung(int s, std::string_view what, std::string_view reply);
  void lost(int s, bool killed, Clock::time_point when);
  void check_daemons();
  void check_log_lines();
  void check_moved_aside();
  std::optional<int> create_session(int s, bool busy, bool required);
  Reply write(const Session& session, const std::string& action, const std::string& input);
  void remember_ack(const Session& session, const std::string& action, const std::string& trace_id);
  std::optional<std::string> write_step(int index, const std::string& input);
  void replay_step();
  void remove_session(int index);
  Plain* plain(std::string_view role, int hold_ms, std::string_view mode = "-", int pages = 0,
               int kill_at = 0, int stop_at = 0);
  void reap_plain(bool all, std::string_view only_role = {});
  void reap(Plain& p, const quorin_pty::PtyExitStatus& status);
  void end_index_readers();
  void continue_stopped();
  void backup_step();
  void user_step(Kind kind);
  void keep_removed_bytes();
  void fill_large(int mb);
  void play(const ScriptedStep& step);
  Kind choose();
  void finish();
  void check_files();
  void check_waits();

  // The bytes each live daemon has read, before a step; checked after it.
  struct Reads {
    std::array<std::optional<std::pair<int, std::uint64_t>>, 2> daemon;
    std::uintmax_t log = 0;
  };
  Reads reads_now();
  void check_reads(const Reads& before);

  const std::uint64_t seed_;
  const ScheduleLimits limits_;
  std::mt19937_64 rng_;
  TempDir data_;
  TempDir scratch_;
  const fs::path folder_;
  const fs::path db_;
  std::array<Slot, 2> slots_;
  std::vector<Session> sessions_;
  std::vector<Generation> gens_;
  int path_gen_ = 0;
  // A file was put at the path while a log of another file may lie beside it: no other program opens the
  // path (SQLite would apply that log to it, whatever the daemons do) until a daemon has taken it up.
  bool unsettled_ = false;
  // After the user removed one side file, other programs keep off the path until then.
  Clock::time_point quiet_until_{};
  bool user_steps_allowed_ = true;
  int user_steps_ = 0;       // file operations by the user so far
  int held_overwrites_ = 0;  // backups copied over a file daemons held
  int grants_ = 0;           // user steps that left side files at the path without their database
  int held_changes_reported_ = 0;
  std::uintmax_t large_bytes_ = 0;  // the file's size once filled by another program
  std::uint64_t bulk_pages_in_step_ = 0;
  std::chrono::milliseconds recovery_{0};  // SQLite's own, at the last start that had a log to recover
  std::vector<FirstOpen> first_opens_;
  std::vector<std::chrono::milliseconds> later_opens_;
  std::set<std::string> corrupt_seen_;
  std::vector<Backup> backups_;
  std::vector<std::pair<fs::path, int>> asides_;  // a file the user moved aside, and its generation
  // Files the daemons moved aside as unreadable, that the user's step may have left so.
  std::set<std::string> corrupt_allowed_;
  // The bytes of each log and file the user removed or replaced: a log left at the path by a file moved
  // aside is taken up by a later file of its lineage (a backup of the same one), which the user may
  // remove or replace in turn.
  std::vector<std::string> removed_bytes_;
  std::vector<Ack> acks_;
  std::vector<Plain> plain_;
  int step_ = 0;
  int session_counter_ = 0;
  int action_counter_ = 0;
  ScheduleResult result_;
};

void Schedule::start(int s, int kill_at) {
  Slot& slot = slots_[s];
  if (!limits_.preload_into_daemons) kill_at = 0;
  std::map<std::string, std::string> env = shim_env(kill_at, 0);
  env["XDG_DATA_HOME"] = data_.path().string();
  env["VORLANE_APP_ID"] = slot.app;
  // SQLite's own recovery of what the daemon will meet, when no one else holds the file.
  const bool first_holder = !alive(1 - s) && plain_.empty();
  if (large() && first_holder && size_of(db_.string() + "-wal") > 0)
    recovery_ = sqlite_recovery(db_, scratch_.path() / "recovery");
  const auto began = Clock::now();
  slot.daemon = std::make_unique<Daemon>(env);
  slot.armed = kill_at > 0;
  slot.opened = false;
  slot.seen_alive = Clock::now();
  ++slot.runs;
  slot.ctl = SocketClient::connect(slot.daemon->control_socket(), kPatience);
  say("daemon {} started (run {}, pid {}{}) in {} ms", slot.app, slot.runs, slot.daemon->process().pid(),
      kill_at > 0 ? fmt::format(", killed at its write {} to the file", kill_at) : std::string(),
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
  if (!slot.ctl) {
    check_daemons();
    if (alive(s)) fail("daemon {} did not listen: {}", slot.app, slot.daemon->process().output());
  }
}

// Bookkeeping of a daemon that is gone: `killed` at `when` (by the schedule, at a random time, or by the
// shim), else stopped cleanly or ended by itself.
void Schedule::lost(int s, bool killed, Clock::time_point when) {
  Slot& slot = slots_[s];
  if (killed) {
    for (std::size_t gen = 0; gen < gens_.size(); ++gen) {
      const bool held = std::any_of(sessions_.begin(), sessions_.end(),
                                    [&](const Session& x) { return x.slot == s && x.gen == int(gen); });
      for (LogTaken& t : gens_[gen].taken) {
        if (!held || when >= t.at + kLetGoWindow || !t.holding.contains(s)) continue;
        t.holding.erase(s);
        t.last_kill = std::max(t.last_kill, when);
      }
    }
  }
  slot.ctl.reset();
  if (slot.daemon) slot.earlier_output += slot.daemon->process().output();
  slot.daemon.reset();
  slot.late.reset();
  slot.armed = false;
  std::erase_if(sessions_, [&](const Session& x) { return x.slot == s; });
}

void Schedule::kill(int s) {
  Slot& slot = slots_[s];
  say("kill -9 daemon {} (pid {})", slot.app, slot.daemon->process().pid());
  slot.daemon->process().kill();
  lost(s, true, Clock::now());
}

// A daemon that gave no answer to a request within its bound while it runs hangs: a failure, shown with
// its threads, and it is killed so that the schedule goes on.
bool Schedule::hung(int s, std::string_view what, std::string_view reply) {
  // One that ended (killed at a drawn time or at a write) closed the connection: no hang.
  if (reply != "<no reply>" || !alive(s) || slots_[s].daemon->process().wait_exit(3000ms)) return false;
  const std::string text = fmt::format("step {}: daemon {} gave no answer to {}", step_, slots_[s].app, what);
  fmt::print("[seed {} step {}] FAILED: {}\n", seed_, step_, text);
  result_.failures.push_back(text);
  show_stacks(s);
  kill(s);
  return true;
}

// A clean stop: the daemon is asked to shut down, and ends.
void Schedule::stop(int s) {
  Slot& slot = slots_[s];
  say("daemon {} is asked to shut down (pid {})", slot.app, slot.daemon->process().pid());
  (void)slot.ctl->request(R"({"type":"shutdown"})", 30000ms);
  const auto status = slot.daemon->process().wait_exit(60000ms);
  const auto late = slot.late ? slot.late->sent() : std::nullopt;
  if (!status) {
    show_stacks(s);
    fail("daemon {} did not shut down", slot.app);
    slot.daemon->process().kill();
  } else if (status->signal == "SIGKILL" && (slot.armed || late)) {
    say("daemon {} was killed ({}) as it shut down", slot.app,
        late ? "at the time drawn" : "by the shim at a write");
    lost(s, true, late ? *late : Clock::now());
    return;
  } else if (status->signal || status->code != 0) {
    const std::string out = slot.daemon->process().output();
    fail("daemon {} shut down with status {}{}; its output ends: {}", slot.app, status->code,
         status->signal ? " (" + *status->signal + ")" : std::string(),
         out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
  }
  lost(s, false, Clock::now());
}

// A daemon that ended without being killed by the schedule, the timer or the shim crashed.
void Schedule::check_daemons() {
  for (int s = 0; s < 2; ++s) {
    Slot& slot = slots_[s];
    if (!slot.daemon) continue;
    const auto status = slot.daemon->process().wait_exit(0ms);
    if (!status) {
      slot.seen_alive = Clock::now();
      continue;
    }
    const auto late = slot.late ? slot.late->sent() : std::nullopt;
    if (status->signal == "SIGKILL" && (slot.armed || late)) {
      say("daemon {} was killed ({})", slot.app,
          late ? "at the time drawn" : "by the shim, at a write to the file");
      // The shim's kill came after the daemon was last seen alive: that time errs towards a kill within
      // a window.
      lost(s, true, late ? *late : slot.seen_alive);
      continue;
    }
    const std::string out = slot.daemon->process().output();
    fail("daemon {} ended by itself (status {}{}); its output ends: {}", slot.app, status->code,
         status->signal ? ", " + *status->signal : std::string(),
         out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
    lost(s, false, Clock::now());
  }
}

// Shows the daemons' new ERROR lines. A log set aside as "held changes of a database file that is no
// longer at" the path must follow a user step that left such a log there; while the user has touched no
// file, nothing is set aside or moved at all.
void Schedule::check_log_lines() {
  int held = 0;
  for (Slot& slot : slots_) {
    const std::string out = slot.all_output();
    std::istringstream lines(out.substr(std::min(slot.scanned, out.size())));
    int shown = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("ERROR") && line.find(" ERROR ") == std::string::npos) continue;
      if (++shown <= 10) say("daemon {} logged: {}", slot.app, first_line_of(line, 400));
      if (strict() && std::any_of(kSetAsideLines.begin(), kSetAsideLines.end(),
                                  [&](std::string_view t) { return line.find(t) != std::string::npos; }))
        fail("daemon {} set something aside or moved it while the user had touched no file: {}", slot.app,
             first_line_of(line, 400));
    }
    if (shown > 10) say("daemon {} logged {} more ERROR lines", slot.app, shown - 10);
    slot.scanned = out.size();
    std::istringstream all(out);
    for (std::string line; std::getline(all, line);) {
      if (line.find(kHeldChanges) == std::string::npos) continue;
      if (++held > grants_ && held > held_changes_reported_) {
        fail(
            "daemon {} set a log aside as another file's, but the user left no log of a file gone from the "
            "path ({} such user steps so far): {}",
            slot.app, grants_, first_line_of(line, 400));
        held_changes_reported_ = held;
      }
    }
  }
}

// A file moved aside as unreadable is a new state of the path: the daemons made a new file there. Only a
// backup copied over a file a daemon held may have been read so (its bytes mixed with the daemon's log),
// or a file whose log the user took with no daemon left to write it back.
void Schedule::check_moved_aside() {
  std::error_code ec;
  const std::string name = db_.filename().string();
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string n = entry.path().filename().string();
    if (!n.starts_with(name + ".corrupt-") || n.ends_with("-wal") || n.ends_with("-shm") ||
        n.ends_with("-journal") || !corrupt_seen_.insert(n).second)
      continue;
    if (held_overwrites_ == 0 && !log_lost(gens_[path_gen_])) continue;  // a failure at the end
    corrupt_allowed_.insert(n);
    Generation& old = gens_[path_gen_];
    old.where = "moved aside as unreadable to " + n;
    old.gone = true;
    new_generation();
    say("the daemons moved the file at the path aside as {} (file {})", n, path_gen_);
  }
}

// Creates a traced session of daemon `s`; a trace that cannot start is tried again with a new session
// until it starts or the refusals last longer than the bound.
std::optional<int> Schedule::create_session(int s, bool busy, bool required) {
  Slot& slot = slots_[s];
  const auto since = Clock::now();
  for (int attempt = 0;; ++attempt) {
    if (!alive(s) || !slot.ctl) return std::nullopt;
    const std::string id = fmt::format("{}{}", slot.app, ++session_counter_);
    const auto began = Clock::now();
    Created created = create_traced(*slot.ctl, id, required ? "required" : "best_effort");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    if (hung(s, "a traced session's creation", created.reply)) return std::nullopt;
    if (trace_active(created)) {
      if (attempt > 0) {
        refused_for(since);
        say("{}: traces refused {} times over {} ms before", slot.app, attempt,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
      }
      // A first open that waited for another program's lock (a write, a checkpoint that waits for a
      // reader) is SQLite's own wait: only one with no other program running is measured.
      if (!slot.opened && large() && plain_.empty()) {
        first_opens_.push_back(FirstOpen{step_, slot.app, took, recovery_});
        say("{}: the first trace since its start began in {} ms (SQLite's recovery: {} ms)", slot.app,
            took.count(), recovery_.count());
      } else if (attempt == 0) {
        later_opens_.push_back(took);
      }
      slot.opened = true;
      unsettled_ = false;
      const bool lease =
          json_member(
              slot.ctl->request(fmt::format(R"({{"type":"acquire-writer","sessionId":"{}","ownerId":"w",)"
                                            R"("expectedEpoch":0,"leaseMs":60000}})",
                                            id)),
              "success") == "true";
      if (!lease) fail("no writer lease for {}/{}", slot.app, id);
      sessions_.push_back(Session{s, id, std::move(created), path_gen_, busy, required});
      say("{}/{}: trace started ({}{}) in file {} ", slot.app, id, required ? "required" : "best effort",
          busy ? ", busy" : "", path_gen_);
      return int(sessions_.size()) - 1;
    }
    if (attempt < 2 || attempt % 10 == 0)
      say("{}/{}: trace refused (attempt {}): {}", slot.app, id, attempt + 1, first_line_of(created.reply));
    (void)slot.ctl->request(fmt::format(R"({{"type":"remove-session","sessionId":"{}"}})", id));
    if (Clock::now() - since > limits_.refusal_bound) {
      fail("daemon {} refused to start a trace for more than {} ms; last: {}", slot.app,
           limits_.refusal_bound.count(),
           json_member(created.reply, "failureCode").value_or(first_line_of(created.reply)));
      return std::nullopt;
    }
    check_daemons();
    std::this_thread::sleep_for(300ms);
  }
}

Reply Schedule::write(const Session& session, const std::string& action, const std::string& input) {
  Reply r;
  r.text = slots_[session.slot].ctl->request(
      attributed_write_json(session.id, session.created.boot, session.created.generation, action, input),
      60000ms);
  r.outcome = json_member(r.text, "outcome").value_or("");
  r.message = json_member(r.text, "message").value_or("");
  r.trace_id = json_member(r.text, "traceId").value_or("");
  r.applied_bytes = json_member(r.text, "appliedByteCount").value_or("0");
  (void)hung(session.slot, "an attributed write", r.text);
  return r;
}

void Schedule::remember_ack(const Session& session, const std::string& action, const std::string& trace_id) {
  gens_[path_gen_].ids.insert(action);  // its id was reserved in the file at the path
  if (!trace_id.empty()) gens_[session.gen].ids.insert(action);  // its action row is in the trace's file
  acks_.push_back(Ack{action, trace_id, slots_[session.slot].app + "/" + session.id, step_,
                      trace_id.empty() ? -1 : session.gen, path_gen_, Clock::now()});
  ++result_.acknowledged;
}

// An attributed write with a new action id to session `index`; refusals for a database reason are tried
// again (with a new id) until one is applied or they last longer than the bound. The id applied, if any.
std::optional<std::string> Schedule::write_step(int index, const std::string& input) {
  const auto since = Clock::now();
  std::string last_message;
  int refusals = 0;
  for (;;) {
    const Session session = sessions_[index];
    const std::string& app = slots_[session.slot].app;
    const std::string action = fmt::format("action://s{}-{}", seed_, ++action_counter_);
    const Reply r = write(session, action, input);
    if (r.outcome == "applied") {
      if (refusals > 0) {
        refused_for(since);
        say("{}/{}: refused {} times over {} ms before", app, session.id, refusals,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
      }
      unsettled_ = false;
      remember_ack(session, action, r.trace_id);
      say("{}/{}: {} applied{}", app, session.id, action, r.trace_id.empty() ? " (not traced)" : "");
      return action;
    }
    ++refusals;
    if (r.message != last_message)
      say("{}/{}: {} not applied: {}", app, session.id, action, first_line_of(r.text));
    last_message = r.message;
    if (r.message == kActionIdUsed) {
      fail("{}/{}: the new action id {} was refused as used", app, session.id, action);
      return std::nullopt;
    }
    if (r.reached_shell()) {
      // Written, and its id kept reserved, while the trace could not record it (its file was let go).
      remember_ack(session, action, "");
      return action;
    }
    // The daemon was killed (by the timer or the shim) while it answered.
    check_daemons();
    if (!alive(session.slot)) return std::nullopt;
    // The session takes no more writes: it is gone, its lease ran out, or its required trace cannot go
    // on (its file is no longer the one at the path). A refusal because the file at the path could not
    // be opened is bounded for every session.
    const bool checking = r.message.find("could not be checked") != std::string::npos;
    if (r.message == "PTY session not found" || r.message.find("writer authority") != std::string::npos ||
        (session.required && !checking)) {
      say("{}/{}: takes no more writes", app, session.id);
      sessions_.erase(sessions_.begin() + index);
      return std::nullopt;
    }
    if (Clock::now() - since > limits_.refusal_bound) {
      fail("daemon {} refused attributed writes to {} ({} times) for more than {} ms; last: {}", app,
           session.id, refusals, limits_.refusal_bound.count(), r.message);
      return std::nullopt;
    }
    std::this_thread::sleep_for(300ms);
  }
}

// An action id applied before is sent again, to another session: refused while a file holding it is at
// the path.
void Schedule::replay_step() {
  const Ack first = acks_[below(acks_.size())];
  std::set<std::string> used_by;  // the sessions that hold the id's receipt
  for (const Ack& ack : acks_)
    if (ack.action_id == first.action_id) used_by.insert(ack.by);
  std::vector<int> others;
  for (std::size_t i = 0; i < sessions_.size(); ++i)
    if (!used_by.contains(slots_[sessions_[i].slot].app + "/" + sessions_[i].id)) others.push_back(int(i));
  if (others.empty()) {
    say("no other session to send {} to", first.action_id);
    return;
  }
  const Session session = sessions_[others[below(others.size())]];
  const std::string& app = slots_[session.slot].app;
  const bool taken = gens_[path_gen_].holds(first.action_id);
  const auto since = Clock::now();
  for (;;) {
    const Reply r = write(session, first.action_id, "echo again-$((3*3))\r");
    if (r.reached_shell()) {
      unsettled_ = false;
      if (taken) {
        fail(
            "action id {} reached a shell twice: at step {} by {}, now by {}/{} ({}), while the file holding "
            "it (file {}) is at the path",
            first.action_id, first.step, first.by, app, session.id, r.outcome, path_gen_);
      } else {
        say("{}/{}: {} applied again (its earlier file is no longer at the path)", app, session.id,
            first.action_id);
      }
      remember_ack(session, first.action_id, r.outcome == "applied" ? r.trace_id : "");
      return;
    }
    if (r.message == kActionIdUsed) {
      unsettled_ = false;
      say("{}/{}: {} refused as used{}", app, session.id, first.action_id,
          taken ? "" : " (by a file restored)");
      return;
    }
    say("{}/{}: {} sent again, not applied: {}", app, session.id, first.action_id, first_line_of(r.text));
    if (r.message.find("could not be checked") == std::string::npos) return;  // the session takes no writes
    if (Clock::now() - since > limits_.refusal_bound) {
      fail("daemon {} could not check action ids for more than {} ms; last: {}", app,
           limits_.refusal_bound.count(), r.message);
      return;
    }
    std::this_thread::sleep_for(300ms);
  }
}

void Schedule::remove_session(int index) {
  const Session session = sessions_[index];
  sessions_.erase(sessions_.begin() + index);
  const std::string r = slots_[session.slot].ctl->request(
      fmt::format(R"({{"type":"remove-session","sessionId":"{}"}})", session.id), 60000ms);
  say("{}/{}: removed: {}", slots_[session.slot].app, session.id, first_line_of(r));
  (void)hung(session.slot, "a session's removal", r);
}

// Starts another SQLite program; nullptr when other programs keep off the path now.
Plain* Schedule::plain(std::string_view role, int hold_ms, std::string_view mode, int pages, int kill_at,
                       int stop_at) {
  if (!others_may_open()) {
    say("plain {}: skipped, the side files at the path may be another file's", role);
    return nullptr;
  }
  const std::uint64_t program_seed = rng_();
  std::string shim;
  if (kill_at > 0) shim += fmt::format(", killed at its write {} to the file", kill_at);
  if (stop_at > 0) shim += fmt::format(", stopped at its write {} to the file", stop_at);
  say("plain {} opens the file for {} ms{}{}", role, hold_ms,
      mode == "-" ? std::string() : " " + std::string(mode), shim);
  Plain& p = plain_.emplace_back();
  p.role = std::string(role);
  p.step = step_;
  p.pages = pages;
  p.armed = kill_at > 0;
  p.stop_armed = stop_at > 0;
  p.strict = strict();
  p.run = std::make_unique<ProgramRun>(
      "/usr/bin/python3",
      std::vector<std::string>{(scratch_.path() / "plain.py").string(), std::string(role), db_.string(),
                               std::to_string(hold_ms), std::to_string(program_seed % 1000000),
                               std::string(mode), std::to_string(pages)},
      shim_env(kill_at, stop_at), scratch_.path());
  if (role == "bulk") bulk_pages_in_step_ += std::uint64_t(pages);
  return &p;
}

// What another program that ended said; a failed read while the user had touched no file, or a read that
// waited past SQLite's own recovery on the large file, is a failure.
void Schedule::reap(Plain& p, const quorin_pty::PtyExitStatus& status) {
  const std::string out = p.run->output();
  const bool killed = status.signal == "SIGKILL";
  if (killed) {
    const bool ours = p.killed || p.armed || (p.late && p.late->sent());
    say("plain {} of step {} was killed{}", p.role, p.step, ours ? "" : " by no one of the schedule");
    if (!ours) fail("plain {} of step {} was killed by no one of the schedule", p.role, p.step);
  }
  std::istringstream lines(out);
  std::string said;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    said += (said.empty() ? "" : " | ") + line;
    const bool error = line.starts_with("error ") || line.starts_with("read error ");
    if (error && p.strict && strict() && line.find("unable to open") == std::string::npos)
      fail("plain {} of step {} failed while the user had touched no file: {}", p.role, p.step,
           first_line_of(line, 300));
    if (line.starts_with("waited ")) {
      const auto waited = std::chrono::milliseconds(std::strtoll(line.c_str() + 7, nullptr, 10));
      if (large() && p.strict && strict() && waited > recovery_ + kWaitSlack)
        fail(
            "plain {} of step {} waited {} ms for a read of the large file; SQLite's own recovery took {} ms",
            p.role, p.step, waited.count(), recovery_.count());
    }
  }
  say("plain {} of step {} said: {}", p.role, p.step, first_line_of(said, 600));
}

// The other programs that ended (`all`: waits for every one, or every one of `only_role`), with what they
// said.
void Schedule::reap_plain(bool all, std::string_view only_role) {
  if (all && only_role.empty()) continue_stopped();
  for (auto it = plain_.begin(); it != plain_.end();) {
    const bool wait = all && (only_role.empty() || it->role == only_role);
    if (wait && it->stop_armed && stopped_or_gone(int(it->run->pid()))) {
      ::kill(pid_t(it->run->pid()), SIGCONT);
      it->stop_armed = false;
    }
    auto status = it->run->wait_exit(wait ? 60000ms : 0ms);
    if (!status && wait) {
      fail("plain {} of step {} did not end", it->role, it->step);
      it->killed = true;
      it->run->kill();
      status = it->run->wait_exit(10000ms);
    }
    if (!status) {
      ++it;
      continue;
    }
    reap(*it, *status);
    it = plain_.erase(it);
  }
}

// The index programs open the path anew for their reads: they end before the user moves or replaces the
// file (they would read another file's log with the next one).
void Schedule::end_index_readers() {
  for (Plain& p : plain_) {
    if (p.role != "index" || p.run->wait_exit(0ms)) continue;
    say("the index program of step {} is killed before the user's step", p.step);
    p.killed = true;
    p.run->kill();
  }
  reap_plain(false);
}

void Schedule::continue_stopped() {
  for (Plain& p : plain_) {
    if (!p.stop_armed) continue;
    const int pid = int(p.run->pid());
    if (!eventually([&] { return stopped_or_gone(pid); }, 10000ms))
      say("plain {} of step {} has not reached its write to stop at", p.role, p.step);
    say("plain {} of step {} goes on", p.role, p.step);
    ::kill(pid_t(pid), SIGCONT);
    p.stop_armed = false;
  }
}

void Schedule::backup_step() {
  const fs::path backup = scratch_.path() / fmt::format("backup-{}.db", step_);
  const bool quiet = !alive(0) && !alive(1) && plain_.empty();
  const fs::path wal = db_.string() + "-wal";
  if (!fs::exists(db_)) {
    say("backup: no file at the path");
    return;
  }
  if (quiet && (!fs::exists(wal) || fs::file_size(wal) == 0)) {
    // Nothing runs and the log is empty: the file alone is the database.
    fs::copy_file(db_, backup);
    const FileSeen seen = look_at(backup, scratch_.path() / "look");
    if (seen.integrity != "ok") {
      fail("the quiet file at the path is not whole: {}", seen.integrity);
      return;
    }
    backups_.push_back(Backup{backup, step_, seen.reserved});
    say("backup {}: byte copy of the quiet file ({} action ids)", backups_.size() - 1, seen.reserved.size());
    return;
  }
  if (!others_may_open()) {
    say("backup: skipped, the side files at the path may be another file's");
    return;
  }
  sqlite3* h = nullptr;
  std::string error;
  if (sqlite3_open_v2(db_.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 10000);
    char* message = nullptr;
    if (sqlite3_exec(h, fmt::format("VACUUM INTO '{}'", backup.string()).c_str(), nullptr, nullptr,
                     &message) != SQLITE_OK)
      error = message ? message : "failed";
    sqlite3_free(message);
  } else {
    error = sqlite3_errmsg(h);
  }
  sqlite3_close(h);
  if (!error.empty()) {
    say("backup: VACUUM INTO failed: {}", error);
    return;
  }
  const FileSeen seen = look_at(backup, scratch_.path() / "look");
  if (seen.integrity != "ok") {
    fail("a backup of the file at the path is not whole: {}", seen.integrity);
    return;
  }
  // Every id taken in the file at the path is in what SQLite reads there.
  const Generation& g = gens_[path_gen_];
  std::vector<std::string> missing;
  for (const std::string& id : g.ids)
    if (!seen.reserved.contains(id)) missing.push_back(id);
  if (!g.doubtful)
    for (const std::string& id : g.inherited)
      if (!seen.reserved.contains(id)) missing.push_back(id);
  if (!missing.empty())
    fail("the file at the path (file {}) lacks {} action ids taken in it, first {}", path_gen_,
         missing.size(), missing.front());
  std::set<std::string> ids = g.ids;
  if (!g.doubtful) ids.insert(g.inherited.begin(), g.inherited.end());
  backups_.push_back(Backup{backup, step_, ids});
  say("backup {}: VACUUM INTO of file {} ({} action ids)", backups_.size() - 1, path_gen_, ids.size());
}

// Before the user removes or replaces the file at the path: its bytes, and its log's, which hold what the
// file has not had written back yet (its daemon writes the log back into the file it holds once the
// path no longer names it, and empties the log at the path with it).
void Schedule::keep_removed_bytes() {
  for (const char* suffix : {"", "-wal"})
    if (fs::exists(db_.string() + suffix)) removed_bytes_.push_back(file_bytes(db_.string() + suffix));
}

// Writes `bytes` over the file at the path, in place (the same inode), as cp does.
bool write_in_place(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool whole = fd >= 0;
  for (std::size_t at = 0; whole && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    whole = n > 0;
    at += whole ? std::size_t(n) : 0;
  }
  if (fd >= 0) ::close(fd);
  return whole;
}

void Schedule::user_step(Kind kind) {
  std::error_code ec;
  const int old_gen = path_gen_;
  const fs::path wal = db_.string() + "-wal";
  const fs::path shm = db_.string() + "-shm";
  end_index_readers();
  switch (kind) {
    case Kind::kRemoveAll:
      keep_removed_bytes();
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_.string() + suffix, ec);
      gens_[old_gen].where = "removed with its side files";
      gens_[old_gen].gone = true;
      new_generation();
      say("user: rm the database and its side files (file {})", old_gen);
      break;
    case Kind::kRemoveDb:
      keep_removed_bytes();
      fs::remove(db_, ec);
      gens_[old_gen].where = "removed (its side files left)";
      gens_[old_gen].gone = true;
      ++grants_;
      new_generation();
      say("user: rm the database only (file {})", old_gen);
      break;
    case Kind::kRemoveWal:
    case Kind::kRemoveShm: {
      const fs::path& side = kind == Kind::kRemoveWal ? wal : shm;
      if (!fs::exists(side)) {
        say("user: rm {}: there is none", side.filename().string());
        return;
      }
      // The other programs that write end first; readers may go on holding the file.
      reap_plain(true, "writer");
      reap_plain(true, "bulk");
      reap_plain(true, "checkpoint");
      if (kind == Kind::kRemoveWal) {
        removed_bytes_.push_back(file_bytes(wal));
        gens_[old_gen].taken.push_back(LogTaken{Clock::now(), holders_of(old_gen), {}});
      }
      fs::remove(side, ec);
      quiet_until_ = Clock::now() + kLetGoWindow;
      say("user: rm {} alone (file {}, held by {} daemons)", side.filename().string(), old_gen,
          holders_of(old_gen).size());
      break;
    }
    case Kind::kMoveAside: {
      const fs::path aside = db_.string() + fmt::format(".aside-{}", step_);
      if (!fs::exists(db_)) {
        say("user: mv aside: no file at the path");
        return;
      }
      fs::rename(db_, aside, ec);
      if (ec) {
        say("user: mv aside failed: {}", ec.message());
        return;
      }
      asides_.emplace_back(aside, old_gen);
      Generation& old = gens_[old_gen];
      old.where = "moved aside to " + aside.filename().string();
      old.moved_aside = true;
      old.taken.push_back(LogTaken{Clock::now(), holders_of(old_gen), {}});
      ++grants_;
      new_generation();
      say("user: mv the database aside to {} (file {})", aside.filename().string(), old_gen);
      break;
    }
    case Kind::kMoveBackupIn: {
      // The other programs end first: a log a daemon killed right after the restore leaves is read by
      // the first SQLite connection to the path, and another program's SQLite applies it to whatever
      // file is there (the daemons set such a log aside when they come first).
      reap_plain(true);
      const Backup& b = backups_[below(backups_.size())];
      const fs::path copy = folder_ / fmt::format("restore-{}.db", step_);
      fs::create_directories(folder_, ec);
      fs::copy_file(b.file, copy, ec);
      keep_removed_bytes();
      if (!ec) fs::rename(copy, db_, ec);
      if (ec) fail("mv of the backup over the database failed: {}", ec.message());
      gens_[old_gen].where = "replaced by a backup moved over it";
      gens_[old_gen].gone = true;
      ++grants_;
      unsettled_ = true;
      new_generation(b.ids);
      say("user: mv the backup of step {} over the database (file {} -> file {})", b.step, old_gen,
          path_gen_);
      break;
    }
    case Kind::kCopyBackupOver:
    case Kind::kCopyOverHeld: {
      // A restore over the same inode, with the daemons killed first (their logs stay), or while they
      // still hold the file. The other programs have ended.
      const bool held = kind == Kind::kCopyOverHeld;
      if (!held)
        for (int s = 0; s < 2; ++s)
          if (alive(s)) kill(s);
      reap_plain(true);
      const Backup& b = backups_[below(backups_.size())];
      const std::string bytes = file_bytes(b.file);
      keep_removed_bytes();
      fs::create_directories(folder_, ec);
      if (!write_in_place(db_, bytes)) fail("cp of the backup over the database failed");
      gens_[old_gen].where =
          held ? "written over by a backup (cp) while daemons held it" : "written over by a backup (cp)";
      gens_[old_gen].gone = true;
      ++grants_;
      unsettled_ = true;
      new_generation(b.ids);
      say("user: cp the backup of step {} over the database{} (file {} -> file {})", b.step,
          held ? " while daemons hold it" : "", old_gen, path_gen_);
      if (held) {
        // What the daemons read of it next may be the backup mixed with their log: the user's doing.
        ++held_overwrites_;
        gens_[path_gen_].doubtful = true;
        while (!sessions_.empty()) remove_session(int(sessions_.size()) - 1);
      }
      break;
    }
    default:
      return;
  }
  ++user_steps_;
}

// Another program fills the file to about `mb` MB with rows of its own, and writes its log back.
void Schedule::fill_large(int mb) {
  if (!fs::exists(db_) || !others_may_open()) {
    say("fill: no file at the path to fill");
    return;
  }
  const auto began = Clock::now();
  sqlite3* h = nullptr;
  std::string error;
  if (sqlite3_open_v2(db_.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(h);
  } else {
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
    char* message = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      error = message ? message : "failed";
    sqlite3_free(message);
  }
  sqlite3_close(h);
  large_bytes_ = size_of(db_);
  say("fill: the file holds {} MB after {} ms{}", large_bytes_ >> 20,
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count(),
      error.empty() ? "" : "; " + error);
}

Schedule::Kind Schedule::choose() {
  const bool any_alive = alive(0) || alive(1);
  const bool any_dead = !alive(0) || !alive(1);
  const bool any_session = !sessions_.empty();
  const bool file = fs::exists(db_);
  const bool others = file && others_may_open();
  const bool running = std::any_of(plain_.begin(), plain_.end(), [](const Plain& p) { return !p.killed; });
  const bool index =
      std::any_of(plain_.begin(), plain_.end(), [](const Plain& p) { return p.role == "index"; });
  const int user = user_steps_allowed_ ? 1 : 0;
  const std::vector<std::pair<Kind, int>> weights = {
      {Kind::kCreate, any_alive ? 14 : 0},
      {Kind::kWrite, any_session ? 22 : 0},
      {Kind::kReplay, any_session && !acks_.empty() ? 6 : 0},
      {Kind::kRemoveSession, any_session ? 3 : 0},
      {Kind::kPlainWriter, others ? 5 : 0},
      {Kind::kPlainReader, others ? 3 : 0},
      {Kind::kPlainCheckpoint, others ? 6 : 0},
      {Kind::kSnapshot, others ? 7 : 0},
      {Kind::kIndexReader, others && !index ? 4 : 0},
      {Kind::kBulkWriter, others ? 4 : 0},
      {Kind::kKillPlain, running ? 3 : 0},
      {Kind::kKillLater, any_alive || running ? 5 : 0},
      {Kind::kBackup, file ? 5 : 0},
      {Kind::kRemoveAll, file ? 2 * user : 0},
      {Kind::kRemoveDb, file ? 2 * user : 0},
      {Kind::kRemoveWal, fs::exists(db_.string() + "-wal") ? 3 * user : 0},
      {Kind::kRemoveShm, fs::exists(db_.string() + "-shm") ? 2 * user : 0},
      {Kind::kMoveAside, file ? 3 * user : 0},
      {Kind::kMoveBackupIn, backups_.empty() ? 0 : 3 * user},
      {Kind::kCopyBackupOver, backups_.empty() ? 0 : 2 * user},
      {Kind::kCopyOverHeld, backups_.empty() || !any_alive ? 0 : 2 * user},
      {Kind::kKill, any_alive ? 5 : 0},
      {Kind::kStop, any_alive ? 3 : 0},
      {Kind::kRestart, any_dead ? 10 : 0},
      {Kind::kPause, 5},
  };
  int total = 0;
  for (const auto& [kind, weight] : weights) total += weight;
  int pick = int(below(std::uint64_t(total)));
  for (const auto& [kind, weight] : weights) {
    if (pick < weight) return kind;
    pick -= weight;
  }
  return Kind::kPause;
}

void Schedule::play(const ScriptedStep& step) {
  std::vector<int> live;
  for (int s = 0; s < 2; ++s)
    if (alive(s)) live.push_back(s);
  auto live_or = [&](int given) -> std::optional<int> {
    if (given >= 0 && given < 2) return alive(given) ? std::optional(given) : std::nullopt;
    if (live.empty()) return std::nullopt;
    return live[below(live.size())];
  };
  switch (step.kind) {
    case Kind::kCreate: {
      const auto s = live_or(step.a);
      if (!s) break;
      auto mine = sessions_of(*s);
      if (int(mine.size()) >= kSessionsPerDaemon) remove_session(mine.front());
      int busy = 0;
      for (int i : sessions_of(*s)) busy += sessions_[i].busy ? 1 : 0;
      const bool want_busy = step.b >= 0 ? step.b == 1 : busy < kBusyPerDaemon && below(3) == 0;
      const bool required = step.b < 0 && below(5) == 0;
      const auto index = create_session(*s, want_busy, required);
      if (index && want_busy) {
        const std::string id = sessions_[*index].id;
        (void)write_step(
            *index, fmt::format("i=0; while [ $i -lt 6000 ]; do echo {}-line-$i-..........................; "
                                "i=$((i+1)); [ $((i % 20)) -eq 0 ] && sleep 0.05; done\r",
                                id));
      }
      break;
    }
    case Kind::kWrite: {
      const int count = step.a > 0 ? step.a : (below(4) == 0 ? 2 + int(below(8)) : 1);
      for (int i = 0; i < count && !sessions_.empty(); ++i)
        (void)write_step(int(below(sessions_.size())), "echo written-$((6*7))\r");
      break;
    }
    case Kind::kReplay:
      if (!sessions_.empty() && !acks_.empty()) replay_step();
      break;
    case Kind::kRemoveSession:
      if (!sessions_.empty()) remove_session(int(below(sessions_.size())));
      break;
    case Kind::kPlainWriter:
      plain("writer", given_or(step.a, 1500));
      break;
    case Kind::kPlainReader:
      plain("reader", given_or(step.a, 1500));
      break;
    case Kind::kPlainCheckpoint: {
      const int mode = given_or(step.a, 4) % 4;
      const int kill_at = step.b >= 0 ? step.b : (below(4) == 0 ? 1 + int(below(40)) : 0);
      // Only a PASSIVE checkpoint is stopped: the others hold the write lock while they copy.
      const int stop_at = step.c >= 0 ? step.c : (mode == 0 && below(3) == 0 ? 1 + int(below(20)) : 0);
      Plain* p = plain("checkpoint", 0, kModes[mode], 0, kill_at, stop_at);
      if (p == nullptr) break;
      if (stop_at > 0) {
        const int pid = int(p->run->pid());
        const bool stopped = eventually([&] { return stopped_or_gone(pid); }, 20000ms);
        say("the checkpoint {}", stopped ? "stopped (or ended)" : "did not stop");
        if (step.c < 0) {
          // While it is stopped inside its copy, the daemons go on.
          for (int i = int(below(3)); i > 0 && !sessions_.empty(); --i)
            (void)write_step(int(below(sessions_.size())), "echo while-copying\r");
          if (below(2) == 0 && !live.empty()) (void)create_session(live[below(live.size())], false, false);
          continue_stopped();
        }
      } else if (kill_at == 0) {
        p->run->wait_exit(60000ms);
      }
      break;
    }
    case Kind::kSnapshot:
      plain("snapshot", step.a >= 0 ? step.a : 300 + int(below(3700)));
      break;
    case Kind::kIndexReader:
      plain("index", step.a >= 0 ? step.a : 2000 + int(below(8000)),
            given_or(step.b, 2) == 1 ? "reopen" : "keep");
      break;
    case Kind::kBulkWriter: {
      const int pages = step.a >= 0 ? step.a : 300 + int(below(2200));
      const int kill_at = step.b >= 0 ? step.b : (below(3) == 0 ? 1 + int(below(1500)) : 0);
      plain("bulk", 0, given_or(step.c, 2) == 1 ? "noauto" : "auto", pages, kill_at);
      break;
    }
    case Kind::kContinue:
      continue_stopped();
      break;
    case Kind::kWaitPlain:
      reap_plain(true);
      break;
    case Kind::kKillPlain:
      for (auto it = plain_.rbegin(); it != plain_.rend(); ++it) {
        if (it->killed || it->run->wait_exit(0ms)) continue;
        say("kill -9 plain {} of step {}", it->role, it->step);
        it->killed = true;
        it->run->kill();
        break;
      }
      break;
    case Kind::kKillLater: {
      const auto after = std::chrono::milliseconds(step.b >= 0 ? step.b : int(below(2000)));
      const bool to_plain = step.a == 2 || (step.a < 0 && !plain_.empty() && (live.empty() || below(2) == 0));
      if (to_plain) {
        for (auto it = plain_.rbegin(); it != plain_.rend(); ++it) {
          if (it->late || it->run->wait_exit(0ms)) continue;
          say("plain {} of step {} is killed in {} ms", it->role, it->step, after.count());
          it->late = std::make_unique<LateKill>(int(it->run->pid()), after);
          break;
        }
      } else if (const auto s = live_or(step.a); s && !slots_[*s].late) {
        say("daemon {} is killed in {} ms", slots_[*s].app, after.count());
        slots_[*s].late = std::make_unique<LateKill>(int(slots_[*s].daemon->process().pid()), after);
      }
      break;
    }
    case Kind::kBackup:
      backup_step();
      break;
    case Kind::kRemoveAll:
    case Kind::kRemoveDb:
    case Kind::kRemoveWal:
    case Kind::kRemoveShm:
    case Kind::kMoveAside:
    case Kind::kMoveBackupIn:
    case Kind::kCopyBackupOver:
    case Kind::kCopyOverHeld:
      if ((step.kind == Kind::kMoveBackupIn || step.kind == Kind::kCopyBackupOver ||
           step.kind == Kind::kCopyOverHeld) &&
          backups_.empty())
        break;
      if (step.kind == Kind::kCopyOverHeld && live.empty()) break;
      user_step(step.kind);
      break;
    case Kind::kKill:
      if (step.a == 2) {
        for (int s : live) kill(s);
      } else if (const auto s = live_or(step.a)) {
        kill(*s);
      }
      break;
    case Kind::kStop:
      if (const auto s = live_or(step.a)) stop(*s);
      break;
    case Kind::kRestart: {
      const int kill_at = step.b >= 0 ? step.b : (below(4) == 0 ? 1 + int(below(1500)) : 0);
      for (int s = 0; s < 2; ++s) {
        if (!alive(s) && (step.a < 0 || step.a == s)) {
          start(s, kill_at);
          break;
        }
      }
      break;
    }
    case Kind::kPause: {
      const auto pause = std::chrono::milliseconds(step.a >= 0 ? step.a : 200 + int(below(1300)));
      say("pause {} ms", pause.count());
      std::this_thread::sleep_for(pause);
      break;
    }
    case Kind::kLargeFile:
      fill_large(step.a >= 0 ? step.a : 20 + int(below(21)));
      break;
  }
}

Schedule::Reads Schedule::reads_now() {
  Reads r;
  for (int s = 0; s < 2; ++s) {
    if (!alive(s)) continue;
    const int pid = int(slots_[s].daemon->process().pid());
    if (const auto n = bytes_read(pid)) r.daemon[s] = std::pair(pid, *n);
  }
  r.log = size_of(db_.string() + "-wal");
  bulk_pages_in_step_ = 0;
  for (const Plain& p : plain_)
    if (p.role == "bulk") bulk_pages_in_step_ += std::uint64_t(p.pages);
  return r;
}

// SQLite's open of a file reads its log and the pages it needs; a daemon that read about the whole large
// file in one step ran a check of every page (or read it whole otherwise), which nothing the user did
// asked for.
void Schedule::check_reads(const Reads& before) {
  if (!large() || !strict()) return;
  const std::uintmax_t log = std::max(before.log, size_of(db_.string() + "-wal"));
  const std::uint64_t bound = large_bytes_ / 2 + 2 * log + 4096 * bulk_pages_in_step_ + (8u << 20);
  for (int s = 0; s < 2; ++s) {
    if (!alive(s)) continue;
    const int pid = int(slots_[s].daemon->process().pid());
    const auto now = bytes_read(pid);
    if (!now) continue;
    const std::uint64_t from =
        before.daemon[s] && before.daemon[s]->first == pid ? before.daemon[s]->second : 0;
    const std::uint64_t read = *now - std::min(*now, from);
    if (read > bound)
      fail(
          "daemon {} read {} MB in one step, of a file of {} MB with a log of at most {} MB: a check of "
          "every "
          "page, which no user step asked for",
          slots_[s].app, read >> 20, large_bytes_ >> 20, log >> 20);
  }
}

// Both daemons record: a new traced session's attributed write lands in the file at the path. Then they
// are shut down, and nothing else runs while the files are looked at.
void Schedule::finish() {
  say("finish: the other programs end, every daemon runs and records");
  reap_plain(true);
  for (int s = 0; s < 2; ++s) {
    // No kill is pending any more (one sent ends the daemon); a daemon the shim would kill is stopped
    // and started without it.
    if (slots_[s].late && slots_[s].late->cancel() && alive(s))
      slots_[s].daemon->process().wait_exit(10000ms);
    check_daemons();
    if (alive(s) && slots_[s].armed) stop(s);
    if (!alive(s)) start(s);
  }
  for (int s = 0; s < 2; ++s) {
    const auto index = create_session(s, false, false);
    if (!index) continue;
    const auto action = write_step(*index, "echo last-$((6*7))\r");
    if (!action) {
      fail("daemon {} took no attributed write at the end", slots_[s].app);
      continue;
    }
    const std::string sql =
        fmt::format("SELECT count(*) FROM terminal_actions WHERE action_id = '{}'", *action);
    if (!eventually([&] { return query(db_, sql) == std::vector<std::string>{"1"}; }, limits_.refusal_bound))
      fail("daemon {}'s last action {} is not in the file at the path", slots_[s].app, *action);
  }
  check_daemons();
  for (int s = 0; s < 2; ++s)
    if (alive(s)) stop(s);
  sessions_.clear();
  check_log_lines();
  // Every connection closed: SQLite wrote the log back into the file and removed it.
  if (const auto log = size_of(db_.string() + "-wal"); log > 0)
    fail("a log of {} bytes is left at the path after every program stopped cleanly", log);
}

// Every file left is whole, and holds every row acknowledged in it unless the user removed it.
void Schedule::check_files() {
  std::vector<fs::path> files;
  std::vector<fs::path> kept_logs;
  std::set<fs::path> unreadable_allowed;
  if (fs::exists(db_)) files.push_back(db_);
  // A file whose log the user took while no daemon lived on to write it back may read damaged: a
  // checkpoint cut by a kill, or one that stopped at a reader, leaves the file whole only with its log.
  if (fs::exists(db_)) {
    if (log_lost(gens_[path_gen_])) unreadable_allowed.insert(db_);
  }
  for (const auto& [aside, gen] : asides_) {
    if (fs::exists(aside)) {
      files.push_back(aside);
      if (log_lost(gens_[gen])) unreadable_allowed.insert(aside);
    } else {
      fail("the file the user moved aside to {} is gone", aside.filename().string());
    }
  }
  std::error_code ec;
  const std::string name = db_.filename().string();
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string n = entry.path().filename().string();
    const bool side = n.ends_with("-wal") || n.ends_with("-shm") || n.ends_with("-journal");
    if (n.starts_with(name + ".corrupt-") && !side) {
      files.push_back(entry.path());
      if (held_overwrites_ > 0 || corrupt_allowed_.contains(n)) {
        unreadable_allowed.insert(entry.path());
      } else {
        fail("a file was moved aside as unreadable although no one wrote a damaged one: {}", n);
      }
    }
    if (n.starts_with(name + ".replaced-")) {
      kept_logs.push_back(entry.path());
      if (strict()) fail("a log was set aside as {} although the user touched no file", n);
    }
  }
  std::vector<FileSeen> seen;
  for (const fs::path& f : files) {
    seen.push_back(look_at(f, scratch_.path() / "look"));
    say("left: {} ({} action rows, {} ids): integrity {}", f.filename().string(), seen.back().actions.size(),
        seen.back().reserved.size(), first_line_of(seen.back().integrity));
    if (seen.back().integrity != "ok" && unreadable_allowed.contains(f))
      say("{} was left damaged by the user's step", f.filename().string());
    else if (seen.back().integrity != "ok")
      fail("{} is not a whole database: {}", f.filename().string(),
           first_line_of(seen.back().integrity, 600));
  }
  for (const fs::path& log : kept_logs) say("left: {} (a log set aside)", log.filename().string());
  auto in_kept_log = [&](const std::string& id) -> std::optional<std::string> {
    for (const fs::path& log : kept_logs)
      if (file_bytes(log).find(id) != std::string::npos) return log.filename().string();
    return std::nullopt;
  };
  // The user took the file's log from it (moved the file aside, or removed its -wal) and every daemon
  // that held the file was killed before it could write the log back: what it had only in its log went
  // with the log the user took. It went with the log's bytes (which the user removed, or a later file
  // of the same lineage took up and the user removed), or it was committed after the user's step and
  // before the last of those daemons was killed.
  auto lost_by_user = [&](const Generation& g, const Ack& ack,
                          std::initializer_list<std::string_view> texts) {
    return std::any_of(g.taken.begin(), g.taken.end(), [&](const LogTaken& t) {
      if (!t.holding.empty()) return false;
      if (ack.at >= t.at && ack.at <= t.last_kill) return true;
      return std::any_of(removed_bytes_.begin(), removed_bytes_.end(), [&](const std::string& bytes) {
        return std::all_of(texts.begin(), texts.end(),
                           [&](std::string_view text) { return bytes.find(text) != std::string::npos; });
      });
    });
  };
  // The first few missing rows are named, the rest counted.
  int missing = 0;
  auto missed = [&](const std::string& text) {
    if (++missing <= 6) fail("{}", text);
  };
  for (const Ack& ack : acks_) {
    if (ack.row_gen >= 0 && !gens_[ack.row_gen].gone) {
      const std::string row = ack.action_id + "|" + ack.trace_id;
      const bool found =
          std::any_of(seen.begin(), seen.end(), [&](const FileSeen& f) { return f.actions.contains(row); });
      if (!found) {
        const Generation& g = gens_[ack.row_gen];
        const auto log = in_kept_log(ack.action_id);
        if (log && g.moved_aside) {
          say("action {} of file {} ({}) is in the log set aside as {}", ack.action_id, ack.row_gen, g.where,
              *log);
        } else if (lost_by_user(g, ack, {ack.action_id, ack.trace_id})) {
          say("action {} of file {} ({}) was only in the log the user took from it", ack.action_id,
              ack.row_gen, g.where);
        } else {
          missed(fmt::format(
              "the action {} acknowledged at step {} by {} (trace {}) is in no file left; it was committed "
              "to file {}, {}{}",
              ack.action_id, ack.step, ack.by, ack.trace_id, ack.row_gen, g.where,
              log ? ", and is only in the log set aside as " + *log : std::string()));
        }
      }
    }
    if (ack.reservation_gen >= 0 && !gens_[ack.reservation_gen].gone) {
      const bool found = std::any_of(seen.begin(), seen.end(),
                                     [&](const FileSeen& f) { return f.reserved.contains(ack.action_id); });
      const Generation& g = gens_[ack.reservation_gen];
      const auto log = in_kept_log(ack.action_id);
      if (!found && !(log && g.moved_aside) && !lost_by_user(g, ack, {ack.action_id}))
        missed(fmt::format(
            "the id of the action {} acknowledged at step {} by {} is reserved in no file left; it was "
            "reserved in file {}, {}{}",
            ack.action_id, ack.step, ack.by, ack.reservation_gen, g.where,
            log ? ", and is only in the log set aside as " + *log : std::string()));
    }
  }
  if (missing > 6) fail("{} more acknowledged rows and ids are in no file left", missing - 6);
}

// No first open of the large file by a daemon took longer than SQLite's own recovery of it, one second,
// and what a trace's start takes otherwise in this schedule (the middle of the later ones).
void Schedule::check_waits() {
  if (first_opens_.empty() || later_opens_.empty() || !strict()) return;
  std::vector<std::chrono::milliseconds> later = later_opens_;
  std::nth_element(later.begin(), later.begin() + long(later.size() / 2), later.end());
  const auto usual = later[later.size() / 2];
  for (const FirstOpen& open : first_opens_) {
    if (open.took > open.recovery + kWaitSlack + usual)
      fail(
          "daemon {}'s first trace after its start at step {} took {} ms on the large file; SQLite's own "
          "recovery took {} ms and a trace's start otherwise {} ms",
          open.app, open.step, open.took.count(), open.recovery.count(), usual.count());
  }
}

ScheduleResult Schedule::run() {
  const int steps = limits_.min_steps + int(below(std::uint64_t(limits_.max_steps - limits_.min_steps + 1)));
  user_steps_allowed_ = below(3) != 0;
  const int fill_mb = below(4) == 0 ? 20 + int(below(21)) : 0;
  say("data home {}, {} steps{}{}", data_.path().string(), steps,
      user_steps_allowed_ ? "" : ", no file operation by the user",
      fill_mb > 0 ? fmt::format(", the file filled to {} MB", fill_mb) : std::string());
  start(0);
  start(1);
  if (fill_mb > 0) {
    (void)create_session(0, false, false);
    fill_large(fill_mb);
  }
  for (step_ = 1; step_ <= steps; ++step_) {
    const Reads before = reads_now();
    play(ScriptedStep{choose()});
    reap_plain(false);
    check_daemons();
    check_log_lines();
    check_moved_aside();
    check_reads(before);
  }
  ++step_;
  finish();
  check_files();
  check_waits();
  result_.steps = steps;
  say("done: {} acknowledged writes, longest refusal {} ms, {} failures", result_.acknowledged,
      result_.longest_refusal.count(), result_.failures.size());
  return result_;
}

ScheduleResult Schedule::run(const std::vector<ScriptedStep>& script) {
  user_steps_allowed_ = false;
  say("data home {}, a named case of {} steps", data_.path().string(), script.size());
  start(0);
  start(1);
  for (step_ = 1; step_ <= int(script.size()); ++step_) {
    const Reads before = reads_now();
    play(script[step_ - 1]);
    reap_plain(false);
    check_daemons();
    check_log_lines();
    check_moved_aside();
    if (script[step_ - 1].kind != Kind::kLargeFile) check_reads(before);
  }
  finish();
  check_files();
  check_waits();
  result_.steps = int(script.size());
  say("done: {} acknowledged writes, longest refusal {} ms, {} failures", result_.acknowledged,
      result_.longest_refusal.count(), result_.failures.size());
  return result_;
}

}  // namespace

ScheduleResult run_schedule(std::uint64_t seed, const ScheduleLimits& limits) {
  return Schedule(seed, limits).run();
}

ScheduleResult run_scripted(std::uint64_t seed, const std::vector<ScriptedStep>& steps,
                            const ScheduleLimits& limits) {
  return Schedule(seed, limits).run(steps);
}

}  // namespace vorlane::pty::e2e
