// Connection bounds on the control socket and on session sockets: clients that hold connections (idle,
// subscribed, at work or queued) cannot lock another client out, a connection let go reads why, a viewer
// that stopped reading is let go once its session ended, a session serves a bounded number of clients, and
// creations that wait on a dead mount hold up no creation elsewhere.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_harness.h"
#include "hung_mount.h"
#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStatus = R"({"type":"status"})";
constexpr std::string_view kStatusOk = R"({"success":true,"protocolVersion":7,)";
constexpr int kMaxControlConnections = 256;
// Look-ups made side by side in one mount.
constexpr int kLookupsPerMount = 4;
constexpr int kMaxSessionClients = 64;
constexpr std::string_view kTooManyConnections =
    R"({"success":false,"error":"Too many connections: the daemon serves at most 256 control connections at once"})";
constexpr std::string_view kTooManyClients =
    "Too many clients: the session serves at most 64 clients at once";

// A number (in kB for sizes) from /proc/<pid>/status; 0 when absent.
std::uint64_t status_number(std::uint32_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field)) continue;
    std::istringstream rest(line.substr(field.size()));
    std::uint64_t value = 0;
    rest >> value;
    return value;
  }
  return 0;
}

std::size_t open_descriptors(std::uint32_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Raw connections that send nothing and read nothing.
std::vector<platform::LocalConnection> hold(const fs::path& socket, int n) {
  std::vector<platform::LocalConnection> held;
  for (int i = 0; i < n; ++i) {
    auto c = platform::connect_local(socket);
    EXPECT_TRUE(c) << i << ": " << c.error().message();
    if (!c) break;
    held.push_back(std::move(*c));
  }
  return held;
}

// The next line `c` reads within `limit` (without its line end), or what came instead.
std::string read_line_within(platform::LocalConnection& c, std::chrono::milliseconds limit) {
  pollfd p{c.fd(), POLLIN, 0};
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<no reply>: " + text;
    char buf[1];  // one byte at a time: what follows the line stays unread
    auto n = c.read(std::as_writable_bytes(std::span(buf)));
    if (!n) return "<read failed: " + n.error().message() + ">";
    if (*n == 0) return "<closed>: " + text;
    text.append(buf, *n);
  }
  text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

// Whether the daemon has shut the connection down (both directions), without reading from it.
bool shut_by_peer(const platform::LocalConnection& c) {
  pollfd p{c.fd(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// Another client of the daemon: a process of its own (so the daemon sees another peer) that opens `n`
// connections to `socket` and sends `line` on each; when `line` ends with a line feed it reads one reply
// line on each. It holds the connections until it is destroyed.
class PeerProcess {
 public:
  PeerProcess(const fs::path& socket, int n, std::string_view line, std::chrono::milliseconds limit) : n_(n) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    EXPECT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const std::string bytes(line);
    const bool read_reply = bytes.ends_with('\n');
    std::vector<int> fds(static_cast<std::size_t>(n), -1);
    int report[2];
    int hold[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test's other threads may hold any lock.
      ::close(report[0]);
      ::close(hold[1]);
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + limit.count();
      for (int i = 0; i < n; ++i) {
        fds[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const char* outcome = "-\n";
        if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
          outcome = "<connect failed>\n";
        } else if (!bytes.empty() && ::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
          outcome = "<send failed>\n";
        } else if (read_reply) {
          char reply[512];
          std::size_t got = 0;
          outcome = "<no reply>\n";
          while (got < sizeof(reply)) {
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
            pollfd p{fds[i], POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            const ssize_t r = ::read(fds[i], reply + got, 1);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
            if (reply[got - 1] == '\n') {
              (void)!::write(report[1], reply, got);
              outcome = nullptr;
              break;
            }
          }
        }
        if (outcome) (void)!::write(report[1], outcome, ::strlen(outcome));
      }
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  ~PeerProcess() {
    ::close(hold_);
    ::close(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // One line per connection, in order ("-" when no reply was to be read, "<...>" for what went wrong),
  // once every connection was made (and answered) or `limit` passed.
  std::vector<std::string> outcomes(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<int>(std::count(text_.begin(), text_.end(), '\n')) < n_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{report_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t r = ::read(report_, buf, sizeof(buf));
      if (r <= 0) break;
      text_.append(buf, static_cast<std::size_t>(r));
    }
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  int n_;
  pid_t pid_ = -1;
  int report_ = -1;
  int hold_ = -1;
  std::string text_;
};

// Threads of process `pid` that wait in the kernel where no signal but a fatal one wakes them (state D):
// here, for a file system that does not answer.
int threads_waiting_on_file_systems(std::uint32_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto info = platform::read_process(std::stoi(it->path().filename().string()));
    if (info && info->state == 'D') ++n;
  }
  return n;
}

// One client of the same user holds every control connection the daemon serves and sends nothing; the
// app's next request is still answered, well within a minute.
TEST(ControlConnections, IdleHoldersNeverLockTheAppOut) {
  Daemon daemon;
  auto early = daemon.control();
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->request(kStatus).starts_with(kStatusOk));
  std::vector<platform::LocalConnection> holders = hold(daemon.control_socket(), kMaxControlConnections);
  const auto start = std::chrono::steady_clock::now();
  auto app = daemon.control();
  ASSERT_TRUE(app);
  const std::string reply = app->request(kStatus, 60000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reply.starts_with(kStatusOk)) << reply;
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(app->request(kStatus).starts_with(kStatusOk));
  // The holder idle longest made room and was told why; a connection that had been served was kept
  // while holders that never sent a request were there to go first.
  EXPECT_EQ(json_member(read_line_within(holders.front(), 5000ms), "error"),
            "Idle connection closed: the daemon serves at most 256 control connections at once");
  EXPECT_TRUE(early->request(kStatus).starts_with(kStatusOk));
}

// Creations that wait on a folder that never answers (a network mount whose server went away) on every
// connection the daemon serves hold them for a bounded time only: the app's next request is still
// answered within a minute.
TEST(ControlConnections, CreationsPendingOnADeadFolderNeverLockTheAppOut) {
  Daemon daemon;
  std::string why_not;
  const auto mount = HungMount::make(why_not);
  if (!mount) GTEST_SKIP() << why_not;
  ASSERT_TRUE(daemon.control());  // the daemon is listening
  std::vector<platform::LocalConnection> creators = hold(daemon.control_socket(), kMaxControlConnections);
  for (std::size_t i = 0; i < creators.size(); ++i) {
    ASSERT_TRUE(creators[i].write_all(
        fmt::format(R"({{"type":"create-session","sessionId":"d{}","shell":"/bin/sh","cwd":"{}"}})"
                    "\n",
                    i, mount->folder().string())));
  }
  const auto start = std::chrono::steady_clock::now();
  auto app = daemon.control();
  ASSERT_TRUE(app);
  const std::string reply = app->request(kStatus, 60000ms);
  EXPECT_TRUE(reply.starts_with(kStatusOk)) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // Every creation is answered: the ones that waited on the folder after their time limit (all of them on
  // the one look-up of that folder), the one whose connection made room for the app with why instead (at
  // work, or idle when its request had not been read yet).
  std::size_t timed_out = 0;
  for (auto& creator : creators) {
    const std::string answer = read_line_within(creator, 45000ms);
    if (json_member(answer, "error").value_or(answer).ends_with("did not answer within 30 s")) {
      ++timed_out;
    } else {
      EXPECT_TRUE(answer == kTooManyConnections ||
                  json_member(answer, "error").value_or("").starts_with("Idle connection closed"))
          << answer;
    }
  }
  EXPECT_EQ(timed_out, creators.size() - 1);
}

// One client that leaks control connections (a reload loop, say) holds every place the daemon has; what
// each of them asked leaves it idle, subscribed, or neither. Another client is still served: the newcomer
// takes the place of a connection of the client that holds the most.
struct Leak {
  const char* name;
  std::string_view line;
  std::string_view reply;  // part of the reply each leaked connection reads
  // Whether the app's first connection, idle, keeps its place when the app makes a second one: not when
  // every other connection is subscribed (an idle connection goes before any subscribed one).
  bool first_kept;
};

void PrintTo(const Leak& leak, std::ostream* os) {
  *os << leak.name;
}

class LeakedConnections : public testing::TestWithParam<Leak> {};

TEST_P(LeakedConnections, NeverLockAnotherClientOut) {
  Daemon daemon;
  ASSERT_TRUE(daemon.control());  // the daemon is listening
  PeerProcess leaker(daemon.control_socket(), kMaxControlConnections, GetParam().line, 60000ms);
  const std::vector<std::string> replies = leaker.outcomes(90000ms);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kMaxControlConnections));
  for (const std::string& reply : replies)
    ASSERT_NE(reply.find(GetParam().reply), std::string::npos) << reply;
  auto app = daemon.control();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->request(kStatus, 30000ms).starts_with(kStatusOk));
  auto second = daemon.control();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->request(kStatus, 30000ms).starts_with(kStatusOk));
  if (GetParam().first_kept) {
    EXPECT_TRUE(app->request(kStatus).starts_with(kStatusOk)) << "the app's first connection was kept";
  } else {
    EXPECT_EQ(json_member(app->read_line(5000ms).value_or(""), "error"),
              "Idle connection closed: the daemon serves at most 256 control connections at once");
  }
}

INSTANTIATE_TEST_SUITE_P(
    OneClient, LeakedConnections,
    testing::Values(Leak{"Subscribed", "{\"type\":\"subscribe\"}\n", "Subscribed to session events", false},
                    Leak{"FailedObserves", "{\"type\":\"observe-trace\",\"sessionId\":\"nowhere\"}\n",
                         "PTY session not found", true},
                    Leak{"Idle", "", "-", true}),
    [](const testing::TestParamInfo<Leak>& info) { return info.param.name; });

// A request that registers nothing (an observation of an unknown session) does not make its connection
// a subscriber: past the bound such connections go before the client's subscribed one, which keeps
// receiving its notifications.
TEST(ControlConnections, AFailedObserveDoesNotMakeASubscriber) {
  Daemon daemon;
  auto subscribed = daemon.control();
  ASSERT_TRUE(subscribed);
  ASSERT_NE(subscribed->request(R"({"type":"subscribe"})").find("Subscribed to session events"),
            std::string::npos);
  std::vector<platform::LocalConnection> observers =
      hold(daemon.control_socket(), kMaxControlConnections - 1);
  for (auto& observer : observers) {
    ASSERT_TRUE(
        observer.write_all(std::string_view("{\"type\":\"observe-trace\",\"sessionId\":\"nowhere\"}\n")));
    ASSERT_EQ(json_member(read_line_within(observer, 10000ms), "error"), "PTY session not found");
  }
  constexpr int kNewcomers = 8;
  PeerProcess app(daemon.control_socket(), kNewcomers, "{\"type\":\"status\"}\n", 30000ms);
  const std::vector<std::string> replies = app.outcomes(60000ms);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kNewcomers));
  for (const std::string& reply : replies) EXPECT_TRUE(reply.starts_with(kStatusOk)) << reply;
  EXPECT_EQ(json_member(read_line_within(observers.front(), 5000ms), "error"),
            "Idle connection closed: the daemon serves at most 256 control connections at once");
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"n","shell":"/bin/sh"})"), "success"),
      "true");
  EXPECT_TRUE(subscribed->received().wait_for(R"("session_id":"n")", 10000ms))
      << subscribed->received().text();
}

// Connections that each hold an unfinished request line, far more than the bound, queued before the app:
// each is met in turn and the app's request is answered without waiting for any of them to go idle.
TEST(ControlConnections, ANewcomerNeverWaitsBehindAQueue) {
  constexpr int kQueued = 1500;
  Daemon daemon;
  ASSERT_TRUE(daemon.control());
  PeerProcess queue(daemon.control_socket(), kQueued, R"({"type":"status")", 60000ms);
  ASSERT_EQ(queue.outcomes(90000ms).size(), static_cast<std::size_t>(kQueued));
  const auto start = std::chrono::steady_clock::now();
  auto app = daemon.control();
  ASSERT_TRUE(app);
  const std::string reply = app->request(kStatus, 60000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reply.starts_with(kStatusOk)) << reply;
  // Last round each newcomer waited up to 5 s for a holder to go idle, one after the other: 22 s here.
  EXPECT_LT(took, 12s);
  std::printf("app answered behind %d queued connections after %lld ms\n", kQueued,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A subscribed connection carries notifications: it keeps its place however long it sends nothing.
TEST(ControlConnections, ASubscribedConnectionKeepsItsPlace) {
  Daemon daemon;
  auto subscribed = daemon.control();
  ASSERT_TRUE(subscribed);
  ASSERT_NE(subscribed->request(R"({"type":"subscribe"})").find("Subscribed to session events"),
            std::string::npos);
  std::vector<platform::LocalConnection> holders = hold(daemon.control_socket(), kMaxControlConnections);
  auto app = daemon.control();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->request(kStatus, 60000ms).starts_with(kStatusOk));
  // A session's end still reaches the subscriber.
  ASSERT_EQ(
      json_member(app->request(R"({"type":"create-session","sessionId":"n","shell":"/bin/sh"})"), "success"),
      "true");
  ASSERT_EQ(json_member(app->request(R"({"type":"remove-session","sessionId":"n"})"), "success"), "true");
  EXPECT_TRUE(subscribed->received().wait_for(R"("session_id":"n")", kPatience))
      << subscribed->received().text();
}

// Many would-be holders cost bounded memory: the daemon serves a bounded number of them at a time.
TEST(ControlConnections, ThousandsOfWouldBeHoldersCostBoundedMemory) {
  constexpr int kWouldBeHolders = 1500;
  constexpr std::uint64_t kMaxGrowthKb = 84 * 1024;
  Daemon daemon;
  auto early = daemon.control();
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->request(kStatus).starts_with(kStatusOk));
  const std::uint32_t pid = daemon.process().pid();
  const std::uint64_t before = status_number(pid, "VmRSS:");
  std::vector<platform::LocalConnection> holders = hold(daemon.control_socket(), kWouldBeHolders);
  ASSERT_EQ(holders.size(), static_cast<std::size_t>(kWouldBeHolders));
  // The daemon takes connections in order: once this one is answered, it has met every holder.
  auto app = daemon.control();
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->request(kStatus, 120000ms).starts_with(kStatusOk));
  const std::uint64_t after = status_number(pid, "VmRSS:");
  EXPECT_LT(after, before + kMaxGrowthKb) << "before " << before << " kB, after " << after << " kB";
  std::printf("daemon memory with %d would-be holders: %llu kB more\n", kWouldBeHolders,
              static_cast<unsigned long long>(after > before ? after - before : 0));
  // Connections let go end their threads: no more than the bound are left.
  EXPECT_TRUE(eventually(
      [&] {
        return status_number(pid, "Threads:") <= static_cast<std::uint64_t>(kMaxControlConnections) + 16;
      },
      10000ms))
      << status_number(pid, "Threads:") << " threads";
}

// Every connection the daemon serves is subscribed: a newcomer takes the place of the oldest subscriber,
// which reads why and is closed. From then on the newcomers' idle connections make room for the next ones,
// before any other subscriber, and the subscribers left keep their notifications.
TEST(ControlConnections, SubscribersPastTheBoundReadWhy) {
  constexpr int kNewcomers = 30;
  Daemon daemon;
  std::vector<std::unique_ptr<SocketClient>> subscribed;
  for (int i = 0; i < kMaxControlConnections; ++i) {
    subscribed.push_back(daemon.control());
    ASSERT_TRUE(subscribed.back());
    ASSERT_NE(subscribed.back()->request(R"({"type":"subscribe"})").find("Subscribed to session events"),
              std::string::npos)
        << i;
  }
  PeerProcess newcomers(daemon.control_socket(), kNewcomers, "{\"type\":\"status\"}\n", 30000ms);
  const std::vector<std::string> replies = newcomers.outcomes(60000ms);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kNewcomers));
  for (const std::string& reply : replies) EXPECT_TRUE(reply.starts_with(kStatusOk)) << reply;
  EXPECT_EQ(subscribed.front()->read_line(5000ms), kTooManyConnections);
  EXPECT_TRUE(subscribed.front()->wait_closed(5000ms));
  subscribed.erase(subscribed.begin());
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"n","shell":"/bin/sh"})"), "success"),
      "true");
  for (std::size_t i = 0; i < subscribed.size(); ++i)
    EXPECT_TRUE(subscribed[i]->received().wait_for(R"("session_id":"n")", 10000ms)) << i;
}

std::string create(SocketClient& ctl, std::string_view id) {
  return ctl.request(fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", id));
}

// A viewer that stopped reading while its session produced output, then the session ended: the daemon
// lets it go after a send deadline instead of keeping its descriptors and threads for good.
TEST(SessionClients, AStalledViewerIsLetGoAfterTheSessionEnds) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "v"), "success"), "true");
  auto io = daemon.attach("v");
  ASSERT_TRUE(io);
  auto stalled = platform::connect_local(daemon.session_socket("v"));
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(daemon.process().wait_output("Client connected to session socket: v (client=2)", kPatience));
  // Far more than the socket holds, far less than what makes the daemon detach a client that lags.
  type_as_writer(*ctl, *io, "v", "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo done-$((6*7))");
  ASSERT_TRUE(io->received().wait_for("done-42", 30000ms));
  EXPECT_FALSE(shut_by_peer(*stalled));
  ASSERT_EQ(json_member(ctl->request(R"({"type":"remove-session","sessionId":"v"})"), "success"), "true");
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(io->wait_closed(kPatience)) << "a viewer that reads gets the end of the stream";
  EXPECT_TRUE(eventually([&] { return shut_by_peer(*stalled); }, 40000ms))
      << "the stalled viewer was never let go";
  EXPECT_TRUE(daemon.process().wait_output("📡 Client writer exited: v (client=2)", kPatience));
  // Not before its deadline: the daemon does not cut a viewer short at once.
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 5s);
}

// A session serves at most 64 clients at once: one client that opens far more replaces its own oldest
// ones, which read why; they cost nothing lasting, and another client is still served.
TEST(SessionClients, PastTheBoundTheOldestMakeRoomAndReadWhy) {
  constexpr int kWouldBeClients = 200;
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "b"), "success"), "true");
  const std::uint32_t pid = daemon.process().pid();
  const std::uint64_t threads_before = status_number(pid, "Threads:");
  const std::size_t descriptors_before = open_descriptors(pid);
  std::vector<platform::LocalConnection> held = hold(daemon.session_socket("b"), kWouldBeClients);
  ASSERT_TRUE(daemon.process().wait_output(fmt::format("(client={})", kWouldBeClients), 60000ms));
  // The first one made room for the 65th: it read why, after whatever output came before.
  std::string first;
  for (;;) {
    pollfd p{held.front().fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    auto n = held.front().read(std::as_writable_bytes(std::span(buf)));
    if (!n || *n == 0) break;
    first.append(buf, *n);
  }
  EXPECT_TRUE(first.ends_with(std::string(kTooManyClients) + "\r\n")) << first;
  EXPECT_TRUE(eventually(
      [&] { return status_number(pid, "Threads:") <= threads_before + 2 * kMaxSessionClients + 4; }, 60000ms))
      << status_number(pid, "Threads:") << " threads, " << threads_before << " before";
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= descriptors_before + kMaxSessionClients + 4; },
                         60000ms))
      << open_descriptors(pid) << " descriptors, " << descriptors_before << " before";
  auto io = daemon.attach("b");
  ASSERT_TRUE(io);
  type_as_writer(*ctl, *io, "b", "echo served-$((6*7))");
  EXPECT_TRUE(io->received().wait_for("served-42", 30000ms)) << io->received().text();
}

// One client that leaked viewers holds every place a session has; the app's writer connection takes the
// place of the leaker's oldest viewer, which reads why, and is served.
TEST(SessionClients, LeakedViewersNeverLockTheAppsWriterOut) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "l"), "success"), "true");
  PeerProcess leaker(daemon.session_socket("l"), kMaxSessionClients, "", 30000ms);
  ASSERT_EQ(leaker.outcomes(60000ms).size(), static_cast<std::size_t>(kMaxSessionClients));
  ASSERT_TRUE(daemon.process().wait_output(fmt::format("(client={})", kMaxSessionClients), 10000ms));
  auto io = daemon.attach("l");
  ASSERT_TRUE(io);
  type_as_writer(*ctl, *io, "l", "echo served-$((6*7))");
  EXPECT_TRUE(io->received().wait_for("served-42", 10000ms)) << io->received().text();
  EXPECT_TRUE(daemon.process().wait_output("Client 1 of session l let go", 5000ms))
      << daemon.process().output();
}

// Whether the daemon has read everything sent on `c` (the bytes it has not read count against the sender).
bool read_by_peer(const platform::LocalConnection& c) {
  int unread = 0;
  return ::ioctl(c.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
}

// Creations for many folders of one dead mount, and for one folder under several spellings, wait on one
// look-up of that mount: they fill no guard, creations elsewhere go on, and once the mount is known not to
// answer, a creation under it fails at once, naming it.
TEST(SessionCreation, CreationsElsewhereGoOnWhileManyWaitOnADeadMount) {
  constexpr int kOwnFolders = 64;
  Daemon daemon;
  std::string why_not;
  const auto mount = HungMount::make(why_not);
  if (!mount) GTEST_SKIP() << why_not;
  ASSERT_TRUE(daemon.control());
  const fs::path point = mount->folder().parent_path();
  std::vector<std::string> folders;
  for (int i = 0; i < kOwnFolders; ++i) folders.push_back((point / fmt::format("own{}", i)).string());
  const std::string p = mount->folder().string();
  for (const std::string& spelling : {p, p + "/", p + "/.", p + "//"}) folders.push_back(spelling);
  std::vector<platform::LocalConnection> waiting =
      hold(daemon.control_socket(), static_cast<int>(folders.size()));
  ASSERT_EQ(waiting.size(), folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    ASSERT_TRUE(waiting[i].write_all(
        fmt::format(R"({{"type":"create-session","sessionId":"d{}","shell":"/bin/sh","cwd":"{}"}})"
                    "\n",
                    i, folders[i])));
  }
  // Every creation was read, and the mount is being looked at.
  ASSERT_TRUE(eventually([&] { return std::ranges::all_of(waiting, read_by_peer); }, 10000ms));
  ASSERT_TRUE(
      eventually([&] { return threads_waiting_on_file_systems(daemon.process().pid()) > 0; }, 10000ms));
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string here = ctl->request(
      fmt::format(R"({{"type":"create-session","sessionId":"here","shell":"/bin/sh","cwd":"{}"}})",
                  daemon.work_dir().string()));
  EXPECT_EQ(json_member(here, "success"), "true") << here;
  const std::string home = ctl->request(R"({"type":"create-session","sessionId":"home","shell":"/bin/sh"})");
  EXPECT_EQ(json_member(home, "success"), "true") << home;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const std::string answer = read_line_within(waiting[i], 45000ms);
    EXPECT_TRUE(json_member(answer, "error").value_or("").ends_with("did not answer within 30 s"))
        << i << ": " << answer;
  }
  // A few threads wait on the mount (the look-ups made side by side in one mount), whatever was asked for
  // under it.
  EXPECT_LE(threads_waiting_on_file_systems(daemon.process().pid()), kLookupsPerMount);
  const auto asked = std::chrono::steady_clock::now();
  const std::string later = ctl->request(
      fmt::format(R"({{"type":"create-session","sessionId":"later","shell":"/bin/sh","cwd":"{}"}})",
                  (point / "another").string()));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "a creation under the dead mount waited";
  EXPECT_EQ(json_member(later, "error"),
            fmt::format("Working folder {} not looked at: the file system mounted at {} did not answer "
                        "within 30 s",
                        (point / "another").string(), point.string()))
      << later;
  EXPECT_EQ(json_member(ctl->request(R"({"type":"create-session","sessionId":"home2","shell":"/bin/sh"})"),
                        "success"),
            "true");
}

// A creation's folder reached through a link into a dead mount (a restored tab in ~/work ->
// /net/server/work), or spelled with ".." after such a link, waits in the dead mount, not in the mount its
// name is under: once it failed, creations at home, in the daemon's folder, in /tmp and with no folder
// given go on, and a creation that reaches the dead mount by any name fails at once, naming that mount.
TEST(SessionCreation, AFolderReachedThroughALinkIsChargedToTheMountItWaitsIn) {
  Daemon daemon;
  std::string why_not;
  const auto mount = HungMount::make(why_not);
  if (!mount) GTEST_SKIP() << why_not;
  ASSERT_TRUE(daemon.control());
  const fs::path point = mount->folder().parent_path();
  const fs::path links = daemon.work_dir() / "links";
  fs::create_directories(links);
  fs::create_directory_symlink(mount->folder(), links / "work");
  fs::create_directory_symlink(mount->folder() / "deeper", links / "deep");
  fs::create_directory_symlink("work", links / "again");
  const std::vector<std::string> folders = {(links / "work").string(), (links / "deep/..").string(),
                                            (links / "again/x/../y").string()};
  std::vector<platform::LocalConnection> waiting =
      hold(daemon.control_socket(), static_cast<int>(folders.size()));
  ASSERT_EQ(waiting.size(), folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    ASSERT_TRUE(waiting[i].write_all(
        fmt::format(R"({{"type":"create-session","sessionId":"l{}","shell":"/bin/sh","cwd":"{}"}})"
                    "\n",
                    i, folders[i])));
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const std::string answer = read_line_within(waiting[i], 45000ms);
    EXPECT_TRUE(json_member(answer, "error").value_or("").ends_with("did not answer within 30 s"))
        << folders[i] << ": " << answer;
  }
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  struct Elsewhere {
    std::string id;
    std::optional<std::string> cwd;
  };
  for (const Elsewhere& c : {Elsewhere{"home", std::nullopt}, Elsewhere{"here", daemon.work_dir().string()},
                             Elsewhere{"tmp", "/tmp"}, Elsewhere{"links", links.string()}}) {
    const auto asked = std::chrono::steady_clock::now();
    const std::string reply = ctl->request(
        c.cwd ? fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh","cwd":"{}"}})",
                            c.id, *c.cwd)
              : fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", c.id));
    EXPECT_EQ(json_member(reply, "success"), "true") << c.id << ": " << reply;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << c.id;
  }
  for (const fs::path& folder : {links / "work", links / "again/z", point / "other"}) {
    const auto asked = std::chrono::steady_clock::now();
    const std::string reply = ctl->request(fmt::format(
        R"({{"type":"create-session","sessionId":"dead","shell":"/bin/sh","cwd":"{}"}})", folder.string()));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << folder;
    EXPECT_EQ(json_member(reply, "error"),
              fmt::format("Working folder {} not looked at: the file system mounted at {} did not answer "
                          "within 30 s",
                          folder.string(), point.string()))
        << reply;
  }
}

// A mount that answers each look-up after 2.5 s answers many creations for different folders at once
// well within their time: its look-ups are made side by side, not one behind another.
TEST(SessionCreation, FoldersOfOneSlowMountAreLookedUpSideBySide) {
  constexpr int kFolders = 14;
  Daemon daemon;
  std::string why_not;
  const auto mount = SilentMount::make_slow(2500ms, why_not);
  if (!mount) GTEST_SKIP() << why_not;
  ASSERT_TRUE(daemon.control());
  const fs::path point = mount->folder().parent_path();
  std::vector<platform::LocalConnection> creators = hold(daemon.control_socket(), kFolders);
  ASSERT_EQ(creators.size(), static_cast<std::size_t>(kFolders));
  for (int i = 0; i < kFolders; ++i) {
    ASSERT_TRUE(creators[i].write_all(
        fmt::format(R"({{"type":"create-session","sessionId":"s{}","shell":"/bin/sh","cwd":"{}"}})"
                    "\n",
                    i, (point / fmt::format("f{}", i)).string())));
  }
  for (int i = 0; i < kFolders; ++i) {
    const std::string answer = read_line_within(creators[i], 45000ms);
    EXPECT_EQ(json_member(answer, "success"), "true") << i << ": " << answer;
  }
}

// A working folder that cannot be used still falls back to the home folder, and the log says so once.
TEST(SessionCreation, AFolderThatCannotBeUsedIsLoggedWithItsFallback) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const fs::path missing = daemon.work_dir() / "gone";
  const std::string reply = ctl->request(fmt::format(
      R"({{"type":"create-session","sessionId":"f","shell":"/bin/sh","cwd":"{}"}})", missing.string()));
  ASSERT_EQ(json_member(reply, "success"), "true") << reply;
  const std::string line = fmt::format(
      "⚠️ Working folder {} of session f cannot be used (No such file or directory); the shell "
      "starts in {}",
      missing.string(), (daemon.work_dir() / "home").string());
  EXPECT_TRUE(daemon.process().wait_output(line, kPatience)) << daemon.process().output();
}

}  // namespace
}  // namespace vorlane::pty::e2e
