// The real daemon after things went wrong around it: a predecessor that crashed with the same process id,
// its database deleted while it runs, and no threads to be had at start.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "daemon_process.h"
#include "oxel_watcher/db.h"

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;

std::string listening_line() {
  return "✅ Control server listening at: vorlane-oxel-watcher-control";
}

// Opens the database only when it is there (opening creates a missing file).
std::optional<Connection> open_existing(const Home& home) {
  if (!fs::exists(home.database())) return std::nullopt;
  auto c = Connection::open(home.database());
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::int64_t scalar(const Home& home, const std::string& sql, std::initializer_list<SqlValue> params = {}) {
  auto c = open_existing(home);
  if (!c) return -1;
  auto st = c->prepare(sql);
  if (!st || !st->bind_all(params)) return -1;
  auto r = st->step();
  return r && *r ? st->column_int64(0) : -1;
}

std::int64_t rows_for(const Home& home, const fs::path& path) {
  return scalar(home, "SELECT count(*) FROM file_events WHERE abs_path = ?1", {path.string()});
}

// Rescan rows of `root`: a "change" of the folder itself.
std::int64_t rescan_rows(const Home& home, const fs::path& root) {
  return scalar(home,
                "SELECT count(*) FROM file_events WHERE abs_path = ?1 AND event_type = 'change' AND "
                "is_directory = 1",
                {root.string()});
}

void register_root(const Home& home, const fs::path& root) {
  fs::create_directories(root);
  auto c = open_watcher_database(home.database().parent_path());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(add_watch_path(*c, root.string(), "test").has_value());
}

// Runs the daemon as the first process of a new process namespace: every such daemon has process id 1.
std::vector<std::string> same_pid_wrapper() {
  return {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child"};
}

// Whether `command` run under `wrapper` succeeds (by default: whether the wrapper itself works).
bool wrapper_works(const std::vector<std::string>& wrapper,
                   const std::vector<std::string>& command = {"true"}) {
  platform::ChildSpawnOptions options;
  options.program = wrapper.front();
  options.args.assign(wrapper.begin() + 1, wrapper.end());
  options.args.insert(options.args.end(), command.begin(), command.end());
  auto child = platform::spawn_child(options);
  if (!child) return false;
  auto status = platform::wait_child(child->pid);
  return status && status->code == 0 && !status->signal;
}

// Copies the watcher, with the keeper program it looks for beside itself, into `dir`; the copy's path.
fs::path copy_watcher_into(const fs::path& dir) {
  const fs::path built(build_paths::kOxelWatcherBin);
  fs::create_directories(dir);
  for (const fs::path& program : {built, built.parent_path() / "vorlane-pty-keeper"}) {
    if (fs::exists(program)) fs::copy_file(program, dir / program.filename());
  }
  return dir / built.filename();
}

TEST(Recovery, ACrashIsReconciledWhenTheNewDaemonHasTheOldProcessId) {
  if (!wrapper_works(same_pid_wrapper())) GTEST_SKIP() << "no process namespaces here";
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  {
    DaemonProcess first(home, {}, {}, same_pid_wrapper());
    ASSERT_TRUE(home.wait_for_log(listening_line(), 20s));
    ASSERT_EQ(scalar(home, "SELECT count(*) FROM worker_status WHERE pid = 1 AND status = 'running'"), 1);
    first.kill();  // the namespace goes with it
  }
  ASSERT_EQ(rescan_rows(home, root), 0);
  DaemonProcess second(home, {}, {}, same_pid_wrapper());
  ASSERT_TRUE(testing::eventually(
      [&] { return std::ranges::count(home.log_messages(), listening_line()) == 2; }, 20s));
  for (const auto& r : {root, home.protocols_dir()}) EXPECT_EQ(rescan_rows(home, r), 1) << r;
  EXPECT_TRUE(home.log_has_start("Previous daemon did not end cleanly; requested a rescan of"));
  second.kill();  // unshare passes no signal on: the daemon goes with it
}

TEST(Recovery, ADatabaseDeletedWhileRunningIsCreatedAgainWithARescanOfEveryRoot) {
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  const auto before = root / "before.txt";
  std::ofstream(before) << "x";
  ASSERT_TRUE(testing::eventually([&] { return rows_for(home, before) > 0; }, 15s));

  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(home.database().string() + suffix);
  const auto after = root / "after.txt";
  std::ofstream(after) << "x";
  EXPECT_TRUE(testing::eventually([&] { return rows_for(home, after) > 0; }, 20s))
      << home.read(home.log_file());
  for (const auto& r : {root, home.protocols_dir()}) EXPECT_GE(rescan_rows(home, r), 1) << r;
  // The new file carries on: the roots to watch and the daemon's own row are in it.
  EXPECT_EQ(scalar(home, "SELECT count(*) FROM watch_paths WHERE path = ?1", {root.string()}), 1);
  EXPECT_EQ(scalar(home, "SELECT count(*) FROM worker_status WHERE pid = ?1 AND status = 'running'",
                   {static_cast<std::int64_t>(d.pid())}),
            1);
  bool logged = false;
  for (const auto& line : [&] {
         std::ifstream in(home.log_file());
         std::vector<std::string> lines;
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }()) {
    logged = logged || (line.find(" ERROR ") != std::string::npos &&
                        line.find("was deleted or replaced while in use") != std::string::npos);
  }
  EXPECT_TRUE(logged) << home.read(home.log_file());
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(15s).has_value());
}

// The database file replaced under the running daemon in the ways a user does it: deleted alone (its
// write-ahead log and shared-memory files left beside it), a backup moved over it, emptied in place. The
// file then in place is what the daemon carries on with: the roots and the user's exclusions reach it, every
// root gets a rescan row, new changes get rows, and a restart still watches the user's folder.
TEST(Recovery, ADatabaseReplacedUnderTheDaemonKeepsTheRootsAndWhatWasPutInItsPlace) {
  struct Case {
    std::string_view name;
    // Replaces the live file; `backup` is a copy of it taken after "before.txt" was recorded.
    std::function<void(const Home&, const fs::path& backup)> replace;
    bool backup_kept;  // the backup's own rows are what the daemon then reads
  };
  const Case cases[] = {
      {"deleted alone", [](const Home& h, const fs::path&) { fs::remove(h.database()); }, false},
      {"backup moved over it",
       [](const Home& h, const fs::path& backup) { fs::rename(backup, h.database()); }, true},
      {"emptied in place", [](const Home& h, const fs::path&) { fs::resize_file(h.database(), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const auto root = home.dir() / "proj";
    register_root(home, root);
    {
      auto db = open_watcher_database(home.database().parent_path());
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(
          db->execute("INSERT INTO user_exclusions (exclusion_type, pattern) VALUES ('folder', 'skipme')")
              .has_value());
    }
    std::optional<DaemonProcess> d(std::in_place, home);
    ASSERT_TRUE(home.wait_for_log(listening_line()));
    const auto before = root / "before.txt";
    std::ofstream(before) << "x";
    ASSERT_TRUE(testing::eventually([&] { return rows_for(home, before) > 0; }, 15s));
    // A copy of the file as it is now, marked so that it can be told from the live one.
    const auto backup = home.dir() / "backup.db";
    {
      auto live = open_existing(home);
      ASSERT_TRUE(live.has_value());
      ASSERT_TRUE(live->execute("VACUUM INTO ?1", {backup.string()}).has_value());
      auto copy = Connection::open(backup);
      ASSERT_TRUE(copy.has_value());
      ASSERT_TRUE(copy->execute("INSERT INTO file_events (ts, event_type, abs_path) VALUES (1, 'create', "
                                "'backup-marker')")
                      .has_value());
    }
    // Rows the live file has and the backup lacks, still in the live file's write-ahead log.
    const auto between = root / "between.txt";
    std::ofstream(between) << "x";
    ASSERT_TRUE(testing::eventually([&] { return rows_for(home, between) > 0; }, 15s));

    c.replace(home, backup);
    // Nothing here opens the file before the daemon took it up: any other reader could otherwise apply
    // the old file's log to the one now in place (the last connection to a file writes its log back).
    ASSERT_TRUE(testing::eventually(
        [&] { return home.log_has_start("Database created again; requested a rescan of"); }, 20s))
        << home.read(home.log_file());
    const auto after = root / "after.txt";
    std::ofstream(after) << "x";
    EXPECT_TRUE(testing::eventually([&] { return rows_for(home, after) > 0; }, 20s))
        << home.read(home.log_file());
    for (const auto& r : {root, home.protocols_dir()}) EXPECT_GE(rescan_rows(home, r), 1) << r;
    EXPECT_EQ(scalar(home, "SELECT count(*) FROM watch_paths WHERE path = ?1", {root.string()}), 1);
    EXPECT_EQ(scalar(home, "SELECT count(*) FROM user_exclusions WHERE pattern = 'skipme'"), 1);
    EXPECT_EQ(scalar(home, "SELECT count(*) FROM file_events WHERE abs_path = 'backup-marker'"),
              c.backup_kept ? 1 : 0);
    EXPECT_EQ(rows_for(home, between), 0);
    EXPECT_EQ(scalar(home, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
    for (const auto& m : home.log_messages())
      EXPECT_FALSE(m.starts_with("Cannot carry the watch over to the new database")) << m;

    // The next start watches the user's folder still.
    d->interrupt();
    ASSERT_TRUE(d->wait_exit(15s).has_value());
    d.emplace(home);
    ASSERT_TRUE(testing::eventually(
        [&] { return std::ranges::count(home.log_messages(), listening_line()) == 2; }, 20s));
    const auto later = root / "later.txt";
    std::ofstream(later) << "x";
    EXPECT_TRUE(testing::eventually([&] { return rows_for(home, later) > 0; }, 15s))
        << home.read(home.log_file());
    d->interrupt();
    ASSERT_TRUE(d->wait_exit(15s).has_value());
  }
}

// The user's process limit reached at start: before the run time has its threads, or after. (Another
// process of the same user, such as a second run of this test, may take the allowance first: either
// error is right then, only an abort is not.)
TEST(Startup, NoThreadsToBeHadEndsWithAnErrorNotAnAbort) {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    std::size_t processes;  // allowed to the user, the daemon itself included
  } cases[] = {{1}, {2}, {workers + 1}};
  for (const auto& c : cases) {
    if (c.processes == 2 && workers < 2) continue;
    // Not root, the daemon runs as this user, whose other processes count as well: only "no thread at
    // all" can be set up then.
    if (::geteuid() != 0 && c.processes > 1) continue;
    SCOPED_TRACE(c.processes);
    Home home;
    // Root ignores the limit: as root, the daemon runs as the unprivileged user nobody, from a copy in the
    // home given to that user (the build folder may sit where nobody cannot enter).
    std::vector<std::string> wrapper;
    fs::path program;
    if (::geteuid() == 0) {
      wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      program = copy_watcher_into(home.dir() / "bin");
      for (const auto& e : fs::recursive_directory_iterator(home.dir()))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(home.dir().c_str(), 65534, 65534), 0);
      if (wrapper_works(wrapper) && !wrapper_works(wrapper, {"test", "-x", program.string()})) {
        GTEST_SKIP() << "user 65534 cannot reach the test's folder " << home.dir().string()
                     << ": a folder above it is closed to other users (set TMPDIR to one that is not)";
      }
    }
    wrapper.insert(wrapper.end(), {"prlimit", fmt::format("--nproc={}", c.processes), "--"});
    if (!wrapper_works(wrapper)) GTEST_SKIP() << "cannot limit the processes of a user here";
    DaemonProcess d(home, {}, {}, wrapper, program);
    const auto status = d.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->signal) << *status->signal;
    EXPECT_NE(status->code, 0);
    const auto err = d.stderr_text();
    EXPECT_TRUE(err.find("Failed building the Runtime") != std::string::npos || err.starts_with("Error: "))
        << err;
  }
}

}  // namespace
}  // namespace vorlane::watcher::e2e
