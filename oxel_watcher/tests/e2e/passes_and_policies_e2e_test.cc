// The real daemon's index passes, policy reads, control pipe under descriptor exhaustion and log files.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>

#include "daemon_process.h"
#include "oxel_watcher/db.h"
#include "tesscache/lease.h"
#include "vorlane/platform/file_lock.h"
#include "vorlane/platform/processes.h"
#include "vorlane/platform/stopped_processes.h"

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;

std::string listening_line() {
  return "✅ Control server listening at: vorlane-oxel-watcher-control";
}

bool has_row(const Home& home, const fs::path& path) {
  auto c = Connection::open(home.database());
  if (!c) return false;
  auto st = c->prepare("SELECT count(*) FROM file_events WHERE abs_path = ?1");
  if (!st || !st->bind(1, SqlValue(path.string()))) return false;
  auto r = st->step();
  return r && *r && st->column_int64(0) > 0;
}

std::vector<int> read_pids(const fs::path& file) {
  std::ifstream in(file);
  std::vector<int> out;
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

// The processes listed in `file`, held so that the checks and clean-up kills reach them only, never a
// later process that got a recycled id. One that ended before it was held is left out: it is gone.
std::vector<platform::HeldProcess> hold_pids(const fs::path& file) {
  std::vector<platform::HeldProcess> held;
  for (int pid : read_pids(file))
    if (auto h = platform::HeldProcess::hold(pid)) held.push_back(std::move(*h));
  return held;
}

// A stand-in index program at the place the daemon looks first; `body` is shell.
void install_index_program(const Home& home, std::string_view body) {
  const auto program = home.dir() / ".tollery/bin/oxel";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n" << body;
  fs::permissions(program, fs::perms::owner_all);
}

// Records its own pid and that of a child it starts, then waits for the child.
constexpr std::string_view kLongPass =
    "echo $$ >> \"$HOME/pass-pids\"\n"
    "sleep 300 &\n"
    "echo $! >> \"$HOME/pass-pids\"\n"
    "wait\n";

// Records its own pid, then starts two descendants that leave its session and its process tree: one in a
// session of its own, one orphaned by a double fork. Each records its pid; the pass then waits.
constexpr std::string_view kEscapingPass =
    "echo $$ >> \"$HOME/pass-pids\"\n"
    "setsid sh -c 'echo $$ >> \"$HOME/pass-pids\"; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
    "sh -c '(sh -c \"echo \\$\\$ >> \\\"\\$HOME/pass-pids\\\"; exec sleep 300\" </dev/null >/dev/null 2>&1 "
    "&)'\n"
    "exec sleep 300\n";
constexpr std::size_t kEscapingPassPids = 3;

TEST(IndexPass, EndsWithEveryDescendantWhenTheDaemonEndsOrItsTimeIsUp) {
  struct Case {
    std::string_view name;
    std::vector<std::string> env;
    std::function<void(const Home&, DaemonProcess&)> stop;
    bool daemon_ends;
  } cases[] = {
      {"shutdown command",
       {},
       [](const Home& h, DaemonProcess&) { (void)ask(h, "{\"type\":\"shutdown\"}\n"); },
       true},
      {"SIGTERM", {}, [](const Home&, DaemonProcess& d) { d.terminate(); }, true},
      // No successor starts: nothing but the daemon's death may end the pass.
      {"SIGKILL", {}, [](const Home&, DaemonProcess& d) { d.kill(); }, true},
      // The daemon goes on; a retry comes only after the settle time.
      {"time limit",
       {"OXEL_WATCHER_DIRTY_TIMEOUT_SECS=2", "OXEL_WATCHER_DIRTY_SETTLE_SECS=300"},
       [](const Home&, DaemonProcess&) {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    install_index_program(home, kEscapingPass);
    DaemonProcess d(home, {}, c.env);
    ASSERT_TRUE(testing::eventually(
        [&] { return read_pids(home.dir() / "pass-pids").size() == kEscapingPassPids; }, 20s));
    const auto pass = hold_pids(home.dir() / "pass-pids");
    c.stop(home, d);
    if (c.daemon_ends) {
      ASSERT_TRUE(d.wait_exit(15s).has_value());
    }
    for (const auto& p : pass) {
      EXPECT_TRUE(testing::eventually([&] { return p.ended(); }, 15s)) << p.pid();
      p.kill();
    }
    if (!c.daemon_ends) {
      EXPECT_TRUE(home.wait_for_log("dirty driver: exceeded 2s; terminating its process tree"));
      d.interrupt();
      ASSERT_TRUE(d.wait_exit(15s).has_value());
    }
  }
}

// Counts its runs and ends at once.
constexpr std::string_view kCountingPass = "echo run >> \"$HOME/pass-runs\"\nexit 0\n";

std::size_t pass_runs(const Home& home) {
  std::ifstream in(home.dir() / "pass-runs");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(IndexPass, TheDaemonsOwnRuntimeFilesMakeNoRowsAndNoPasses) {
  Home home;
  install_index_program(home, kCountingPass);
  DaemonProcess d(home, {}, {"OXEL_WATCHER_DIRTY_SETTLE_SECS=1"});
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  // The probe's pass at start, then one pass for one change.
  ASSERT_TRUE(testing::eventually([&] { return pass_runs(home) >= 1; }, 20s));
  const auto note = home.protocols_dir() / "note.txt";
  std::ofstream(note) << "x";
  ASSERT_TRUE(testing::eventually([&] { return has_row(home, note); }, 15s));
  ASSERT_TRUE(testing::eventually([&] { return pass_runs(home) >= 2; }, 20s));
  // Several settle times without a change: a pass that caused the next one would show here.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(pass_runs(home), 2u);
  auto c = Connection::open(home.database());
  ASSERT_TRUE(c.has_value());
  auto st = c->prepare("SELECT abs_path FROM file_events WHERE abs_path LIKE ?1");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->bind(1, SqlValue((home.protocols_dir() / "oxel/runtime").string() + "%")).has_value());
  auto row = st->step();
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(*row) << "a row for " << st->column_text(0).value_or("");
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

TEST(IndexPass, RestartAfterAKilledDaemonEndsTheOrphanedPassFirst) {
  Home home;
  install_index_program(home, kLongPass);
  std::vector<platform::HeldProcess> orphans;
  {
    DaemonProcess first(home);
    ASSERT_TRUE(testing::eventually([&] { return read_pids(home.dir() / "pass-pids").size() == 2; }, 10s));
    orphans = hold_pids(home.dir() / "pass-pids");
    // The daemon writes the pass down just after starting it; a slow (sanitizer) build may not be there yet.
    ASSERT_TRUE(testing::eventually(
        [&] {
          return std::filesystem::exists(home.protocols_dir() / "oxel/runtime/oxel-watcher-dirty-pass");
        },
        10s));
    first.kill();
  }
  DaemonProcess second(home);
  for (const auto& p : orphans) EXPECT_TRUE(testing::eventually([&] { return p.ended(); }, 10s)) << p.pid();
  // The new daemon runs its own pass.
  EXPECT_TRUE(testing::eventually([&] { return read_pids(home.dir() / "pass-pids").size() == 4; }, 10s));
  for (const auto& p : orphans) p.kill();
  second.interrupt();
  ASSERT_TRUE(second.wait_exit(15s).has_value());
}

// The command line of process `pid` (its NUL-separated arguments); empty once it is gone.
std::string command_line(int pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processes of `root`'s tree (itself included) that run with `root`'s command line, held.
std::vector<platform::HeldProcess> hold_copies(int root) {
  const auto all = platform::list_processes();
  if (!all) return {};
  std::map<int, int> parent;
  for (const auto& p : *all) parent[p.pid] = p.ppid;
  const std::string line = command_line(root);
  std::vector<platform::HeldProcess> copies;
  for (const auto& p : *all) {
    int up = p.pid;
    while (up > 1 && up != root && parent.contains(up)) up = parent[up];
    if (up != root || command_line(p.pid) != line) continue;
    if (auto held = platform::HeldProcess::hold(p.pid)) copies.push_back(std::move(*held));
  }
  return copies;
}

// The keeper of the running pass: the parent of its first process (the first pid the pass wrote).
std::optional<int> pass_keeper(const Home& home) {
  const auto pids = read_pids(home.dir() / "pass-pids");
  if (pids.empty()) return std::nullopt;
  const auto first = platform::read_process(pids.front());
  if (!first) return std::nullopt;
  return first->ppid;
}

// Resident memory of `pid` in KiB (VmRSS), or nullopt when it cannot be read.
std::optional<long> resident_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// The instance file of the watcher `pid` in `home`'s runtime folder; nullopt when there is none.
std::optional<fs::path> instance_file(const Home& home, int pid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home.pid_file().parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("vorlane-instance-oxel-watcher-") &&
        name.find(fmt::format("-{}-", pid)) != std::string::npos && !name.ends_with(".new"))
      return entry.path();
  }
  return std::nullopt;
}

// The watcher and its pass's keeper killed at the same instant (as "pkill -9" of the product would): no
// one is left to end the pass, whose processes (one in a session of its own, one orphaned by a double
// fork) live on. The next watcher of the same home ends every one of them, also when the first one's
// instance file had been removed while it ran (a clean-up of its runtime folder: the watcher makes it
// again on its heartbeat); a watcher of another home that still runs keeps its pass.
TEST(IndexPass, AfterTheWatcherAndItsKeeperWereKilledTogetherTheNextWatcherEndsThePass) {
  // The heartbeat comes every minute; a loaded machine may add to it.
  constexpr auto kHeartbeatWait = 150s;
  Home other;
  install_index_program(other, kEscapingPass);
  DaemonProcess running(other);
  ASSERT_TRUE(testing::eventually(
      [&] { return read_pids(other.dir() / "pass-pids").size() == kEscapingPassPids; }, 20s));
  const auto other_pass = hold_pids(other.dir() / "pass-pids");
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "instance file removed while it ran" : "instance file kept");
    Home home;
    install_index_program(home, kEscapingPass);
    std::vector<platform::HeldProcess> left;
    {
      DaemonProcess first(home);
      ASSERT_TRUE(testing::eventually(
          [&] { return read_pids(home.dir() / "pass-pids").size() == kEscapingPassPids; }, 20s));
      left = hold_pids(home.dir() / "pass-pids");
      if (removed) {
        const auto file = instance_file(home, first.pid());
        ASSERT_TRUE(file.has_value());
        fs::remove(*file);
        EXPECT_TRUE(
            testing::eventually([&] { return instance_file(home, first.pid()).has_value(); }, kHeartbeatWait))
            << "the instance file was not made again";
      }
      const auto keeper = pass_keeper(home);
      ASSERT_TRUE(keeper.has_value());
      const int together[] = {first.pid(), *keeper};
      ASSERT_TRUE(platform::testing::kill_together(together, 30s));
      first.kill();  // reaped
      std::this_thread::sleep_for(500ms);
      for (const auto& p : left) ASSERT_FALSE(p.ended()) << p.pid() << ": nothing is left to end";
    }
    DaemonProcess second(home);
    for (const auto& p : left)
      EXPECT_TRUE(testing::eventually([&] { return p.ended(); }, 10s)) << p.pid() << " outlived its watcher";
    EXPECT_TRUE(testing::eventually(
        [&] {
          for (const auto& m : home.log_messages())
            if (m.starts_with("dirty driver: ended ") && m.ends_with(" left by an earlier watcher"))
              return true;
          return false;
        },
        10s));
    for (const auto& p : other_pass) EXPECT_FALSE(p.ended()) << p.pid() << " of a running watcher was ended";
    for (const auto& p : left) p.kill();
    second.interrupt();
    EXPECT_TRUE(second.wait_exit(15s).has_value());
  }
  running.interrupt();
  EXPECT_TRUE(running.wait_exit(15s).has_value());
  for (const auto& p : other_pass) p.kill();
}

TEST(IndexPass, KillingEveryProcessThatRunsTheWatcherEndsThePass) {
  Home home;
  install_index_program(home, kEscapingPass);
  DaemonProcess d(home);
  ASSERT_TRUE(testing::eventually(
      [&] { return read_pids(home.dir() / "pass-pids").size() == kEscapingPassPids; }, 20s));
  const auto pass = hold_pids(home.dir() / "pass-pids");
  // As a "kill -9" of every process named as the watcher would: its copies first, then the daemon.
  for (const auto& copy : hold_copies(d.pid())) {
    if (copy.pid() != d.pid()) copy.kill();
  }
  d.kill();
  for (const auto& p : pass) {
    EXPECT_TRUE(testing::eventually([&] { return p.ended(); }, 15s)) << p.pid() << " outlived the watcher";
    p.kill();
  }
}

TEST(IndexPass, RunsUnderTheSmallKeeperProgramBesideTheWatcher) {
  Home home;
  install_index_program(home, kLongPass);
  DaemonProcess d(home);
  ASSERT_TRUE(testing::eventually([&] { return read_pids(home.dir() / "pass-pids").size() == 2; }, 20s));
  const auto pass = hold_pids(home.dir() / "pass-pids");
  const auto keeper = pass_keeper(home);
  ASSERT_TRUE(keeper.has_value());
  EXPECT_NE(*keeper, d.pid());
  const auto info = platform::read_process(*keeper);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->exe, fs::path(build_paths::kOxelWatcherBin).parent_path() / "vorlane-pty-keeper");
  EXPECT_NE(command_line(*keeper), command_line(d.pid()));
  // A copy of the daemon would carry the daemon's memory; the keeper program needs little.
  constexpr long kSmallKib = 8 * 1024;
  const auto keeper_kib = resident_kib(*keeper);
  ASSERT_TRUE(keeper_kib.has_value());
  EXPECT_LT(*keeper_kib, kSmallKib) << "the daemon holds " << resident_kib(d.pid()).value_or(-1) << " KiB";
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
  for (const auto& p : pass) p.kill();
}

TEST(IndexPass, ALostKeeperEndsThePassAtOnceAndTheNextChangeRunsANewOne) {
  Home home;
  install_index_program(home, kEscapingPass);
  // The default time limit (an hour): only the keeper's loss can end the pass within the test.
  DaemonProcess d(home, {}, {"OXEL_WATCHER_DIRTY_SETTLE_SECS=1"});
  // The pass starts before the roots are watched: the change below must come after.
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  ASSERT_TRUE(testing::eventually(
      [&] { return read_pids(home.dir() / "pass-pids").size() == kEscapingPassPids; }, 20s));
  const auto pass = hold_pids(home.dir() / "pass-pids");
  const auto keeper_pid = pass_keeper(home);
  ASSERT_TRUE(keeper_pid.has_value());
  auto keeper = platform::HeldProcess::hold(*keeper_pid);
  ASSERT_TRUE(keeper.has_value());
  keeper->kill();
  for (const auto& p : pass) {
    EXPECT_TRUE(testing::eventually([&] { return p.ended(); }, 10s)) << p.pid() << " outlived its keeper";
    p.kill();
  }
  EXPECT_TRUE(home.wait_for_log("dirty driver: process keeper lost; ending its process tree", 10s))
      << home.read(home.log_file());
  const auto note = home.protocols_dir() / "after-keeper.txt";
  std::ofstream(note) << "x";
  ASSERT_TRUE(testing::eventually([&] { return has_row(home, note); }, 15s)) << home.read(home.log_file());
  EXPECT_TRUE(testing::eventually(
      [&] { return read_pids(home.dir() / "pass-pids").size() == 2 * kEscapingPassPids; }, 20s))
      << home.read(home.log_file());
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
  for (const auto& p : hold_pids(home.dir() / "pass-pids")) p.kill();
}

TEST(IndexPass, DeferredLineFarBeforeTheEndOfTheOutputStillDefersThePass) {
  Home home;
  // The verdict line, then more than the output kept for messages.
  install_index_program(home,
                        "echo 'dirty: deferred'\n"
                        "yes 'filler line of the index program' | head -n 100000\n"
                        "exit 0\n");
  DaemonProcess d(home, {}, {"OXEL_WATCHER_DIRTY_SETTLE_SECS=60"});
  EXPECT_TRUE(home.wait_for_log("dirty driver: pass deferred", 15s));
  EXPECT_FALSE(home.log_has("dirty driver: pass complete"));
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

TEST(CorpusPolicy, AProductHoldingItsLockDoesNotDelayRecording) {
  Home home;
  const auto store = home.dir() / ".vorlane/brantle";
  const auto policy_root = home.dir() / "indexed";
  fs::create_directories(store);
  fs::create_directories(policy_root);
  std::ofstream(store / "indexed.db") << "";
  std::ofstream(store / ".registry") << policy_root.string() << "\tindexed.db\n";
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line()));

  auto fd = platform::open_lock_file(tesscache::policy_lock_path("brantle", policy_root, store), true);
  ASSERT_TRUE(fd.has_value());
  auto held = platform::try_lock_file(fd->get(), platform::LockMode::kExclusive);
  ASSERT_TRUE(held.has_value());
  std::ofstream(store / ".registry", std::ios::app) << "# reindexing\n";  // the store changed

  // Were the envelopes to wait for the load, each would wait for the product's lock until the lease's limit
  // (5 s): 4 writes one after the other would take 20 s at least. Unhindered, each takes about one batch
  // window; the bound leaves room for a loaded machine.
  constexpr int kWrites = 4;
  constexpr auto kBound = std::chrono::seconds(15);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) {
    const auto file = home.protocols_dir() / fmt::format("note{}.txt", i);
    std::ofstream(file) << "x";
    ASSERT_TRUE(testing::eventually([&] { return has_row(home, file); }, 30s));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, kBound) << kWrites << " writes took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                             << " ms";
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

// A Brantle policy database `name` in `store` that covers `policy_root` (files ending in "." `extension`);
// the registry is left alone.
std::optional<Connection> write_brantle_policy(const fs::path& store, std::string_view name,
                                               const fs::path& policy_root, std::string_view extension) {
  fs::create_directories(store);
  fs::create_directories(policy_root);
  auto product = Connection::open(store / name);
  if (!product) return std::nullopt;
  if (!product
           ->execute_batch(fmt::format(
               "CREATE TABLE brantle_meta (id INTEGER PRIMARY KEY, index_root TEXT, corpus_policy TEXT);"
               "INSERT INTO brantle_meta VALUES (1, '{}', '{{\"schema\":\"brantle.corpus-policy.v1\","
               "\"extensions\":[\"{}\"],\"scope_ignores\":[],\"extra_ignores\":[],"
               "\"wasm_output_pkg_roots\":[],\"additional_roots\":[]}}');",
               policy_root.string(), extension))
           .has_value())
    return std::nullopt;
  return std::move(*product);
}

// Points the store's registry at one database for `policy_root`.
void write_registry(const fs::path& store, const fs::path& policy_root, std::string_view database) {
  std::ofstream(store / ".registry") << policy_root.string() << "\t" << database << "\n";
}

// A Brantle store at `store` whose policy covers `policy_root` (".txt" files); returns its database.
std::optional<Connection> write_brantle_store(const fs::path& store, const fs::path& policy_root) {
  auto product = write_brantle_policy(store, "indexed.db", policy_root, "txt");
  if (product) write_registry(store, policy_root, "indexed.db");
  return product;
}

TEST(CorpusPolicy, AnEmptyStoreVariableCountsAsUnset) {
  Home home;
  ASSERT_TRUE(write_brantle_store(home.dir() / ".vorlane/brantle", home.protocols_dir() / "indexed"));
  DaemonProcess d(home, {}, {"BRANTLE_HOME="});
  ASSERT_TRUE(home.wait_for_log(listening_line(), 20s));
  EXPECT_TRUE(home.log_has("Loaded 1 covered corpus policies"));
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

TEST(CorpusPolicy, APolicyDatabaseBusyAtStartIsReadOnceItIsFree) {
  Home home;
  const auto store = home.dir() / ".vorlane/brantle";
  const auto policy_root = home.protocols_dir() / "indexed";
  auto product = write_brantle_store(store, policy_root);
  ASSERT_TRUE(product.has_value());
  // The product holds its database: readers are shut out until it lets go, which changes no file.
  ASSERT_TRUE(product->execute_batch("BEGIN EXCLUSIVE;").has_value());
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), 20s));
  ASSERT_TRUE(product->execute_batch("ROLLBACK;").has_value());
  const auto loaded = [&] {
    for (const auto& m : home.log_messages())
      if (m == "Refreshed 1 covered corpus policies" || m == "Loaded 1 covered corpus policies") return true;
    return false;
  };
  // Recording goes on; the policy is picked up without any further change to the product's files.
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::ofstream(home.protocols_dir() / "poke.txt") << "x";
        return loaded();
      },
      20s));
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

// Ctrl-C ends the daemon with status 0 (in a sanitizer build: with no report either).
void interrupt_and_expect_clean_exit(DaemonProcess& d) {
  d.interrupt();
  const auto status = d.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << d.stderr_text();
  EXPECT_FALSE(status->signal);
}

// ".log" files are recorded only where a policy covers them; the registry switches the policy from one
// folder to the other, and the file written right after each switch is the first one it covers.
TEST(CorpusPolicy, TheFirstFileANewPolicyCoversGetsItsRow) {
  Home home;
  const auto store = home.dir() / ".vorlane/brantle";
  const fs::path roots[] = {home.protocols_dir() / "corpus-a", home.protocols_dir() / "corpus-b"};
  const std::string_view databases[] = {"a.db", "b.db"};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(write_brantle_policy(store, databases[i], roots[i], "log"));
  write_registry(store, roots[0], databases[0]);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), 30s));
  ASSERT_TRUE(home.log_has("Loaded 1 covered corpus policies"));
  for (int i = 1; i <= 4; ++i) {
    const int now = i % 2;
    write_registry(store, roots[now], databases[now]);
    const auto file = roots[now] / fmt::format("after-switch-{}.log", i);
    std::ofstream(file) << "x";
    ASSERT_TRUE(testing::eventually([&] { return has_row(home, file); }, 30s))
        << "switch " << i << ": no row for " << file << "\n"
        << home.read(home.log_file());
  }
  interrupt_and_expect_clean_exit(d);
}

// A policy change that newly covers many files, and a stop while their rows are being made: the process
// ends within the drain limit, the warning names the rescan that was cut short (not the drain limit), the
// own worker row is marked stopped, and only the folder that rescan had not finished gets a rescan row;
// the watch roots get none at the next start.
TEST(CorpusPolicy, AStopDuringAPolicyRescanEndsAtOnceAndOnlyItsFolderIsRescanned) {
  // Enough files that walking and recording them outlasts the stop on any machine.
  constexpr int kFiles = 60000;
  constexpr auto kDrainLimit = std::chrono::seconds(5);
  // From the lock files' release (a successor may start then) to the end of the process.
  constexpr auto kReleaseToExit = std::chrono::milliseconds(1500);
  Home home;
  const auto store = home.dir() / ".vorlane/brantle";
  const fs::path roots[] = {home.protocols_dir() / "corpus-a", home.protocols_dir() / "corpus-b"};
  ASSERT_TRUE(write_brantle_policy(store, "a.db", roots[0], "log"));
  ASSERT_TRUE(write_brantle_policy(store, "b.db", roots[1], "log"));
  write_registry(store, roots[0], "a.db");
  for (int i = 0; i < kFiles; ++i) {
    const auto dir = roots[1] / fmt::format("d{}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("f{}.log", i)) << "x";
  }
  std::optional<DaemonProcess> d(std::in_place, home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), 60s));
  const auto first_pid = d->pid();
  write_registry(store, roots[1], "b.db");
  ASSERT_TRUE(home.wait_for_log("Refreshed 1 covered corpus policies", 30s)) << home.read(home.log_file());
  const auto stop = std::chrono::steady_clock::now();
  d->interrupt();
  ASSERT_TRUE(home.wait_for_log("🧹 Lock files cleaned up", 60s)) << home.read(home.log_file());
  const auto released = std::chrono::steady_clock::now();
  const auto status = d->wait_exit(60s);
  const auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(end - released, kReleaseToExit) << "alive " << ms(end - released) << " ms after the release";
  EXPECT_LT(end - stop, kDrainLimit + kReleaseToExit) << "the stop took " << ms(end - stop) << " ms";

  const auto count = [&](const std::string& sql, std::initializer_list<SqlValue> params) {
    auto c = Connection::open(home.database());
    if (!c) return std::int64_t{-1};
    auto st = c->prepare(sql);
    if (!st || !st->bind_all(params)) return std::int64_t{-1};
    auto r = st->step();
    return r && *r ? st->column_int64(0) : std::int64_t{-1};
  };
  const auto under_b = [&] {
    return count("SELECT count(DISTINCT abs_path) FROM file_events WHERE abs_path LIKE ?1",
                 {SqlValue(roots[1].string() + "/%")});
  };
  // Rescan rows (a folder's "change") of `folder` after the row `after`.
  const auto rescans_of = [&](const fs::path& folder, std::int64_t after) {
    return count(
        "SELECT count(*) FROM file_events WHERE abs_path = ?1 AND event_type = 'change' AND is_directory = 1 "
        "AND id > ?2",
        {SqlValue(folder.string()), SqlValue(after)});
  };
  const auto recorded = under_b();
  const auto stopped_at = count("SELECT coalesce(max(id), 0) FROM file_events", {});
  EXPECT_FALSE(home.log_has("Recorded changes were not all written within 5s; the next start rescans"))
      << home.read(home.log_file());
  EXPECT_EQ(count("SELECT count(*) FROM worker_status WHERE pid = ?1 AND status = 'stopped'",
                  {SqlValue(std::int64_t{first_pid})}),
            1);
  if (recorded < kFiles) {
    EXPECT_TRUE(home.log_has(fmt::format(
        "Policy rescan cut short by the shutdown; requested a rescan of 1 folders it had not finished")))
        << home.read(home.log_file());
    EXPECT_EQ(rescans_of(roots[1], 0), 1) << home.read(home.log_file());
  }
  d.emplace(home);
  ASSERT_TRUE(testing::eventually(
      [&] { return std::ranges::count(home.log_messages(), listening_line()) == 2; }, 60s));
  EXPECT_TRUE(testing::eventually([&] { return under_b() == kFiles || rescans_of(roots[1], 0) > 0; }, 30s))
      << recorded << " of " << kFiles << " files had rows at the stop, " << under_b()
      << " now, and no rescan row of the folder\n"
      << home.read(home.log_file());
  // The watch roots are not rescanned.
  EXPECT_EQ(rescans_of(home.protocols_dir(), stopped_at), 0);
  EXPECT_EQ(rescans_of(home.dir() / ".vorlane", stopped_at), 0);
  EXPECT_FALSE(home.log_has("Previous daemon did not end cleanly; requested a rescan of 2 watch roots"));
  interrupt_and_expect_clean_exit(*d);
}

// A database file deleted under the running daemon is made again with a rescan row for every root; the
// subscribers hear of those rows and an index pass runs, as after an unclean end.
TEST(IndexPass, ADatabaseMadeAgainIsAnnouncedAndIndexed) {
  Home home;
  install_index_program(home, kCountingPass);
  DaemonProcess d(home, {}, {"OXEL_WATCHER_DIRTY_SETTLE_SECS=1"});
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  testing::SocketClient subscriber;
  ASSERT_TRUE(subscriber.connect(home.socket()));
  subscriber.send("{\"type\":\"subscribe\"}\n");
  ASSERT_EQ(subscriber.read_line(), R"({"success":true,"message":"Subscribed to notifications"})");
  // The probe's pass at start.
  ASSERT_TRUE(testing::eventually([&] { return pass_runs(home) >= 1; }, 20s));
  std::this_thread::sleep_for(3s);  // several settle times: no further pass without a change
  const auto passes = pass_runs(home);

  // Only the removal itself is seen: the database folder's own files make no rows.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(home.database().string() + suffix);
  const std::string rescan =
      "\"event_type\":\"change\",\"abs_path\":\"" + home.protocols_dir().string() + "\"";
  std::optional<std::string> line;
  EXPECT_TRUE(testing::eventually(
      [&] {
        line = subscriber.read_line(1s);
        return line && line->find(rescan) != std::string::npos;
      },
      20s))
      << (line ? *line : "no line") << "\n"
      << home.read(home.log_file());
  EXPECT_TRUE(testing::eventually([&] { return pass_runs(home) > passes; }, 20s))
      << home.read(home.log_file());
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

// The product holds its lock while the daemon starts, so the start-up load fails and nothing is covered;
// the covered file is written after the lock is freed, or while it is still held (the load that file's
// batch starts fails too, and no later event comes to start another).
TEST(CorpusPolicy, APolicyLeaseHeldAtStartIsReadOnceFreedAndItsFirstFileGetsItsRow) {
  const auto failed_refresh = [](const Home& home) {
    for (const auto& m : home.log_messages())
      if (m.starts_with("Cannot refresh corpus policy cache: ")) return true;
    return false;
  };
  for (const bool written_while_held : {false, true}) {
    SCOPED_TRACE(written_while_held ? "written while held" : "written once freed");
    Home home;
    const auto store = home.dir() / ".vorlane/brantle";
    const auto policy_root = home.protocols_dir() / "corpus";
    ASSERT_TRUE(write_brantle_policy(store, "corpus.db", policy_root, "log"));
    write_registry(store, policy_root, "corpus.db");
    auto fd = platform::open_lock_file(tesscache::policy_lock_path("brantle", policy_root, store), true);
    ASSERT_TRUE(fd.has_value());
    std::optional<platform::FileLock> held;
    if (auto lock = platform::try_lock_file(fd->get(), platform::LockMode::kExclusive); lock) {
      held.emplace(std::move(*lock));
    }
    ASSERT_TRUE(held.has_value());
    DaemonProcess d(home);
    ASSERT_TRUE(home.wait_for_log("Loaded 0 covered corpus policies", 60s)) << home.read(home.log_file());
    const auto file = policy_root / "first.log";
    if (written_while_held) {
      std::ofstream(file) << "x";
      ASSERT_TRUE(testing::eventually([&] { return failed_refresh(home); }, 60s))
          << home.read(home.log_file());
      held.reset();
    } else {
      held.reset();
      std::ofstream(file) << "x";
    }
    EXPECT_TRUE(testing::eventually([&] { return has_row(home, file); }, 30s)) << home.read(home.log_file());
    interrupt_and_expect_clean_exit(d);
  }
}

TEST(ControlPipe, RunningOutOfDescriptorsBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors inside the daemon and report false errors without them.
  GTEST_SKIP() << "not meaningful in a sanitizer build";
#endif
  Home home;
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  std::this_thread::sleep_for(300ms);  // start-up's passing descriptors (the index program's pipes) are gone
  rlimit old{};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  // A new descriptor takes the lowest free number: with the limit there, none can be made.
  std::set<int> open_now;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", d.pid())))
    open_now.insert(std::stoi(e.path().filename().string()));
  int lowest_free = 0;
  while (open_now.contains(lowest_free)) ++lowest_free;
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  testing::SocketClient client;
  ASSERT_TRUE(client.connect(home.socket()));
  client.send("{\"type\":\"status\"}\n");
  std::this_thread::sleep_for(1500ms);
  std::size_t failures = 0;
  for (const auto& m : home.log_messages()) failures += m.starts_with("Failed to accept connection") ? 1 : 0;
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, 3u) << "the accept loop spins";

  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  const auto reply = ask(home, "{\"type\":\"status\"}\n");
  ASSERT_TRUE(reply.has_value()) << home.read(home.log_file());
  EXPECT_TRUE(reply->starts_with("{\"success\":true,\"pid\":")) << *reply;
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

TEST(Logging, LogFolderAndFileAreTheUsersAlone) {
  Home home;
  // An existing, too open folder and file are tightened as well.
  fs::create_directories(home.log_file().parent_path());
  std::ofstream(home.log_file()) << "";
  fs::permissions(home.log_file().parent_path(), fs::perms::all);
  fs::permissions(home.log_file(), fs::perms::all);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  struct stat folder {
  }, file{};
  ASSERT_EQ(::stat(home.log_file().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(home.log_file().c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

}  // namespace
}  // namespace vorlane::watcher::e2e
