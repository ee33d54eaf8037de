#include "database_schedule.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon_harness.h"
#include "trace_harness.h"

namespace vorlane::pty::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kActionIdUsed = "attributed action id was already used by a different request";
constexpr std::string_view kHeldChanges = "held changes of a database file that is no longer at";
constexpr int kSessionsPerDaemon = 4;
constexpr int kBusyPerDaemon = 2;
// How soon a daemon that holds a file the user moved aside has written its log back into it and let it
// go: the daemons look once a second; the rest is slack for a busy machine.
constexpr auto kLetGoWindow = std::chrono::seconds(5);

// Another SQLite program on the same file, as the index program or a user's sqlite3 shell: it opens the
// file that is there (never creating one, nor writing one the daemon has not made yet), writes a table of
// its own ("writer") or reads the trace's
// ("reader"), runs checkpoints of every kind now and then ("checkpoint": one, then closes), and holds its
// connection for the time given.
constexpr std::string_view kPlainProgram = R"py(
import random, sqlite3, sys, time
role, path, hold_ms, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
modes = ["PASSIVE", "FULL", "RESTART", "TRUNCATE"]
try:
    con = sqlite3.connect("file:" + path + "?mode=rw", uri=True, timeout=10, isolation_level=None)
    end = time.monotonic() + hold_ms / 1000.0
    n = 0
    if not con.execute("SELECT count(*) FROM sqlite_master WHERE name = 'terminal_events'").fetchone()[0]:
        role = "checkpoint"  # a file the daemon has only begun: the other program writes nothing into it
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
            mode = rng.choice(modes)
            print("checkpoint", mode, con.execute("PRAGMA wal_checkpoint(%s)" % mode).fetchone())
        n += 1
        if time.monotonic() >= end:
            break
        time.sleep(0.02)
    con.close()
    print("done", n)
except Exception as e:
    print("error", type(e).__name__, e)
)py";

std::string first_line_of(std::string_view text, std::size_t limit = 300) {
  std::string line(text.substr(0, text.find('\n')));
  if (line.size() > limit) line = line.substr(0, limit) + "...";
  return line;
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

// Every state the file at the path has been in: a file the daemons made there, a backup put there. The
// user may move it aside (it is kept), remove it or write over it (what it held is gone by the user's
// hand).
struct Generation {
  std::string where = "at the path";
  bool gone = false;
  bool moved_aside = false;
  // Moved aside while `holders` daemons traced into it, of which `killed_holding` were killed before they
  // could let it go: when all were, rows committed shortly before are only in the log the move left at the
  // path.
  Clock::time_point moved_at;
  int holders = 0;
  int killed_holding = 0;
  // Action ids taken in it: an attributed write naming one of them again must be refused while it is
  // the file at the path.
  std::set<std::string> ids;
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

class Schedule {
 public:
  Schedule(std::uint64_t seed, const ScheduleLimits& limits)
      : seed_(seed),
        limits_(limits),
        rng_(seed),
        folder_(data_.path() / "Vorlane" / "protocols" / "oxel" / "database"),
        db_(folder_ / "terminal-trace.db") {
    slots_[0].app = "a";
    slots_[1].app = "b";
    gens_.emplace_back();
    std::ofstream(scratch_.path() / "plain.py") << kPlainProgram;
  }

  ScheduleResult run();

 private:
  enum class Kind {
    kCreate,
    kWrite,
    kReplay,
    kRemoveSession,
    kPlainWriter,
    kPlainReader,
    kPlainCheckpoint,
    kBackup,
    kRemoveAll,
    kRemoveDb,
    kMoveAside,
    kMoveBackupIn,
    kCopyBackupOver,
    kKill,
    kRestart,
    kPause,
  };

  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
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
  void show_stacks() {
    for (Slot& slot : slots_) {
      if (!slot.daemon || slot.stacks_shown == slot.runs) continue;
      slot.stacks_shown = slot.runs;
      fmt::print("[seed {} step {}] daemon {}:{}\n", seed_, step_, slot.app,
                 thread_stacks(slot.daemon->process().pid()));
    }
    std::fflush(stdout);
  }

  bool alive(int s) const { return slots_[s].daemon != nullptr; }
  std::vector<int> sessions_of(int s) const {
    std::vector<int> out;
    for (std::size_t i = 0; i < sessions_.size(); ++i)
      if (sessions_[i].slot == s) out.push_back(int(i));
    return out;
  }
  int new_generation(const std::set<std::string>& ids = {}) {
    gens_.emplace_back().ids = ids;
    path_gen_ = int(gens_.size()) - 1;
    return path_gen_;
  }
  void refused_for(Clock::time_point since) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    result_.longest_refusal = std::max(result_.longest_refusal, took);
  }

  void start(int s);
  void kill(int s);
  void check_daemons();
  void check_log_lines();
  std::optional<int> create_session(int s, bool busy, bool required);
  Reply write(const Session& session, const std::string& action, const std::string& input);
  void remember_ack(const Session& session, const std::string& action, const std::string& trace_id);
  std::optional<std::string> write_step(int index, const std::string& input);
  void replay_step();
  void remove_session(int index);
  void plain(std::string_view role, int hold_ms, bool wait);
  void reap_plain(bool all);
  void backup_step();
  void user_step(Kind kind);
  void keep_removed_bytes();
  void play(Kind kind);
  Kind choose();
  void finish();
  void check_files();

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
  int grants_ = 0;  // user steps that left side files at the path without their database
  int held_changes_reported_ = 0;
  std::vector<Backup> backups_;
  std::vector<fs::path> asides_;
  // The bytes of each log and file the user removed or replaced: a log left at the path by a file moved
  // aside is taken up by a later file of its lineage (a backup of the same one), which the user may
  // remove or replace in turn.
  std::vector<std::string> removed_bytes_;
  std::vector<Ack> acks_;
  std::vector<std::unique_ptr<ProgramRun>> plain_;
  int step_ = 0;
  int session_counter_ = 0;
  int action_counter_ = 0;
  ScheduleResult result_;
};

void Schedule::start(int s) {
  Slot& slot = slots_[s];
  slot.daemon = std::make_unique<Daemon>(std::map<std::string, std::string>{
      {"XDG_DATA_HOME", data_.path().string()}, {"VORLANE_APP_ID", slot.app}});
  ++slot.runs;
  slot.ctl = SocketClient::connect(slot.daemon->control_socket(), kPatience);
  say("daemon {} started (run {}, pid {})", slot.app, slot.runs, slot.daemon->process().pid());
  if (!slot.ctl) fail("daemon {} did not listen: {}", slot.app, slot.daemon->process().output());
}

void Schedule::kill(int s) {
  Slot& slot = slots_[s];
  say("kill -9 daemon {} (pid {})", slot.app, slot.daemon->process().pid());
  const auto now = Clock::now();
  for (std::size_t gen = 0; gen < gens_.size(); ++gen) {
    Generation& g = gens_[gen];
    const bool held = std::any_of(sessions_.begin(), sessions_.end(),
                                  [&](const Session& x) { return x.slot == s && x.gen == int(gen); });
    if (held && g.moved_aside && now < g.moved_at + kLetGoWindow) ++g.killed_holding;
  }
  slot.ctl.reset();
  slot.daemon->process().kill();
  slot.earlier_output += slot.daemon->process().output();
  slot.daemon.reset();
  std::erase_if(sessions_, [&](const Session& x) { return x.slot == s; });
}

// A daemon that ended without being killed crashed.
void Schedule::check_daemons() {
  for (int s = 0; s < 2; ++s) {
    Slot& slot = slots_[s];
    if (!slot.daemon || !slot.daemon->process().wait_exit(0ms)) continue;
    const std::string out = slot.daemon->process().output();
    fail("daemon {} ended by itself; its output ends: {}", slot.app,
         out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
    slot.ctl.reset();
    slot.earlier_output += out;
    slot.daemon.reset();
    std::erase_if(sessions_, [&](const Session& x) { return x.slot == s; });
  }
}

// Shows the daemons' new ERROR lines; a log set aside as "held changes of a database file that is no
// longer at" the path must follow a user step that left such a log there.
void Schedule::check_log_lines() {
  int held = 0;
  for (Slot& slot : slots_) {
    const std::string out = slot.all_output();
    std::istringstream lines(out.substr(std::min(slot.scanned, out.size())));
    int shown = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("ERROR") && line.find(" ERROR ") == std::string::npos) continue;
      if (++shown <= 10) say("daemon {} logged: {}", slot.app, first_line_of(line, 400));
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

// Creates a traced session of daemon `s`; a trace that cannot start is tried again with a new session
// until it starts or the refusals last longer than the bound.
std::optional<int> Schedule::create_session(int s, bool busy, bool required) {
  Slot& slot = slots_[s];
  const auto since = Clock::now();
  for (int attempt = 0;; ++attempt) {
    if (!alive(s) || !slot.ctl) return std::nullopt;
    const std::string id = fmt::format("{}{}", slot.app, ++session_counter_);
    Created created = create_traced(*slot.ctl, id, required ? "required" : "best_effort");
    if (trace_active(created)) {
      if (attempt > 0) {
        refused_for(since);
        say("{}: traces refused {} times over {} ms before", slot.app, attempt,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
      }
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
  return r;
}

void Schedule::remember_ack(const Session& session, const std::string& action, const std::string& trace_id) {
  gens_[path_gen_].ids.insert(action);  // its id was reserved in the file at the path
  if (!trace_id.empty()) gens_[session.gen].ids.insert(action);  // its action row is in the trace's file
  acks_.push_back(Ack{action, trace_id, slots_[session.slot].app + "/" + session.id, step_,
                      trace_id.empty() ? -1 : session.gen, path_gen_});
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
    check_daemons();
    if (!alive(session.slot)) return std::nullopt;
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
  const bool taken = gens_[path_gen_].ids.contains(first.action_id);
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
}

void Schedule::plain(std::string_view role, int hold_ms, bool wait) {
  if (unsettled_) {
    say("plain {}: skipped, the file put at the path is not taken up by a daemon yet", role);
    return;
  }
  const std::uint64_t program_seed = rng_();
  say("plain {} opens the file for {} ms", role, hold_ms);
  auto run = std::make_unique<ProgramRun>(
      "/usr/bin/python3",
      std::vector<std::string>{(scratch_.path() / "plain.py").string(), std::string(role), db_.string(),
                               std::to_string(hold_ms), std::to_string(program_seed % 1000000)},
      std::map<std::string, std::string>{}, scratch_.path());
  plain_.push_back(std::move(run));
  if (wait) reap_plain(true);
}

// The other programs that ended (`all`: waits for every one), with what they said.
void Schedule::reap_plain(bool all) {
  for (auto it = plain_.begin(); it != plain_.end();) {
    if (!(*it)->wait_exit(all ? 60000ms : 0ms)) {
      ++it;
      continue;
    }
    std::string out = (*it)->output();
    std::replace(out.begin(), out.end(), '\n', ' ');
    say("plain program said: {}", first_line_of(out, 400));
    it = plain_.erase(it);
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
  if (unsettled_) {
    say("backup: skipped, the file put at the path is not taken up by a daemon yet");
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
  std::vector<std::string> missing;
  for (const std::string& id : gens_[path_gen_].ids)
    if (!seen.reserved.contains(id)) missing.push_back(id);
  if (!missing.empty())
    fail("the file at the path (file {}) lacks {} action ids taken in it, first {}", path_gen_,
         missing.size(), missing.front());
  backups_.push_back(Backup{backup, step_, gens_[path_gen_].ids});
  say("backup {}: VACUUM INTO of file {} ({} action ids)", backups_.size() - 1, path_gen_,
      gens_[path_gen_].ids.size());
}

// Before the user removes or replaces the file at the path: its bytes, and its log's, which hold what the
// file has not had written back yet (its daemon writes the log back into the file it holds once the
// path no longer names it, and empties the log at the path with it).
void Schedule::keep_removed_bytes() {
  for (const char* suffix : {"", "-wal"})
    if (fs::exists(db_.string() + suffix)) removed_bytes_.push_back(file_bytes(db_.string() + suffix));
}

void Schedule::user_step(Kind kind) {
  std::error_code ec;
  Generation& old = gens_[path_gen_];
  const int old_gen = path_gen_;
  switch (kind) {
    case Kind::kRemoveAll:
      keep_removed_bytes();
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_.string() + suffix, ec);
      old.where = "removed with its side files";
      old.gone = true;
      new_generation();
      say("user: rm the database and its side files (file {})", old_gen);
      break;
    case Kind::kRemoveDb:
      keep_removed_bytes();
      fs::remove(db_, ec);
      old.where = "removed (its side files left)";
      old.gone = true;
      ++grants_;
      new_generation();
      say("user: rm the database only (file {})", old_gen);
      break;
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
      asides_.push_back(aside);
      old.where = "moved aside to " + aside.filename().string();
      old.moved_aside = true;
      old.moved_at = Clock::now();
      old.holders = 0;
      for (int s = 0; s < 2; ++s)
        if (std::any_of(sessions_.begin(), sessions_.end(),
                        [&](const Session& x) { return x.slot == s && x.gen == old_gen; }))
          ++old.holders;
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
      old.where = "replaced by a backup moved over it";
      old.gone = true;
      ++grants_;
      unsettled_ = true;
      new_generation(b.ids);
      say("user: mv the backup of step {} over the database (file {} -> file {})", b.step, old_gen,
          path_gen_);
      break;
    }
    case Kind::kCopyBackupOver: {
      // A restore over the same inode is a user's only while nothing writes the file: the daemons are
      // killed first (their logs stay), and the other programs have ended.
      for (int s = 0; s < 2; ++s)
        if (alive(s)) kill(s);
      reap_plain(true);
      const Backup& b = backups_[below(backups_.size())];
      const std::string bytes = file_bytes(b.file);
      keep_removed_bytes();
      fs::create_directories(folder_, ec);
      const int fd = ::open(db_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool whole = fd >= 0;
      for (std::size_t at = 0; whole && at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        whole = n > 0;
        at += whole ? std::size_t(n) : 0;
      }
      if (fd >= 0) ::close(fd);
      if (!whole) fail("cp of the backup over the database failed");
      old.where = "written over by a backup (cp)";
      old.gone = true;
      ++grants_;
      unsettled_ = true;
      new_generation(b.ids);
      say("user: cp the backup of step {} over the database (file {} -> file {})", b.step, old_gen,
          path_gen_);
      break;
    }
    default:
      break;
  }
}

Schedule::Kind Schedule::choose() {
  const bool any_alive = alive(0) || alive(1);
  const bool any_dead = !alive(0) || !alive(1);
  const bool any_session = !sessions_.empty();
  const bool file = fs::exists(db_);
  const std::vector<std::pair<Kind, int>> weights = {
      {Kind::kCreate, any_alive ? 14 : 0},
      {Kind::kWrite, any_session ? 22 : 0},
      {Kind::kReplay, any_session && !acks_.empty() ? 8 : 0},
      {Kind::kRemoveSession, any_session ? 3 : 0},
      {Kind::kPlainWriter, file ? 7 : 0},
      {Kind::kPlainReader, file ? 6 : 0},
      {Kind::kPlainCheckpoint, file ? 5 : 0},
      {Kind::kBackup, file ? 6 : 0},
      {Kind::kRemoveAll, file ? 3 : 0},
      {Kind::kRemoveDb, file ? 3 : 0},
      {Kind::kMoveAside, file ? 4 : 0},
      {Kind::kMoveBackupIn, backups_.empty() ? 0 : 4},
      {Kind::kCopyBackupOver, backups_.empty() ? 0 : 3},
      {Kind::kKill, any_alive ? 5 : 0},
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

void Schedule::play(Kind kind) {
  std::vector<int> live;
  for (int s = 0; s < 2; ++s)
    if (alive(s)) live.push_back(s);
  switch (kind) {
    case Kind::kCreate: {
      const int s = live[below(live.size())];
      auto mine = sessions_of(s);
      if (int(mine.size()) >= kSessionsPerDaemon) remove_session(mine.front());
      int busy = 0;
      for (int i : sessions_of(s)) busy += sessions_[i].busy ? 1 : 0;
      const bool want_busy = busy < kBusyPerDaemon && below(3) == 0;
      const bool required = below(5) == 0;
      const auto index = create_session(s, want_busy, required);
      if (index && want_busy) {
        const std::string id = sessions_[*index].id;
        (void)write_step(
            *index, fmt::format("i=0; while [ $i -lt 6000 ]; do echo {}-line-$i-..........................; "
                                "i=$((i+1)); [ $((i % 20)) -eq 0 ] && sleep 0.05; done\r",
                                id));
      }
      break;
    }
    case Kind::kWrite:
      (void)write_step(int(below(sessions_.size())), "echo written-$((6*7))\r");
      break;
    case Kind::kReplay:
      replay_step();
      break;
    case Kind::kRemoveSession:
      remove_session(int(below(sessions_.size())));
      break;
    case Kind::kPlainWriter:
      plain("writer", int(below(1500)), false);
      break;
    case Kind::kPlainReader:
      plain("reader", int(below(1500)), false);
      break;
    case Kind::kPlainCheckpoint:
      plain("checkpoint", 0, true);
      break;
    case Kind::kBackup:
      backup_step();
      break;
    case Kind::kRemoveAll:
    case Kind::kRemoveDb:
    case Kind::kMoveAside:
    case Kind::kMoveBackupIn:
    case Kind::kCopyBackupOver:
      user_step(kind);
      break;
    case Kind::kKill:
      kill(live[below(live.size())]);
      break;
    case Kind::kRestart:
      for (int s = 0; s < 2; ++s) {
        if (!alive(s)) {
          start(s);
          break;
        }
      }
      break;
    case Kind::kPause: {
      const auto pause = std::chrono::milliseconds(200 + below(1300));
      say("pause {} ms", pause.count());
      std::this_thread::sleep_for(pause);
      break;
    }
  }
}

// Both daemons record: a new traced session's attributed write lands in the file at the path. Then they
// are shut down, and nothing else runs while the files are looked at.
void Schedule::finish() {
  say("finish: the other programs end, every daemon runs and records");
  reap_plain(true);
  for (int s = 0; s < 2; ++s)
    if (!alive(s)) start(s);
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
  for (int s = 0; s < 2; ++s) {
    Slot& slot = slots_[s];
    if (!slot.daemon) continue;
    (void)slot.ctl->request(R"({"type":"shutdown"})", 30000ms);
    if (!slot.daemon->process().wait_exit(60000ms)) {
      fail("daemon {} did not shut down", slot.app);
      slot.daemon->process().kill();
    }
    slot.ctl.reset();
    slot.earlier_output += slot.daemon->process().output();
    slot.daemon.reset();
  }
  sessions_.clear();
  check_log_lines();
}

// Every file left is whole, and holds every row acknowledged in it unless the user removed it.
void Schedule::check_files() {
  std::vector<fs::path> files;
  std::vector<fs::path> kept_logs;
  if (fs::exists(db_)) files.push_back(db_);
  for (const fs::path& aside : asides_) {
    if (fs::exists(aside)) {
      files.push_back(aside);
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
      fail("a file was moved aside as unreadable although no one wrote a damaged one: {}", n);
    }
    if (n.starts_with(name + ".replaced-")) kept_logs.push_back(entry.path());
  }
  std::vector<FileSeen> seen;
  for (const fs::path& f : files) {
    seen.push_back(look_at(f, scratch_.path() / "look"));
    say("left: {} ({} action rows, {} ids): integrity {}", f.filename().string(), seen.back().actions.size(),
        seen.back().reserved.size(), first_line_of(seen.back().integrity));
    if (seen.back().integrity != "ok")
      fail("{} is not a whole database: {}", f.filename().string(),
           first_line_of(seen.back().integrity, 600));
  }
  for (const fs::path& log : kept_logs) say("left: {} (a log set aside)", log.filename().string());
  auto in_kept_log = [&](const std::string& id) -> std::optional<std::string> {
    for (const fs::path& log : kept_logs)
      if (file_bytes(log).find(id) != std::string::npos) return log.filename().string();
    return std::nullopt;
  };
  // A file moved aside while no daemon that held it lived on to let it go: what it had only in its log
  // stayed in the log at the path (SQLite finds a log by the file's path; nothing can bring it to the
  // moved file). The user may have removed that log since, or a later file of the same lineage took it
  // up and the user removed or replaced that file. `texts` are all in the one removed log or file.
  auto removed_by_user = [&](const Generation& g, std::initializer_list<std::string_view> texts) {
    return g.moved_aside && g.killed_holding == g.holders &&
           std::any_of(removed_bytes_.begin(), removed_bytes_.end(), [&](const std::string& bytes) {
             return std::all_of(texts.begin(), texts.end(),
                                [&](std::string_view text) { return bytes.find(text) != std::string::npos; });
           });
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
        } else if (removed_by_user(g, {ack.action_id, ack.trace_id})) {
          say("action {} of file {} ({}) was only in the log left at the path, which the user removed or "
              "a file that took it up and that the user removed",
              ack.action_id, ack.row_gen, g.where);
        } else {
          fail(
              "the action {} acknowledged at step {} by {} (trace {}) is in no file left; it was committed "
              "to file "
              "{}, {}{}",
              ack.action_id, ack.step, ack.by, ack.trace_id, ack.row_gen, g.where,
              log ? ", and is only in the log set aside as " + *log : std::string());
        }
      }
    }
    if (ack.reservation_gen >= 0 && !gens_[ack.reservation_gen].gone) {
      const bool found = std::any_of(seen.begin(), seen.end(),
                                     [&](const FileSeen& f) { return f.reserved.contains(ack.action_id); });
      const Generation& g = gens_[ack.reservation_gen];
      const auto log = in_kept_log(ack.action_id);
      if (!found && !(log && g.moved_aside) && !removed_by_user(g, {ack.action_id}))
        fail(
            "the id of the action {} acknowledged at step {} by {} is reserved in no file left; it was "
            "reserved in "
            "file {}, {}{}",
            ack.action_id, ack.step, ack.by, ack.reservation_gen, g.where,
            log ? ", and is only in the log set aside as " + *log : std::string());
    }
  }
}

ScheduleResult Schedule::run() {
  const int steps = limits_.min_steps + int(below(std::uint64_t(limits_.max_steps - limits_.min_steps + 1)));
  say("data home {}, {} steps", data_.path().string(), steps);
  start(0);
  start(1);
  for (step_ = 1; step_ <= steps; ++step_) {
    const Kind kind = choose();
    play(kind);
    reap_plain(false);
    check_daemons();
    check_log_lines();
  }
  ++step_;
  finish();
  check_files();
  result_.steps = steps;
  say("done: {} acknowledged writes, longest refusal {} ms, {} failures", result_.acknowledged,
      result_.longest_refusal.count(), result_.failures.size());
  return result_;
}

}  // namespace

ScheduleResult run_schedule(std::uint64_t seed, const ScheduleLimits& limits) {
  return Schedule(seed, limits).run();
}

}  // namespace vorlane::pty::e2e
