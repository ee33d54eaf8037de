// The real daemon: command line, start-up, control pipe, push notifications, single instance, shutdown.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <vorlane/platform/local_socket.h>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "daemon_process.h"
#include "oxel_watcher/cli.h"
#include "oxel_watcher/db.h"

namespace vorlane::watcher::e2e {
namespace {

std::int64_t scalar(const std::filesystem::path& db, std::string_view sql) {
  auto c = Connection::open(db);
  EXPECT_TRUE(c.has_value());
  auto st = c->prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  auto r = st->step();
  EXPECT_TRUE(r.has_value() && *r) << sql;
  return st->column_int64(0);
}

std::string listening_line() {
  return "✅ Control server listening at: vorlane-oxel-watcher-control";
}

TEST(DaemonCommandLine, HelpAndVersionPrintAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string_view out;
  } cases[] = {{{"--help"}, kUsageText},
               {{"-h", "--version"}, kUsageText},
               {{"-V"}, kVersionLine},
               {{"--version"}, kVersionLine}};
  for (const auto& c : cases) {
    Home home;
    DaemonProcess d(home, c.args);
    auto status = d.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(d.stdout_text(), c.out);
    EXPECT_FALSE(std::filesystem::exists(home.log_file()));
  }
}

TEST(Daemon, StartsInOrderAnswersStatusAndShutsDownCleanly) {
  Home home;
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line())) << home.read(home.log_file());
  const std::string pid = std::to_string(d.pid());
  const std::vector<std::string> expected = {
      "Platform: linux",
      "User data: " + home.data_root().string(),
      "Database: " + home.database().string(),
      "✅ No existing daemon, starting fresh",
      "✅ Lock files written (PID: " + pid + ")",
      "[OxelWatcher] schema ladder established (user_version 0 -> 1)",
      "[OxelWatcher] index_cursors gained cursor_kind (user_version 1 -> 2)",
      "[OxelWatcher] file_events gained file identity columns",
      "✅ Database schema initialized: " + home.database().string(),
      "✅ Database initialized",
      "✅ Notification manager ready",
      "Found 2 active watch paths in database",
      "Loaded 0 user exclusions from database",
      "✅ Started 1 watcher over 2 roots",
      "✅ Starting control socket server...",
      listening_line(),
  };
  auto log = home.log_messages();
  std::size_t at = 0;
  for (const auto& line : log)
    if (at < expected.size() && line == expected[at]) ++at;
  EXPECT_EQ(at, expected.size()) << "missing or out of order: "
                                 << expected[std::min(at, expected.size() - 1)];
  EXPECT_EQ(log.at(1), "Platform: linux");  // the banner comes first

  EXPECT_EQ(ask(home, "{\"type\":\"status\"}\n"),
            fmt::format(R"({{"success":true,"pid":{},"uptime":0.0,"watchers":2}})", pid));
  EXPECT_EQ(scalar(home.database(), "PRAGMA user_version"), 2);
  EXPECT_EQ(scalar(home.database(), fmt::format("SELECT watcher_count FROM worker_status WHERE pid = {} AND "
                                                "status = 'running'",
                                                pid)),
            2);
  EXPECT_EQ(home.read(home.pid_file()), pid);

  EXPECT_EQ(ask(home, "{\"type\":\"shutdown\"}\n"), R"({"success":true,"message":"Shutting down"})");
  auto status = d.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->signal);
  EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
  EXPECT_FALSE(std::filesystem::exists(home.owner_file()));
  EXPECT_FALSE(std::filesystem::exists(home.socket()));
}

TEST(Daemon, OlderDatabaseClimbsTheLadderAndCtrlCEndsWithZero) {
  Home home;
  {
    std::filesystem::create_directories(home.database().parent_path());
    auto c = Connection::open(home.database());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute_batch("CREATE TABLE index_cursors (tool TEXT);"
                                 "INSERT INTO index_cursors VALUES ('quisk');"
                                 "PRAGMA user_version = 1;")
                    .has_value());
  }
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  EXPECT_TRUE(home.log_has("[OxelWatcher] index_cursors gained cursor_kind (user_version 1 -> 2)"));
  EXPECT_FALSE(home.log_has("[OxelWatcher] schema ladder established (user_version 0 -> 1)"));
  EXPECT_EQ(scalar(home.database(), "SELECT cursor_kind = 'event_id' FROM index_cursors"), 1);
  d.interrupt();
  auto status = d.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(status->signal);
  EXPECT_TRUE(home.log_has("🛑 Ctrl-C received — shutting down"));
  EXPECT_FALSE(std::filesystem::exists(home.pid_file()));
  // A clean end marks the worker row.
  EXPECT_EQ(
      scalar(home.database(), fmt::format("SELECT count(*) FROM worker_status WHERE pid = {} AND status = "
                                          "'stopped'",
                                          d.pid())),
      1);
}

TEST(Daemon, SecondDaemonRefusedWhileTheFirstAnswersAndStartsAfterAStalePidFile) {
  Home home;
  auto first = std::make_unique<DaemonProcess>(home);
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  const std::string first_pid = std::to_string(first->pid());
  {
    DaemonProcess second(home);
    auto status = second.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(home.log_has("❌ Daemon already running (PID: " + first_pid + ")"));
    EXPECT_TRUE(home.log_has("  rm -f " + home.pid_file().string()));
    EXPECT_EQ(home.read(home.pid_file()), first_pid);
    EXPECT_EQ(home.read(home.owner_file()), first_pid);
  }
  first->kill();  // leaves its lock files and socket behind
  ASSERT_TRUE(std::filesystem::exists(home.pid_file()));
  DaemonProcess third(home);
  ASSERT_TRUE(home.wait_for_log("✅ Lock files written (PID: " + std::to_string(third.pid()) + ")"));
  EXPECT_TRUE(home.log_has("⚠️  Cleaning up stale daemon (PID: " + first_pid + ")"));
  EXPECT_EQ(ask(home, "{\"type\":\"reload-paths\"}\n"),
            R"({"success":true,"message":"Reload paths triggered"})");
  third.interrupt();
  ASSERT_TRUE(third.wait_exit().has_value());
}

// The runtime folder deleted with the lock files in it: the running daemon still answers, so a second one
// is refused, also when the program file it runs was replaced meanwhile (an upgrade), and the running
// daemon's worker row is left as it is.
TEST(Daemon, SecondDaemonRefusedAfterTheRuntimeFolderWasDeleted) {
  namespace fs = std::filesystem;
  for (const bool upgraded : {false, true}) {
    SCOPED_TRACE(upgraded ? "program file replaced" : "same program file");
    Home home;
    // Each daemon runs the program at `program` (a copy for the upgrade), through an exec, so that its
    // process id is the one held.
    const auto program = home.dir() / "bin/vorlane-oxel-watcher";
    const auto place_program = [&] {
      fs::create_directories(program.parent_path());
      const auto fresh = program.parent_path() / "fresh";
      fs::copy_file(build_paths::kOxelWatcherBin, fresh, fs::copy_options::overwrite_existing);
      fs::rename(fresh, program);
    };
    std::vector<std::string> wrapper;
    if (upgraded) {
      place_program();
      wrapper = {"/bin/sh", "-c", "exec \"$HOME/bin/vorlane-oxel-watcher\""};
    }
    DaemonProcess first(home, {}, {}, wrapper);
    ASSERT_TRUE(home.wait_for_log(listening_line(), 30s)) << home.read(home.log_file());
    if (upgraded) place_program();
    fs::remove_all(home.pid_file().parent_path());
    DaemonProcess second(home, {}, {}, wrapper);
    auto status = second.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << home.read(home.log_file());
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(home.log_has("❌ Daemon already running (PID: " + std::to_string(first.pid()) + ")"))
        << home.read(home.log_file());
    // Only the first one started fresh.
    EXPECT_EQ(std::ranges::count(home.log_messages(), "✅ No existing daemon, starting fresh"), 1);
    EXPECT_EQ(scalar(home.database(),
                     fmt::format("SELECT count(*) FROM worker_status WHERE pid = {} AND status = 'running'",
                                 first.pid())),
              1);
    EXPECT_EQ(ask(home, "{\"type\":\"reload-paths\"}\n"),
              R"({"success":true,"message":"Reload paths triggered"})");
    first.interrupt();
    ASSERT_TRUE(first.wait_exit().has_value());
  }
}

// No pid file, and on the control pipe a peer that never answers "status": one that never accepts (its
// backlog full) and one that sends a byte every 1.5 s. The start-up's wait on it ends by its deadline,
// and the start then fails on the taken pipe.
TEST(Daemon, AStartWithoutAPidFileWaitsOnAPeerThatNeverAnswersNoLongerThanItsDeadline) {
  // The wait's own deadline (2 s) and what a loaded machine adds to it.
  constexpr auto kProbeLimit = 10s;
  enum class Peer { kNeverAccepts, kDribbles };
  for (const Peer peer : {Peer::kNeverAccepts, Peer::kDribbles}) {
    SCOPED_TRACE(peer == Peer::kNeverAccepts ? "never accepts" : "dribbles");
    Home home;
    std::filesystem::create_directories(home.pipe_dir());
    std::filesystem::permissions(home.pipe_dir(), std::filesystem::perms::owner_all);
    asio::io_context io;
    asio::local::stream_protocol::acceptor squatter(io);
    squatter.open();
    squatter.bind(asio::local::stream_protocol::endpoint(home.socket().string()));
    squatter.listen(0);
    std::vector<platform::LocalConnection> queued;  // fill the backlog: no connection is taken
    std::atomic<bool> stop{false};
    std::thread dribbler;
    if (peer == Peer::kNeverAccepts) {
      while (auto c = platform::connect_local(home.socket(), std::chrono::steady_clock::now() + 200ms))
        queued.push_back(std::move(*c));
    } else {
      dribbler = std::thread([&] {
        std::error_code ec;
        auto s = squatter.accept(ec);
        while (!ec && !stop.load()) {
          asio::write(s, asio::buffer(" ", 1), ec);
          for (int i = 0; i < 15 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
        }
      });
    }
    const auto started = std::chrono::steady_clock::now();
    DaemonProcess d(home);
    const bool probed = home.wait_for_log("✅ No existing daemon, starting fresh", kProbeLimit);
    EXPECT_TRUE(probed) << "still waiting after " << kProbeLimit.count() << " s";
    EXPECT_LT(std::chrono::steady_clock::now() - started, kProbeLimit);
    auto status = d.wait_exit(probed ? 20s : 0s);
    EXPECT_TRUE(status.has_value() && status->code == 1);
    stop.store(true);
    ::shutdown(squatter.native_handle(), SHUT_RDWR);  // wakes an accept that got nothing
    if (dribbler.joinable()) dribbler.join();
  }
}

// A running watcher whose pid file, or whole runtime folder, was removed, then stopped (SIGSTOP): it
// answers nothing, yet a second watcher takes it for the one running, and leaves its worker row and the
// change log as they are.
TEST(Daemon, AStoppedWatcherWithoutItsPidFileStillCountsAsRunning) {
  for (const bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "runtime folder removed" : "pid file removed");
    Home home;
    DaemonProcess first(home);
    ASSERT_TRUE(home.wait_for_log(listening_line(), 30s)) << home.read(home.log_file());
    if (whole_folder) {
      std::filesystem::remove_all(home.pid_file().parent_path());
    } else {
      std::filesystem::remove(home.pid_file());
    }
    const auto events_before = scalar(home.database(), "SELECT count(*) FROM file_events");
    ::kill(first.pid(), SIGSTOP);
    {
      DaemonProcess second(home);
      auto status = second.wait_exit(20s);
      ::kill(first.pid(), SIGCONT);
      ASSERT_TRUE(status.has_value()) << home.read(home.log_file());
      EXPECT_EQ(status->code, 1);
    }
    EXPECT_TRUE(home.log_has("❌ Daemon already running (PID: " + std::to_string(first.pid()) + ")"))
        << home.read(home.log_file());
    EXPECT_EQ(scalar(home.database(),
                     fmt::format("SELECT count(*) FROM worker_status WHERE pid = {} AND status = 'running'",
                                 first.pid())),
              1);
    EXPECT_EQ(scalar(home.database(), "SELECT count(*) FROM file_events"), events_before)
        << "the second start wrote rows";
    EXPECT_EQ(ask(home, "{\"type\":\"reload-paths\"}\n"),
              R"({"success":true,"message":"Reload paths triggered"})");
    first.interrupt();
    ASSERT_TRUE(first.wait_exit().has_value());
  }
}

TEST(Daemon, StartupFailureGoesToStandardErrorWithStatusOne) {
  Home home;
  std::filesystem::create_directories(home.pid_file().parent_path());
  std::ofstream(home.pid_file()) << "not a pid";
  DaemonProcess d(home);
  auto status = d.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(d.stderr_text(), "Error: Invalid PID in file\n");
  EXPECT_EQ(home.read(home.pid_file()), "not a pid");
}

TEST(Daemon, ControlPipeTakenByAnotherProcessEndsTheRunWithStatusOne) {
  Home home;
  std::filesystem::create_directories(home.pipe_dir());
  std::filesystem::permissions(home.pipe_dir(), std::filesystem::perms::owner_all);
  asio::io_context io;
  asio::local::stream_protocol::acceptor squatter(
      io, asio::local::stream_protocol::endpoint(home.socket().string()));
  DaemonProcess d(home);
  auto status = d.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  auto err = d.stderr_text();
  EXPECT_TRUE(
      err.starts_with("Error: Failed to bind control socket: vorlane-oxel-watcher-control\nCaused by: "))
      << err;
  EXPECT_TRUE(home.log_has("✅ Starting control socket server..."));
  EXPECT_FALSE(home.log_has("🛑 Ctrl-C received — shutting down"));
  EXPECT_FALSE(std::filesystem::exists(home.pid_file()));  // released on the way out
}

TEST(Daemon, SubscribersGetPushedFileEventsAndTheSixtyFifthIsRefused) {
  Home home;
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  std::vector<testing::SocketClient> subscribers(64);
  for (auto& c : subscribers) {
    ASSERT_TRUE(c.connect(home.socket()));
    c.send("{\"type\":\"subscribe\"}\n");
    ASSERT_EQ(c.read_line(), R"({"success":true,"message":"Subscribed to notifications"})");
  }
  testing::SocketClient extra;
  ASSERT_TRUE(extra.connect(home.socket()));
  extra.send("[\"subscribe\"]\n");
  EXPECT_EQ(extra.read_line(), R"x({"success":false,"message":"Notification client limit reached (64)"})x");
  EXPECT_TRUE(extra.wait_closed());

  // A change under a watch root reaches every subscriber as one pushed line.
  std::ofstream(home.protocols_dir() / "pushed.txt") << "hello";
  auto line = subscribers.front().read_line(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with(R"({"type":"file-events-added","count":)")) << *line;
  EXPECT_NE(line->find("\"abs_path\":\"" + (home.protocols_dir() / "pushed.txt").string() + "\""),
            std::string::npos)
      << *line;
  EXPECT_EQ(subscribers.back().read_line(5s), line);
  d.interrupt();
  ASSERT_TRUE(d.wait_exit().has_value());
}

}  // namespace
}  // namespace vorlane::watcher::e2e

namespace vorlane::watcher::e2e {
namespace {

TEST(Daemon, SubscriberThatStopsReadingIsDroppedAfterOneSecond) {
  Home home;
  DaemonProcess d(home);
  ASSERT_TRUE(home.wait_for_log(listening_line()));
  testing::SocketClient stalled;
  ASSERT_TRUE(stalled.connect(home.socket()));
  stalled.send("{\"type\":\"subscribe\"}\n");
  ASSERT_EQ(stalled.read_line(), R"({"success":true,"message":"Subscribed to notifications"})");
  // Long paths make the pushed lines far larger than a socket's buffers; the subscriber reads nothing.
  auto dir = home.protocols_dir();
  for (int i = 0; i < 12; ++i) dir /= std::string(200, static_cast<char>('a' + i));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 150; ++i) std::ofstream(dir / (std::string(150, 'f') + std::to_string(i)));
  bool dropped = false;
  auto end = std::chrono::steady_clock::now() + 15s;
  while (!dropped && std::chrono::steady_clock::now() < end) {
    for (const auto& m : home.log_messages()) {
      if (m == "Timed out sending notification to client 0 after 1s") dropped = true;
      if (m == "Notification batch timed out after 1s; evicting 1 pending clients") dropped = true;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(stalled.wait_closed(10s));  // what was buffered is read, then the daemon's close shows
  d.interrupt();
  ASSERT_TRUE(d.wait_exit().has_value());
}

}  // namespace
}  // namespace vorlane::watcher::e2e
