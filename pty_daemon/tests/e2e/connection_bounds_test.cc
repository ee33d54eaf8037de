// Connection bounds on the control socket and on session sockets: clients that hold connections and never
// use them cannot lock the app out, a refused client reads why, a viewer that stopped reading is let go
// once its session ended, and a session serves a bounded number of clients.
#include <poll.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_harness.h"
#include "hung_mount.h"
#include "vorlane/platform/local_socket.h"

namespace vorlane::pty::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStatus = R"({"type":"status"})";
constexpr std::string_view kStatusOk = R"({"success":true,"protocolVersion":7,)";
constexpr int kMaxControlConnections = 256;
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

// As the app's client does: connect, send one line, then read one line. The reply line, or what went
// wrong instead.
std::string app_like_request(const fs::path& socket, std::string_view line) {
  auto c = platform::connect_local(socket);
  if (!c) return "<connect failed: " + c.error().message() + ">";
  if (auto sent = c->write_all(std::string(line) + "\n"); !sent)
    return "<send failed: " + sent.error().message() + ">";
  return read_line_within(*c, 10000ms);
}

// Whether the daemon has shut the connection down (both directions), without reading from it.
bool shut_by_peer(const platform::LocalConnection& c) {
  pollfd p{c.fd(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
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
  // Every creation is answered: the ones that waited on the folder after their time limit, the others
  // at once (the few whose connections made room for the app were told why instead).
  std::size_t timed_out = 0;
  for (auto& creator : creators) {
    const std::string answer = read_line_within(creator, 45000ms);
    const std::string error = json_member(answer, "error").value_or(answer);
    if (error.ends_with("did not answer within 30 s")) {
      ++timed_out;
    } else {
      EXPECT_TRUE(error.ends_with("earlier look-ups still wait on their file systems") ||
                  error.starts_with("Idle connection closed"))
          << answer;
    }
  }
  EXPECT_EQ(timed_out, 16u);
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

// When every connection the daemon serves is at work (here: each carries notifications), a new one is
// refused, and a client that sends its request before it reads still reads why.
TEST(ControlConnections, RefusedClientsReadWhy) {
  constexpr int kRefused = 30;
  Daemon daemon;
  std::vector<std::unique_ptr<SocketClient>> subscribed;
  for (int i = 0; i < kMaxControlConnections; ++i) {
    subscribed.push_back(daemon.control());
    ASSERT_TRUE(subscribed.back());
    ASSERT_NE(subscribed.back()->request(R"({"type":"subscribe"})").find("Subscribed to session events"),
              std::string::npos)
        << i;
  }
  int read_why = 0;
  for (int i = 0; i < kRefused; ++i) {
    const std::string reply = app_like_request(daemon.control_socket(), kStatus);
    EXPECT_EQ(reply, kTooManyConnections) << i;
    if (reply == kTooManyConnections) ++read_why;
  }
  EXPECT_EQ(read_why, kRefused);
  // Once one leaves, a new client is served again; the others were never disturbed.
  subscribed.pop_back();
  EXPECT_TRUE(eventually(
      [&] { return app_like_request(daemon.control_socket(), kStatus).starts_with(kStatusOk); }, 10000ms));
  EXPECT_TRUE(subscribed.front()->request(kStatus).starts_with(kStatusOk));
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

// A session serves at most 64 clients at once: the ones past the bound cost nothing lasting, and read why.
TEST(SessionClients, PastTheBoundAClientIsRefusedAndReadsWhy) {
  constexpr int kWouldBeClients = 200;
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "b"), "success"), "true");
  const std::uint32_t pid = daemon.process().pid();
  const std::uint64_t threads_before = status_number(pid, "Threads:");
  const std::size_t descriptors_before = open_descriptors(pid);
  std::vector<platform::LocalConnection> held = hold(daemon.session_socket("b"), kWouldBeClients);
  ASSERT_TRUE(daemon.process().wait_output(fmt::format("(client={})", kMaxSessionClients), 60000ms));
  // Every would-be client has been met once a later one is refused. While the holders' refusals linger (as
  // many as the daemon lets linger), a later refusal is closed at once: this client's line may meet a
  // closed connection, and it reads why all the same.
  auto late = platform::connect_local(daemon.session_socket("b"));
  ASSERT_TRUE(late);
  (void)late->write_all("x\n");
  EXPECT_EQ(read_line_within(*late, 60000ms), kTooManyClients);
  EXPECT_LE(status_number(pid, "Threads:"), threads_before + 2 * kMaxSessionClients + 4);
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) <= descriptors_before + kMaxSessionClients + 4; },
                         60000ms))
      << open_descriptors(pid) << " descriptors, " << descriptors_before << " before";
  // With no refusal lingering any more, a refused client that sends before it reads reads why.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(app_like_request(daemon.session_socket("b"), "x"), kTooManyClients);
  // Once the holders leave, a client is served again: it reads the session's scrollback, not why it was
  // refused (one that comes while the daemon still lets the holders go may be refused).
  held.clear();
  std::unique_ptr<SocketClient> io;
  ASSERT_TRUE(eventually(
      [&] {
        io = daemon.attach("b");
        if (!io) return false;
        (void)eventually([&] { return !io->received().text().empty(); }, 30000ms);
        return !io->received().text().starts_with("Too many");
      },
      60000ms));
  type_as_writer(*ctl, *io, "b", "echo served-$((6*7))");
  EXPECT_TRUE(io->received().wait_for("served-42", 30000ms)) << io->received().text();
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
