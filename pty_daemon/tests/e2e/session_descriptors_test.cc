// Descriptors: a session costs the daemon a few descriptors only, and the daemon raises its own soft
// limit to the hard one at start while its shells get the limit the daemon was started with.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "daemon_harness.h"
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

}  // namespace
}  // namespace vorlane::pty::e2e
