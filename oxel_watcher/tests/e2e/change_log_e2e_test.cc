// The real daemon keeps file_events in step with the disk: across kernel-queue overflows, a watch root
// that is deleted and created again, rapid rewrites, shutdowns right after a burst and a killed
// predecessor.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "daemon_process.h"
#include "oxel_watcher/db.h"
#include "vorlane/platform/stopped_processes.h"

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::int64_t id = 0;
  std::string type;
  std::string path;
  bool is_directory = false;
  std::optional<std::int64_t> size;
};

std::vector<Row> rows(const Home& home) {
  std::vector<Row> out;
  auto c = Connection::open(home.database());
  if (!c) return out;
  auto st =
      c->prepare("SELECT id, event_type, abs_path, is_directory, file_size FROM file_events ORDER BY id");
  if (!st) return out;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    Row row{st->column_int64(0), st->column_text(1).value_or(""), st->column_text(2).value_or(""),
            st->column_int64(3) != 0, std::nullopt};
    if (!st->column_is_null(4)) row.size = st->column_int64(4);
    out.push_back(std::move(row));
  }
  return out;
}

// The last row of every path.
std::map<std::string, Row> last_rows(const Home& home) {
  std::map<std::string, Row> last;
  for (auto& r : rows(home)) last[r.path] = r;
  return last;
}

// The paths whose last row disagrees with the disk (a live row for a missing path, or no live row for an
// existing one), each with what was found.
std::vector<std::string> disagreeing(const Home& home, const std::vector<fs::path>& paths) {
  const auto last = last_rows(home);
  std::vector<std::string> wrong;
  for (const auto& p : paths) {
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(p, ec));
    const auto it = last.find(p.string());
    const bool live = it != last.end() && it->second.type != "unlink";
    if (exists != live) {
      wrong.push_back(fmt::format("{} exists={} last={}", p.string(), exists,
                                  it == last.end() ? "none" : it->second.type));
    }
  }
  return wrong;
}

std::int64_t scalar(const Home& home, const std::string& sql) {
  auto c = Connection::open(home.database());
  if (!c) return -1;
  auto st = c->prepare(sql);
  if (!st) return -1;
  auto r = st->step();
  return r && *r ? st->column_int64(0) : -1;
}

// Waits until every path in `paths` has at least one row.
bool wait_rows(const Home& home, const std::vector<fs::path>& paths, std::chrono::milliseconds limit = 30s) {
  return testing::eventually(
      [&] {
        std::set<std::string> seen;
        for (const auto& r : rows(home)) seen.insert(r.path);
        for (const auto& p : paths)
          if (!seen.contains(p.string())) return false;
        return true;
      },
      limit);
}

// The id of the last folder row for `root` with type "change" (a rescan or reconciliation row); 0 if none.
std::int64_t last_root_row(const Home& home, const fs::path& root) {
  std::int64_t id = 0;
  for (const auto& r : rows(home))
    if (r.path == root.string() && r.type == "change" && r.is_directory) id = r.id;
  return id;
}

// A sanitizer build on a loaded machine may take many seconds to start.
constexpr std::chrono::seconds kStartLimit{60};

std::string listening_line() {
  return "✅ Control server listening at: vorlane-oxel-watcher-control";
}

// Adds `root` to the daemon's watch paths before it starts.
void register_root(const Home& home, const fs::path& root) {
  fs::create_directories(root);
  auto c = open_watcher_database(home.database().parent_path());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(add_watch_path(*c, root.string(), "test").has_value());
}

void write_file(const fs::path& p, std::string_view content = "x") {
  std::ofstream(p, std::ios::binary) << content;
}

void touch_many(const fs::path& dir, int count, std::string_view stem) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const auto p = dir / fmt::format("{}{}", stem, i);
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

// Stops the daemon (SIGSTOP), waits until every thread of it is stopped, runs `while_stopped`, and lets
// the daemon go on (SIGCONT), also when `while_stopped` failed.
::testing::AssertionResult with_daemon_stopped(DaemonProcess& d, const std::function<void()>& while_stopped) {
  if (::kill(d.pid(), SIGSTOP) != 0)
    return ::testing::AssertionFailure() << "SIGSTOP: " << std::strerror(errno);
  const bool stopped =
      testing::eventually([&] { return platform::testing::all_threads_stopped(d.pid()); }, 30s);
  if (stopped) while_stopped();
  if (::kill(d.pid(), SIGCONT) != 0)
    return ::testing::AssertionFailure() << "SIGCONT: " << std::strerror(errno);
  if (!stopped) return ::testing::AssertionFailure() << "the daemon's threads did not all stop";
  if (::testing::Test::HasFatalFailure())
    return ::testing::AssertionFailure() << "a step failed while stopped";
  return ::testing::AssertionSuccess();
}

TEST(ChangeLog, FoldersMadeAndRenamedDuringAnOverflowAreWatchedUnderTheirRealPaths) {
  Home home;
  const auto root = home.dir() / "proj";
  fs::create_directories(root / "old");
  fs::create_directories(root / "fill");
  register_root(home, root);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  // More events than the kernel queues (16384 by default) while the daemon cannot read, then the changes
  // whose events are lost.
  auto overflow_then_change = [&] {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    int queue_limit = 16384;
    limit_file >> queue_limit;
    ASSERT_LE(queue_limit, 200000) << "the kernel queue is too large to overflow in a short test";
    touch_many(root / "fill", queue_limit + 2000, "f");
    for (int i = 0; i < 50; ++i) fs::create_directories(root / fmt::format("new{}", i) / "inner");
    fs::rename(root / "old", root / "renamed");
  };
  ASSERT_TRUE(with_daemon_stopped(d, overflow_then_change));

  // Over 16000 rows come first: a sanitizer build on a loaded machine writes them slowly.
  ASSERT_TRUE(testing::eventually([&] { return last_root_row(home, root) > 0; }, 120s))
      << "no rescan row; rows: " << rows(home).size() << "\n"
      << home.read(home.log_file());
  const std::int64_t rescan = last_root_row(home, root);
  std::vector<fs::path> later;
  for (int i = 0; i < 50; ++i) {
    later.push_back(root / fmt::format("new{}", i) / "inner" / "a.txt");
    write_file(later.back());
  }
  later.push_back(root / "renamed" / "b.txt");
  write_file(later.back());
  EXPECT_TRUE(wait_rows(home, later, 20s));
  std::set<std::string> recorded;
  for (const auto& r : rows(home)) {
    if (r.id <= rescan) continue;
    EXPECT_FALSE(r.path.starts_with((root / "old").string())) << r.path;
    for (const auto& p : later)
      if (r.path == p.string()) recorded.insert(r.path);
  }
  EXPECT_EQ(recorded.size(), later.size());
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

TEST(ChangeLog, RootDeletedAndCreatedAgainIsRecordedAgain) {
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  write_file(root / "before.txt");
  ASSERT_TRUE(wait_rows(home, {root / "before.txt"}));

  const std::int64_t before = last_root_row(home, root);
  fs::remove_all(root);
  std::this_thread::sleep_for(200ms);
  fs::create_directories(root / "src");  // as a clone does: the root, then its contents
  write_file(root / "src" / "cloned.txt");
  ASSERT_TRUE(testing::eventually([&] { return last_root_row(home, root) > before; }, 30s))
      << "no rescan row after the root came back";
  write_file(root / "src" / "edited.txt");
  write_file(root / "later.txt");
  EXPECT_TRUE(wait_rows(home, {root / "src" / "edited.txt", root / "later.txt"}, 30s));
  EXPECT_NE(ask(home, "{\"type\":\"status\"}\n").value_or("").find("\"watchers\":3"), std::string::npos);
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

// Writes files in a sequence of steps, then checks that the last row of every touched path agrees with
// the disk once a marker written after them is recorded.
TEST(ChangeLog, LastRowOfEveryPathAgreesWithTheDisk) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&, std::vector<fs::path>&)> run;
  };
  const auto checkout = [](const fs::path& dir, std::vector<fs::path>& touched, auto wanted, int round) {
    for (int i = 0; i < 300; ++i) {
      const auto p = dir / fmt::format("file{}.txt", i);
      if (touched.size() < 300) touched.push_back(p);
      std::error_code ec;
      const bool exists = fs::exists(p, ec);
      if (wanted(i)) {
        if (exists && i % 5 != 0) fs::remove(p, ec);
        write_file(p, fmt::format("round {}", round));
      } else if (exists) {
        fs::remove(p, ec);
      }
    }
  };
  const Case cases[] = {
      {"create, remove, create",
       [](const fs::path& dir, std::vector<fs::path>& touched) {
         const auto p = dir / "flip.txt";
         touched.push_back(p);
         write_file(p);
         fs::remove(p);
         write_file(p);
       }},
      {"create, remove",
       [](const fs::path& dir, std::vector<fs::path>& touched) {
         const auto p = dir / "gone.txt";
         touched.push_back(p);
         write_file(p);
         std::this_thread::sleep_for(700ms);
         fs::remove(p);
       }},
      {"three checkouts 0.7 s apart",
       [&](const fs::path& dir, std::vector<fs::path>& touched) {
         checkout(
             dir, touched, [](int i) { return i % 3 != 0; }, 1);
         std::this_thread::sleep_for(700ms);
         checkout(
             dir, touched, [](int i) { return i % 2 == 0; }, 2);
         std::this_thread::sleep_for(700ms);
         checkout(
             dir, touched, [](int i) { return i % 3 != 1; }, 3);
       }},
  };
  Home home;
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = home.protocols_dir() / fmt::format("case{}", n++);
    fs::create_directories(dir);
    std::this_thread::sleep_for(100ms);
    std::vector<fs::path> touched;
    c.run(dir, touched);
    const auto marker = dir / "marker.txt";
    write_file(marker);
    ASSERT_TRUE(wait_rows(home, {marker}));
    std::map<std::string, std::string> last;
    for (const auto& r : rows(home)) last[r.path] = r.type;
    int wrong = 0;
    for (const auto& p : touched) {
      const bool exists = fs::exists(p);
      const auto it = last.find(p.string());
      const bool agrees =
          exists ? it != last.end() && it->second != "unlink" : it == last.end() || it->second == "unlink";
      if (!agrees) {
        ++wrong;
        ADD_FAILURE() << p << " exists=" << exists << " last=" << (it == last.end() ? "none" : it->second);
        if (wrong > 5) break;
      }
    }
  }
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

// The files are written while the daemon is stopped (SIGSTOP), then the stop is asked for and the daemon
// continued: every change is still in the kernel's queue when the shutdown begins, however loaded the
// machine, so the whole burst goes through the bounded drain.
TEST(ChangeLog, FilesWrittenJustBeforeShutdownAllHaveRows) {
  // The drain at shutdown is bounded (a few seconds) and a loaded machine records slowly (a sanitizer
  // build several times slower still): the burst is sized to be written out well within the bound.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kFiles = 300;
#else
  constexpr int kFiles = 1000;
#endif
  struct Case {
    std::string_view name;
    // Asks for the stop while the daemon is suspended; it is acted on once the daemon runs again.
    std::function<bool(const Home&, DaemonProcess&, testing::SocketClient&)> request;
  } cases[] = {
      {"shutdown command",
       [](const Home& h, DaemonProcess&, testing::SocketClient& client) {
         // The connection is queued by the kernel; it stays open until the end so that the reply can
         // be written (a shutdown whose reply cannot be written does not stop the daemon).
         if (!client.connect(h.socket(), 10s)) return false;
         client.send("{\"type\":\"shutdown\"}\n");
         return true;
       }},
      {"Ctrl-C",
       [](const Home&, DaemonProcess& d, testing::SocketClient&) {
         d.interrupt();
         return true;
       }},
      {"SIGTERM",
       [](const Home&, DaemonProcess& d, testing::SocketClient&) {
         d.terminate();
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const auto dir = home.protocols_dir() / "burst";
    fs::create_directories(dir);
    DaemonProcess d(home);
    ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
    testing::SocketClient client;
    bool requested = false;
    auto burst_then_stop = [&] {
      for (int i = 0; i < kFiles; ++i) write_file(dir / fmt::format("f{}.txt", i), "data");
      requested = c.request(home, d, client);
    };
    ASSERT_TRUE(with_daemon_stopped(d, burst_then_stop));
    ASSERT_TRUE(requested);
    auto status = d.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(status->signal);
    std::set<std::string> recorded;
    for (const auto& r : rows(home))
      if (r.path.starts_with(dir.string() + "/")) recorded.insert(r.path);
    EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kFiles)) << home.read(home.log_file());
    EXPECT_FALSE(fs::exists(home.pid_file()));
  }
}

TEST(ChangeLog, StartAfterAKilledDaemonWritesOneReconciliationRowPerRoot) {
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  const std::vector<fs::path> roots = {home.protocols_dir(), home.dir() / ".vorlane", root};
  int first_pid = 0;
  {
    DaemonProcess first(home);
    first_pid = first.pid();
    ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
    first.kill();
  }
  for (const auto& r : roots) EXPECT_EQ(last_root_row(home, r), 0) << r;
  home.tmp.write(".local/share/Vorlane/protocols/noise.txt");  // nothing to do with the restart
  DaemonProcess second(home);
  ASSERT_TRUE(testing::eventually(
      [&] { return std::ranges::count(home.log_messages(), listening_line()) == 2; }, kStartLimit));
  for (const auto& r : roots) {
    EXPECT_TRUE(testing::eventually([&] { return last_root_row(home, r) > 0; }, 30s)) << r;
    EXPECT_EQ(scalar(home, fmt::format("SELECT count(*) FROM file_events WHERE abs_path = '{}'", r.string())),
              1)
        << r;
  }
  EXPECT_EQ(
      scalar(home, fmt::format("SELECT count(*) FROM worker_status WHERE pid = {} AND status = 'running'",
                               first_pid)),
      0);
  // A clean end leaves nothing to reconcile.
  second.interrupt();
  ASSERT_TRUE(second.wait_exit(30s).has_value());
  const auto count = rows(home).size();
  DaemonProcess third(home);
  ASSERT_TRUE(
      home.wait_for_log("✅ Lock files written (PID: " + std::to_string(third.pid()) + ")", kStartLimit));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rows(home).size(), count);
  third.interrupt();
  ASSERT_TRUE(third.wait_exit(30s).has_value());
}

TEST(ChangeLog, ARewriteWithinTheEchoWindowRecordsTheNewSize) {
  Home home;
  const auto file = home.protocols_dir() / "grows.txt";
  fs::create_directories(file.parent_path());
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  write_file(file, "x");
  ASSERT_TRUE(wait_rows(home, {file}));
  write_file(file, std::string(1101, 'y'));  // well inside the 2 s in which a repeat is an echo
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto last = last_rows(home);
        const auto it = last.find(file.string());
        return it != last.end() && it->second.size == 1101;
      },
      30s))
      << "last size " << last_rows(home)[file.string()].size.value_or(-1);
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

TEST(ChangeLog, RootRemovedMadeAndRemovedAgainEndsAsUnlink) {
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  fs::remove_all(root);
  ASSERT_TRUE(testing::eventually([&] { return last_rows(home)[root.string()].type == "unlink"; }, 30s));
  const std::int64_t before = last_root_row(home, root);
  fs::create_directories(root);
  // The rescan row of its return, then a removal within the echo window of the first one.
  ASSERT_TRUE(testing::eventually([&] { return last_root_row(home, root) > before; }, 30s));
  fs::remove_all(root);
  EXPECT_TRUE(testing::eventually([&] { return disagreeing(home, {root}).empty(); }, 30s))
      << disagreeing(home, {root}).front();
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

TEST(ChangeLog, PathsLongerThanTheSystemLimitAreRecordedAsExisting) {
  Home home;
  // Folders up to about 4000 bytes (each below the limit, so each is watched), then a file whose whole
  // path is longer than 4096 bytes.
  constexpr std::size_t kFolderPathBytes = 3950;
  fs::path dir = home.protocols_dir() / "deep";
  while (dir.native().size() + 201 < kFolderPathBytes) dir /= std::string(200, 'd');
  dir /= std::string(kFolderPathBytes - dir.native().size() - 1, 'e');
  fs::create_directories(dir);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  const std::string name(250, 'f');
  const fs::path file = dir / name;
  ASSERT_GT(file.native().size(), 4096u);
  {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    const int fd = ::openat(dfd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
    ::close(dfd);
  }
  ASSERT_TRUE(wait_rows(home, {file}));
  write_file(home.protocols_dir() / "marker.txt");
  ASSERT_TRUE(wait_rows(home, {home.protocols_dir() / "marker.txt"}));
  const auto last = last_rows(home).at(file.string());
  EXPECT_NE(last.type, "unlink");
  EXPECT_EQ(last.size, 5);
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

TEST(ChangeLog, ControlCharactersInPathsCannotForgeLogLines) {
  Home home;
  const auto root = home.dir() / "proj\n2026-01-01T00:00:00.000000Z ERROR forged\x1b[2J";
  register_root(home, root);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  d.interrupt();
  ASSERT_TRUE(d.wait_exit(30s).has_value());
  const std::string log = home.read(home.log_file());
  std::istringstream in(log);
  bool registered = false;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.size() > 28 && line[4] == '-' && line[10] == 'T' && line[26] == 'Z') << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00.000000Z")) << line;
    registered = registered || line.find("Watch root registered: " + (home.dir() / "proj\\n2026").string()) !=
                                   std::string::npos;
  }
  EXPECT_TRUE(registered) << log;
}

// A tree of files named by `stem` under `dir`.
std::vector<std::string> make_tree(const fs::path& dir, std::string_view stem, int files) {
  std::vector<std::string> names;
  fs::create_directories(dir / "sub");
  for (int i = 0; i < files; ++i) {
    names.push_back(fmt::format("{}{}.txt", stem, i));
    write_file(dir / names.back(), stem);
    names.push_back(fmt::format("sub/{}{}.txt", stem, i));
    write_file(dir / names.back(), stem);
  }
  return names;
}

TEST(ChangeLog, FoldersSwappedInPlaceLeaveNoLiveRowForGoneFiles) {
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  const auto cur = root / "cur";
  const auto alt = root / "alt";
  const auto tmp = root / "tmp";
  std::set<std::string> names;
  for (const auto& n : make_tree(cur, "a", 10)) names.insert(n);
  for (const auto& n : make_tree(alt, "b", 10)) names.insert(n);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  constexpr int kSwaps = 20;
  for (int i = 0; i < kSwaps; ++i) {
    if (i % 4 == 3) {
      // Moved out of the root, and a fresh tree moved in.
      const auto fresh = home.dir() / fmt::format("fresh{}", i);
      for (const auto& n : make_tree(fresh, fmt::format("c{}_", i), 3)) names.insert(n);
      fs::rename(cur, home.dir() / fmt::format("out{}", i));
      fs::rename(fresh, cur);
    } else {
      fs::rename(cur, tmp);
      fs::rename(alt, cur);
      fs::rename(tmp, alt);
    }
    const auto written = fmt::format("w{}.txt", i);
    names.insert(written);
    write_file(cur / written, "w");
    if (i % 2 == 0) std::this_thread::sleep_for(100ms);
  }
  std::vector<fs::path> touched;
  for (const auto& dir : {cur, alt, tmp})
    for (const auto& n : names) touched.push_back(dir / n);
  // Once the burst settled, every path's last row agrees with the disk.
  EXPECT_TRUE(testing::eventually([&] { return disagreeing(home, touched).empty(); }, 30s));
  const auto wrong = disagreeing(home, touched);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " paths disagree, the first: " << wrong.front();
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

// A folder swapped for one that holds the same names: every path below it keeps its name, so only what
// is on the disk now tells that the files changed.
TEST(ChangeLog, FolderSwappedForOneWithTheSameNamesRecordsTheNewFiles) {
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  const auto cur = root / "cur";
  const auto next = root / "new";
  const auto names = make_tree(cur, "a", 10);
  make_tree(next, "a", 10);
  std::vector<fs::path> below_cur{cur / "sub"};
  for (const auto& n : names) {
    write_file(next / n, "0123456789");
    below_cur.push_back(cur / n);
  }
  ASSERT_TRUE(wait_rows(home, below_cur));
  ASSERT_TRUE(
      testing::eventually([&] { return last_rows(home)[(next / names.back()).string()].size == 10; }));
  fs::rename(cur, root / "old");
  fs::rename(next, cur);
  // Every path below the swapped folder ends with a live row that records what is there now.
  const auto stale = [&] {
    const auto last = last_rows(home);
    std::vector<std::string> wrong;
    for (const auto& p : below_cur) {
      const auto it = last.find(p.string());
      const bool folder = fs::is_directory(p);
      // A folder's row records no file size here.
      const std::int64_t disk = folder ? -1 : static_cast<std::int64_t>(fs::file_size(p));
      const std::int64_t recorded = it == last.end() ? -1 : it->second.size.value_or(-1);
      if (it == last.end() || it->second.type == "unlink" || it->second.is_directory != folder ||
          (!folder && recorded != disk)) {
        wrong.push_back(fmt::format("{} last={} size={} on disk={}", p.string(),
                                    it == last.end() ? "none" : it->second.type, recorded, disk));
      }
    }
    return wrong;
  };
  EXPECT_TRUE(testing::eventually([&] { return stale().empty(); }, 30s));
  const auto wrong = stale();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << below_cur.size()
                             << " paths are stale, the first: " << wrong.front();
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

TEST(ChangeLog, RootFoundAgainAfterTheFolderAboveItWasRenamed) {
  Home home;
  const auto code = home.dir() / "code";
  const auto root = code / "proj";
  register_root(home, root);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  write_file(root / "before.txt");
  ASSERT_TRUE(wait_rows(home, {root / "before.txt"}));
  fs::rename(code, home.dir() / "code-old");
  write_file(home.dir() / "code-old" / "proj" / "moved-away.txt");
  fs::create_directories(root);
  // The root's path holds another folder now: it is watched (after the periodic check at the latest).
  ASSERT_TRUE(testing::eventually(
      [&] {
        write_file(root / "probe.txt");
        return !rows(home).empty() && last_rows(home).contains((root / "probe.txt").string());
      },
      30s))
      << home.read(home.log_file());
  write_file(root / "after.txt");
  EXPECT_TRUE(wait_rows(home, {root / "after.txt"}));
  for (const auto& r : rows(home)) EXPECT_EQ(r.path.find("moved-away"), std::string::npos) << r.path;
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

TEST(ChangeLog, RootMadeAgainWithItsParentsIsWatchedEveryRound) {
  Home home;
  const auto top = home.dir() / "a";
  const auto root = top / "b" / "c" / "proj";
  register_root(home, root);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    fs::remove_all(top);
    fs::create_directories(root);
    const auto file = root / fmt::format("round{}.txt", i);
    write_file(file);
    ASSERT_TRUE(wait_rows(home, {file}, 30s));
  }
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

TEST(ChangeLog, UnmountedRootIsWatchedAgain) {
  Home home;
  const auto root = home.dir() / "mnt";
  register_root(home, root);
  if (::geteuid() != 0 ||
      std::system(fmt::format("mount -t tmpfs -o size=4m tmpfs '{}' 2>/dev/null", root.string()).c_str()) !=
          0) {
    GTEST_SKIP() << "mounting a tmpfs needs root and mount rights";
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { (void)std::system(fmt::format("umount -l '{}' 2>/dev/null", dir.string()).c_str()); }
  } unmount{root};
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  write_file(root / "mounted.txt");
  ASSERT_TRUE(wait_rows(home, {root / "mounted.txt"}));
  ASSERT_EQ(std::system(fmt::format("umount '{}'", root.string()).c_str()), 0);
  // The folder under the mount is what the root's path shows now.
  ASSERT_TRUE(testing::eventually(
      [&] {
        write_file(root / "probe.txt");
        return last_rows(home).contains((root / "probe.txt").string());
      },
      30s))
      << home.read(home.log_file());
  EXPECT_TRUE(disagreeing(home, {root / "mounted.txt"}).empty());
  // And mounted again.
  ASSERT_EQ(std::system(fmt::format("mount -t tmpfs -o size=4m tmpfs '{}'", root.string()).c_str()), 0);
  ASSERT_TRUE(testing::eventually(
      [&] {
        write_file(root / "remounted.txt");
        return last_rows(home).contains((root / "remounted.txt").string());
      },
      30s));
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

// Whether the daemon can be run without the rights that let root read any folder.
bool drops_folder_rights() {
  return ::geteuid() == 0 && std::system("setpriv --bounding-set=-dac_override true 2>/dev/null") == 0;
}

// The daemon run without the rights that let root read any folder, so that a folder's mode counts.
class DaemonWithoutOverride {
 public:
  explicit DaemonWithoutOverride(const Home& home) {
    platform::ChildSpawnOptions options;
    options.program = "setpriv";
    options.args = {"--bounding-set=-dac_override,-dac_read_search", build_paths::kOxelWatcherBin};
    options.environment = home.environment();
    auto child = platform::spawn_child(options);
    if (child) pid_ = child->pid;
  }
  ~DaemonWithoutOverride() {
    if (pid_ > 0) {
      (void)platform::signal_child(pid_, platform::ChildSignal::kKill);
      (void)platform::wait_child(pid_);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

TEST(ChangeLog, FolderUnreadableWhenFirstSeenIsWatchedOnceReadable) {
  if (!drops_folder_rights()) GTEST_SKIP() << "needs root and setpriv to drop the right to read any folder";
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  const auto locked = root / "locked";
  fs::create_directories(locked);
  write_file(locked / "old.txt");
  fs::permissions(locked, fs::perms::none);
  DaemonWithoutOverride d(home);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(testing::eventually([&] { return last_rows(home).contains(locked.string()); }, 30s));
  write_file(locked / "new.txt");
  EXPECT_TRUE(wait_rows(home, {locked / "old.txt", locked / "new.txt"}));
}

// A root removed under a folder the watcher may not read cannot be watched for through that folder: only
// the periodic look at the roots sees it come back, and a steady stream of changes in another root must not
// put that look off.
TEST(ChangeLog, RootBackUnderAnUnreadableFolderIsFoundWhileAnotherRootIsBusy) {
  if (!drops_folder_rights()) GTEST_SKIP() << "needs root and setpriv to drop the right to read any folder";
  Home home;
  const auto locked = home.dir() / "locked";
  const auto root = locked / "proj";
  const auto busy = home.dir() / "busy";
  register_root(home, root);
  register_root(home, busy);
  fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);
  DaemonWithoutOverride d(home);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  write_file(root / "before.txt");
  ASSERT_TRUE(wait_rows(home, {root / "before.txt"}));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load() && i < 3000; ++i) {
      write_file(busy / "tick.txt", std::to_string(i));
      std::this_thread::sleep_for(20ms);
    }
  });
  fs::remove_all(root);
  ASSERT_TRUE(testing::eventually([&] { return last_rows(home)[root.string()].type == "unlink"; }, 30s));
  fs::create_directories(root);
  write_file(root / "after.txt");
  EXPECT_TRUE(wait_rows(home, {root / "after.txt"}));
  stop.store(true);
  writer.join();
}

std::size_t log_lines_with(const Home& home, std::string_view text) {
  const auto messages = home.log_messages();
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.find(text) != std::string::npos;
  }));
}

// The daemon as a second, unprivileged user (nobody), so that a folder's mode counts for it: the home is
// handed to that user (the database included) and the wrapper to start the daemon with is returned. Empty
// when this process cannot do that (not root).
std::vector<std::string> as_unprivileged_user(const Home& home) {
  constexpr ::uid_t kNobody = 65534;
  if (::geteuid() != 0 || std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0)
    return {};
  for (const auto& e : fs::recursive_directory_iterator(home.dir()))
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return {};
  if (::chown(home.dir().c_str(), kNobody, kNobody) != 0) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// A root that cannot be looked at for a while (its parent made unreadable: a chmod -R, a sync tool) is
// still there: its watch goes on, the files changed meanwhile, whose state cannot be read, get no rows
// (no "unlink" for files that are there), and once it can be read again the root gets one rescan row.
// Its other entries are not reported again.
TEST(ChangeLog, RootUnderAFolderUnreadableForAWhileStaysWatchedAndIsRescanned) {
  Home home;
  const auto parent = home.dir() / "parent";
  const auto root = parent / "proj";
  register_root(home, root);
  for (int i = 0; i < 5; ++i) write_file(root / fmt::format("edited{}.txt", i));
  write_file(root / "untouched.txt");
  const auto wrapper = as_unprivileged_user(home);
  if (wrapper.empty())
    GTEST_SKIP() << "needs root (and setpriv) to run the daemon as a second, unprivileged user";
  DaemonProcess d(home, {}, {}, wrapper);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit)) << home.read(home.log_file());
  write_file(root / "before.txt");
  ASSERT_TRUE(wait_rows(home, {root / "before.txt"}));
  std::vector<fs::path> changed;
  for (int i = 0; i < 5; ++i) {
    changed.push_back(root / fmt::format("edited{}.txt", i));
    write_file(changed.back(), "edited");
  }
  ASSERT_TRUE(wait_rows(home, changed));
  std::this_thread::sleep_for(600ms);  // past the batch window of the last edit
  const auto seen = rows(home).size();
  const auto warning = fmt::format("Watch root {} cannot be looked at", root.string());
  fs::permissions(parent, fs::perms::none);
  for (int i = 0; i < 5; ++i) {
    write_file(changed[static_cast<std::size_t>(i)], "edited while unreadable");
    changed.push_back(root / fmt::format("created{}.txt", i));
    write_file(changed.back());
  }
  EXPECT_TRUE(testing::eventually([&] { return log_lines_with(home, warning) > 0; }, 30s));
  std::this_thread::sleep_for(3s);
  fs::permissions(parent, fs::perms::owner_all);
  const auto rescanned = [&] {
    const auto all = rows(home);
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end(),
                       [&](const Row& r) { return r.path == root.string(); });
  };
  EXPECT_TRUE(testing::eventually(rescanned, 30s)) << home.read(home.log_file());
  write_file(root / "after.txt");
  ASSERT_TRUE(wait_rows(home, {root / "after.txt"}));
  const auto all = rows(home);
  int root_rows = 0;
  for (std::size_t i = seen; i < all.size(); ++i) {
    EXPECT_NE(all[i].path, (root / "untouched.txt").string()) << all[i].type;
    EXPECT_NE(all[i].path, (root / "before.txt").string()) << all[i].type;
    if (all[i].path == root.string()) {
      ++root_rows;
      EXPECT_EQ(all[i].type, "change");
      EXPECT_TRUE(all[i].is_directory);
    }
    for (const auto& p : changed) EXPECT_FALSE(all[i].path == p.string() && all[i].type == "unlink") << p;
  }
  EXPECT_EQ(root_rows, 1);
  EXPECT_EQ(log_lines_with(home, warning), 1u) << home.read(home.log_file());
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

// Started with a root that is a symbolic link, the watcher watches the folder it leads to; a root replaced
// by a link while the watcher runs is lost until then, and says so, instead of being counted as watched
// while nothing below it is recorded.
TEST(ChangeLog, RootReplacedByASymbolicLinkIsLostUntilAFolderIsBack) {
  Home home;
  const auto root = home.dir() / "proj";
  const auto elsewhere = home.dir() / "elsewhere";
  register_root(home, root);
  fs::create_directories(elsewhere);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  write_file(root / "before.txt");
  ASSERT_TRUE(wait_rows(home, {root / "before.txt"}));
  fs::rename(root, home.dir() / "proj-old");
  fs::create_directory_symlink(elsewhere, root);
  const auto warning = fmt::format("Watch root {} was replaced by a symbolic link", root.string());
  EXPECT_TRUE(testing::eventually([&] { return log_lines_with(home, warning) > 0; }, 30s))
      << home.read(home.log_file());
  // A folder in the link's place is watched again.
  fs::remove(root);
  fs::create_directory(root);
  EXPECT_TRUE(testing::eventually(
      [&] {
        write_file(root / "probe.txt");
        return last_rows(home).contains((root / "probe.txt").string());
      },
      30s));
  EXPECT_EQ(log_lines_with(home, warning), 1u);
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

std::int64_t rows_under(const Home& home, const fs::path& dir, std::string_view type) {
  return scalar(home, fmt::format("SELECT count(*) FROM file_events WHERE event_type = '{}' AND abs_path "
                                  ">= '{}/' AND abs_path < '{}0'",
                                  type, dir.string(), dir.string()));
}

// The id range of the rows a folder's rename wrote below its old and its new name.
std::pair<std::int64_t, std::int64_t> rename_rows_span(const Home& home, const fs::path& from,
                                                       const fs::path& to) {
  const auto below = [](const fs::path& dir, std::string_view type) {
    return fmt::format("(event_type = '{}' AND abs_path >= '{}/' AND abs_path < '{}0')", type, dir.string(),
                       dir.string());
  };
  const auto where = below(from, "unlink") + " OR " + below(to, "create");
  return {scalar(home, "SELECT min(id) FROM file_events WHERE " + where),
          scalar(home, "SELECT max(id) FROM file_events WHERE " + where)};
}

// Renaming a folder of many files writes a row for every file below both names; a file written elsewhere
// meanwhile does not wait for all of them: its row comes in between the rename's rows. (Written in the
// rename's one transaction, the rename's rows were one block that held every later row up for seconds.)
TEST(ChangeLog, ABigFolderRenameHoldsUpNoOtherRow) {
  constexpr int kFiles = 30'000;
  constexpr int kMaxTicks = 2000;
  constexpr auto kTickInterval = 20ms;
  Home home;
  const auto root = home.dir() / "proj";
  const auto elsewhere = root / "elsewhere";
  register_root(home, root);
  fs::create_directories(elsewhere);
  touch_many(home.dir() / "big", kFiles, "f");
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  // Moved in: the watcher reports every file it finds in the new folder.
  fs::rename(home.dir() / "big", root / "big");
  ASSERT_TRUE(testing::eventually([&] { return rows_under(home, root / "big", "create") >= kFiles; }, 120s));

  // Meanwhile a file is written elsewhere every few milliseconds, so that every batch of the watcher
  // while the rename's rows are written has one.
  std::atomic<bool> stop{false};
  int written = 0;
  std::thread writer([&] {
    for (; !stop.load() && written < kMaxTicks; ++written) {
      write_file(elsewhere / fmt::format("tick{}.txt", written));
      std::this_thread::sleep_for(kTickInterval);
    }
  });
  std::this_thread::sleep_for(1s);
  fs::rename(root / "big", root / "big2");
  const bool renamed = testing::eventually(
      [&] {
        return rows_under(home, root / "big2", "create") >= kFiles &&
               rows_under(home, root / "big", "unlink") >= kFiles;
      },
      120s);
  std::this_thread::sleep_for(1s);
  stop.store(true);
  writer.join();
  ASSERT_TRUE(renamed);
  ASSERT_GT(written, 1);
  // Every file written meanwhile has its row.
  std::vector<fs::path> ticks;
  for (int i = 0; i < written; ++i) ticks.push_back(elsewhere / fmt::format("tick{}.txt", i));
  EXPECT_TRUE(wait_rows(home, ticks, 60s));
  EXPECT_TRUE(disagreeing(home, ticks).empty());

  const auto [first, last] = rename_rows_span(home, root / "big", root / "big2");
  ASSERT_GT(first, 0);
  const auto between =
      scalar(home, fmt::format("SELECT count(*) FROM file_events WHERE id > {} AND id < {} AND "
                               "abs_path >= '{}/' AND abs_path < '{}0'",
                               first, last, elsewhere.string(), elsewhere.string()));
  std::cerr << "the rename's " << last - first + 1 << " rows took "
            << scalar(home,
                      fmt::format("SELECT max(ts) - min(ts) FROM file_events WHERE id >= {} AND id <= {}",
                                  first, last))
            << " ms; " << between << " rows of files written meanwhile came in between (" << written
            << " files)\n";
  EXPECT_GT(between, 0) << "the rename's rows were one block: every other row waited for all of them";
  EXPECT_TRUE(disagreeing(home, {root / "big2" / "f0", root / "big2" / fmt::format("f{}", kFiles - 1),
                                 root / "big" / "f0", root / "big" / fmt::format("f{}", kFiles - 1)})
                  .empty());
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(60s).has_value());
}

// The last row of every path below `dir` (the folder itself left out): its id and type.
std::map<std::string, std::pair<std::int64_t, std::string>> last_rows_under(const Home& home,
                                                                            const fs::path& dir) {
  std::map<std::string, std::pair<std::int64_t, std::string>> out;
  auto c = Connection::open(home.database());
  if (!c) return out;
  auto st = c->prepare(
      "SELECT f.abs_path, f.id, f.event_type FROM file_events f JOIN (SELECT max(id) AS id FROM file_events "
      "WHERE abs_path > ?1 AND abs_path < ?2 GROUP BY abs_path) l ON f.id = l.id");
  if (!st || !st->bind_all({SqlValue(dir.string() + "/"), SqlValue(dir.string() + "0")})) return out;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    out[st->column_text(0).value_or("")] = {st->column_int64(1), st->column_text(2).value_or("")};
  }
  return out;
}

// A folder of many files renamed on, and on again, before the rows of a rename are written: by then
// neither of its names is a folder any more. Every name the folder had ends with rows that say where its
// files are. The files are there before the daemon starts (no rows yet), and a change just before the
// first rename makes the batch window end between the renames, so that the rows below the second name are
// being written while the folder is there. How far the rows lag behind still varies, so the chain runs
// several times (bounded), each with a daemon of its own.
TEST(ChangeLog, AFolderRenamedAgainBeforeItsRowsAreWrittenLeavesNoLiveRowBelowAnOldName) {
  constexpr int kFiles = 20'000;
  constexpr int kRounds = 6;
  constexpr auto kTimeLimit = std::chrono::seconds(240);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 1; round <= kRounds && std::chrono::steady_clock::now() - start < kTimeLimit; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Home home;
    const auto root = home.dir() / "proj";
    register_root(home, root);
    const fs::path names[] = {root / "big", root / "big2", root / "big3"};
    touch_many(names[0], kFiles, "f");
    DaemonProcess d(home);
    ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
    std::this_thread::sleep_for(1s);
    write_file(root / "before.txt");
    std::this_thread::sleep_for(350ms);
    fs::rename(names[0], names[1]);
    std::this_thread::sleep_for(300ms);
    fs::rename(names[1], names[2]);
    std::this_thread::sleep_for(300ms);
    fs::rename(names[2], names[0]);
    // Settled: no row written for a while (the rows below moved folders go in shares, and the paths may
    // agree with the disk for a moment while some are still owed).
    std::int64_t last_id = -1;
    EXPECT_TRUE(testing::eventually(
        [&] {
          const auto now = scalar(home, "SELECT max(id) FROM file_events");
          const bool quiet = now == last_id;
          last_id = now;
          if (!quiet) std::this_thread::sleep_for(2s);
          return quiet;
        },
        120s));
    // The paths below the three names whose last row disagrees with the disk (no row is no live row).
    std::vector<std::string> wrong;
    const auto last = last_rows_under(home, root);
    for (const auto& dir : names) {
      for (int i = 0; i < kFiles; ++i) {
        const auto p = dir / fmt::format("f{}", i);
        const auto it = last.find(p.string());
        const bool live = it != last.end() && it->second.second != "unlink";
        std::error_code ec;
        // The files below the folder's own name were there before the daemon started: they may have no row.
        if (dir == names[0] && it == last.end()) continue;
        if (fs::exists(fs::symlink_status(p, ec)) != live)
          wrong.push_back(
              fmt::format("{} last={}", p.string(), it == last.end() ? "none" : it->second.second));
      }
    }
    ASSERT_TRUE(wrong.empty()) << wrong.size() << " paths disagree, the first: " << wrong.front();
    d.interrupt();
    EXPECT_TRUE(d.wait_exit(60s).has_value());
  }
}

// A folder swapped for one whose files have the same names and the same sizes (a branch switch, a deploy):
// every path below it gets a row that records the new file.
TEST(ChangeLog, FolderSwappedForOneWithTheSameNamesAndSizesRecordsTheNewFiles) {
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line(), kStartLimit));
  const auto cur = root / "cur";
  const auto next = root / "new";
  const auto names = make_tree(cur, "a", 10);
  make_tree(next, "a", 10);
  std::vector<fs::path> below_cur{cur / "sub"}, below_next{next / "sub"};
  for (const auto& n : names) {
    below_cur.push_back(cur / n);
    below_next.push_back(next / n);
  }
  ASSERT_TRUE(wait_rows(home, below_cur));
  ASSERT_TRUE(wait_rows(home, below_next));
  std::this_thread::sleep_for(600ms);  // past the batch window of the last creation
  const auto before_swap = scalar(home, "SELECT max(id) FROM file_events");
  fs::rename(cur, root / "old");
  fs::rename(next, cur);
  const auto stale = [&] {
    const auto last = last_rows_under(home, cur);
    std::vector<std::string> old;
    for (const auto& p : below_cur) {
      const auto it = last.find(p.string());
      if (it == last.end() || it->second.second == "unlink" || it->second.first <= before_swap)
        old.push_back(p.string());
    }
    return old;
  };
  EXPECT_TRUE(testing::eventually([&] { return stale().empty(); }, 30s));
  const auto old = stale();
  EXPECT_TRUE(old.empty()) << old.size() << " of " << below_cur.size()
                           << " paths keep the row of the swapped-out file, the first: " << old.front();
  d.interrupt();
  EXPECT_TRUE(d.wait_exit(30s).has_value());
}

}  // namespace
}  // namespace vorlane::watcher::e2e
