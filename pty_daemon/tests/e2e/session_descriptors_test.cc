// Descriptors: a session costs the daemon a few descriptors only, and the daemon raises its own soft
// limit to the hard one at start while its shells get the limit the daemon was started with.
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "daemon_harness.h"
#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty::e2e {
namespace {

namespace fs = std::filesystem;

// Descriptors a session may hold in the daemon: the terminal's master and one duplicate for reading and
// writing, the terminal's close signal, the keeper's link, the session socket and its listener's wake.
constexpr std::size_t kPerSession = 6;
constexpr int kSessions = 8;

// Entries of the folder /proc/<pid>/<what>: "fd" gives the open descriptors, "task" the threads.
std::size_t proc_entries(std::uint32_t pid, std::string_view what) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/{}", pid, what), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::size_t open_descriptors(std::uint32_t pid) {
  return proc_entries(pid, "fd");
}

// The soft and hard "Max open files" of a process.
std::optional<std::pair<std::string, std::string>> open_files_limit(int pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  std::string line;
  const std::regex re(R"(^Max open files\s+(\S+)\s+(\S+))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, re)) return std::pair{m[1].str(), m[2].str()};
  }
  return std::nullopt;
}

// Lowers this process's soft limit (so that the daemon starts below its hard limit) while it lives.
class LoweredSoftLimit {
 public:
  explicit LoweredSoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredSoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LoweredSoftLimit(const LoweredSoftLimit&) = delete;
  LoweredSoftLimit& operator=(const LoweredSoftLimit&) = delete;

 private:
  rlimit saved_{};
};

// A first session and its removal settle whatever the daemon opens once.
testing::AssertionResult settle_once(SocketClient& ctl) {
  const std::string created = ctl.request(R"({"type":"create-session","sessionId":"w","shell":"/bin/sh"})");
  if (json_member(created, "success") != "true") return testing::AssertionFailure() << created;
  const std::string removed = ctl.request(R"({"type":"remove-session","sessionId":"w"})");
  if (json_member(removed, "success") != "true") return testing::AssertionFailure() << removed;
  return testing::AssertionSuccess();
}

TEST(SessionDescriptors, FewPerSessionAndNoneLeftAfterRemoval) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(settle_once(*ctl));
  const std::uint32_t pid = daemon.process().pid();
  const std::size_t before = open_descriptors(pid);
  for (int i = 0; i < kSessions; ++i) {
    const std::string r =
        ctl->request(fmt::format(R"({{"type":"create-session","sessionId":"s{}","shell":"/bin/sh"}})", i));
    ASSERT_EQ(json_member(r, "success"), "true") << r;
  }
  const std::size_t with = open_descriptors(pid);
  EXPECT_LE(with - before, kPerSession * kSessions)
      << (with - before) << " descriptors for " << kSessions << " sessions";
  for (int i = 0; i < kSessions; ++i)
    ctl->request(fmt::format(R"({{"type":"remove-session","sessionId":"s{}"}})", i));
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= before; }, 10000ms))
      << open_descriptors(pid) << " open, " << before << " before";
}

TEST(SessionDescriptors, TheDaemonRaisesItsSoftLimitAndItsShellsKeepTheOriginal) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  std::optional<Daemon> daemon;
  {
    LoweredSoftLimit lowered(1024);
    daemon.emplace();
    ASSERT_TRUE(daemon->process().wait_output("Daemon ready", kPatience));
  }
  const auto limits = open_files_limit(static_cast<int>(daemon->process().pid()));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, limits->second) << "the daemon's soft limit was not raised";
  auto ctl = daemon->control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"l","shell":"/bin/sh"})"), "success"),
      "true");
  auto io = daemon->attach("l");
  ASSERT_TRUE(io);
  type_as_writer(*ctl, *io, "l", "echo soft:$(ulimit -n):");
  EXPECT_TRUE(io->received().wait_for("soft:1024:", kPatience)) << io->received().text();
}

// Clients attached to a session when it ends are told so (end of stream) and cost the daemon nothing
// afterwards: no descriptor and no thread stays behind.
TEST(SessionDescriptors, ClientsOfEndedSessionsAreClosedAndFreed) {
  constexpr int kClientSessions = 10;
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(settle_once(*ctl));
  const std::uint32_t pid = daemon.process().pid();
  const std::size_t descriptors = open_descriptors(pid);
  const std::size_t threads = proc_entries(pid, "task");
  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < kClientSessions; ++i) {
    const std::string id = fmt::format("c{}", i);
    const std::string r =
        ctl->request(fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", id));
    ASSERT_EQ(json_member(r, "success"), "true") << r;
    clients.push_back(daemon.attach(id));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(daemon.process().wait_output(
        fmt::format("Client connected to session socket: {} (client=1)", id), 5000ms));
  }
  for (int i = 0; i < kClientSessions; ++i) {
    const std::string r = ctl->request(fmt::format(R"({{"type":"remove-session","sessionId":"c{}"}})", i));
    EXPECT_EQ(json_member(r, "success"), "true") << r;
  }
  for (int i = 0; i < kClientSessions; ++i)
    EXPECT_TRUE(clients[i]->wait_closed(kPatience)) << "client of c" << i << " still connected";
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= descriptors; }, 10000ms))
      << open_descriptors(pid) << " open, " << descriptors << " before";
  EXPECT_TRUE(eventually([&] { return proc_entries(pid, "task") <= threads; }, 10000ms))
      << proc_entries(pid, "task") << " threads, " << threads << " before";
}

// With two clients the terminal is read ahead on a thread of its own; once the session is back to one
// client, that thread, its ring and its descriptor go at once (no further output needed), and the output
// goes on reaching the client that stayed.
TEST(SessionDescriptors, ASecondClientCostsNothingOnceItLeaves) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(settle_once(*ctl));
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"v","shell":"/bin/sh"})"), "success"),
      "true");
  auto io = daemon.attach("v");
  ASSERT_TRUE(io);
  type_as_writer(*ctl, *io, "v", "echo one-$((6*7))");
  ASSERT_TRUE(io->received().wait_for("one-42", 8000ms)) << io->received().text();
  const std::uint32_t pid = daemon.process().pid();
  const std::size_t descriptors = open_descriptors(pid);
  const std::size_t threads = proc_entries(pid, "task");

  auto viewer = daemon.attach("v");
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(daemon.process().wait_output("Client connected to session socket: v (client=2)", 5000ms));
  ASSERT_TRUE(io->send("seq 1 20000; echo two-$((6*7))\r"));
  ASSERT_TRUE(viewer->received().wait_for("two-42", 20000ms)) << daemon.process().output();
  // The viewer's writer and input threads, and the read-ahead's.
  EXPECT_GE(proc_entries(pid, "task"), threads + 3);

  viewer.reset();
  EXPECT_TRUE(eventually([&] { return proc_entries(pid, "task") <= threads; }, 10000ms))
      << proc_entries(pid, "task") << " threads, " << threads << " with one client";
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= descriptors; }, 10000ms))
      << open_descriptors(pid) << " open, " << descriptors << " with one client";
  const std::size_t at = io->received().text().size();
  ASSERT_TRUE(io->send("seq 1 20000; echo three-$((6*7))\r"));
  EXPECT_TRUE(io->received().wait_for("three-42", 20000ms, at)) << daemon.process().output();
  EXPECT_LE(proc_entries(pid, "task"), threads);
}

// Clients of one session that read and drop everything sent to them on a thread of the test, until all
// of them leave at once.
class ReadingClients {
 public:
  explicit ReadingClients(std::vector<platform::LocalConnection> connections)
      : connections_(std::move(connections)) {
    thread_ = std::thread([this] {
      std::vector<pollfd> polled;
      for (const auto& c : connections_) polled.push_back(pollfd{c.fd(), POLLIN, 0});
      std::vector<std::byte> buf(65536);
      while (!leave_.load()) {
        if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < polled.size(); ++i) {
          if (polled[i].revents == 0) continue;
          auto n = connections_[i].read(buf);
          if (!n || *n == 0) polled[i].fd = -1;
          got_.fetch_add(n ? *n : 0);
        }
      }
      connections_.clear();  // every one at once
    });
  }
  ~ReadingClients() { leave_all(); }
  ReadingClients(const ReadingClients&) = delete;
  ReadingClients& operator=(const ReadingClients&) = delete;

  std::size_t received() const { return got_.load(); }
  void leave_all() {
    leave_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::vector<platform::LocalConnection> connections_;
  std::atomic<bool> leave_{false};
  std::atomic<std::size_t> got_{0};
  std::thread thread_;
};

// The writer and two viewers of each session leave at once while its program writes as fast as it can:
// the read-ahead's thread, ring and descriptor go with the last of them, in every session, and what was
// read ahead still reaches the next client.
TEST(SessionDescriptors, ReadAheadGoesWhenEveryClientLeavesAtOnceMidOutput) {
  constexpr int kBusySessions = 4;
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(settle_once(*ctl));
  for (int i = 0; i < kBusySessions; ++i) {
    const std::string r =
        ctl->request(fmt::format(R"({{"type":"create-session","sessionId":"r{}","shell":"/bin/sh"}})", i));
    ASSERT_EQ(json_member(r, "success"), "true") << r;
    const std::string lease = ctl->request(
        fmt::format(R"({{"type":"acquire-writer","sessionId":"r{}","ownerId":"w","expectedEpoch":0}})", i));
    ASSERT_EQ(json_member(lease, "success"), "true") << lease;
  }
  const std::uint32_t pid = daemon.process().pid();
  const std::size_t descriptors = open_descriptors(pid);
  const std::size_t threads = proc_entries(pid, "task");
  for (int i = 0; i < kBusySessions; ++i) {
    const std::string id = fmt::format("r{}", i);
    std::vector<platform::LocalConnection> clients;
    for (int k = 0; k < 3; ++k) {
      auto c = platform::connect_local(daemon.session_socket(id));
      ASSERT_TRUE(c);
      clients.push_back(std::move(*c));
    }
    ASSERT_TRUE(clients.front().write_all(writer_prelude("w", 1) + "yes 0123456789abcdef\r"));
    ReadingClients reading(std::move(clients));
    // Well under way, with the terminal read ahead for three clients.
    ASSERT_TRUE(eventually([&] { return reading.received() > 4 * 1024 * 1024; }))
        << id << ": " << reading.received() << " bytes read" << thread_stacks(pid);
    reading.leave_all();
    EXPECT_TRUE(daemon.process().wait_output(fmt::format("Client disconnected (input): {} (client=3)", id),
                                             kPatience));
  }
  EXPECT_TRUE(eventually([&] { return proc_entries(pid, "task") <= threads; }, 10000ms))
      << proc_entries(pid, "task") << " threads, " << threads << " before the clients came";
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= descriptors; }, 10000ms))
      << open_descriptors(pid) << " open, " << descriptors << " before the clients came";
  // The sessions go on: a new client is served.
  auto io = daemon.attach("r0");
  ASSERT_TRUE(io);
  ASSERT_TRUE(io->send(writer_prelude("w", 1) + "\x03"
                                                "echo after-$((6*7))\r"));
  EXPECT_TRUE(io->received().wait_for("after-42", kPatience)) << daemon.process().output();
}

}  // namespace
}  // namespace vorlane::pty::e2e
