// The app's working set at the connection bounds: its observer streams, its subscription and its writer
// are never the connections let go, however many other processes hold connections and however they use
// them; every connection let go reads why, a stream in its own framing; and the app is served.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

#include "daemon_harness.h"
#include "hung_mount.h"
#include "trace_harness.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::pty::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxControlConnections = 256;
constexpr int kMaxSessionClients = 64;
constexpr std::string_view kStatus = R"({"type":"status"})";
constexpr std::string_view kStatusOk = R"({"success":true,"protocolVersion":7,)";
constexpr std::string_view kIdleClosed =
    "Idle connection closed: the daemon serves at most 256 control connections at once";
constexpr std::string_view kTooManyConnections =
    "Too many connections: the daemon serves at most 256 control connections at once";
constexpr std::string_view kTooManyClients =
    "Too many clients: the session serves at most 64 clients at once";
constexpr int kFailureFrame = 7;
constexpr std::string_view kLetGoCode = "too-many-connections";

// What the connections of a client process do.
enum class Kind {
  kNeverServed,    // connects and sends nothing
  kIdle,           // asks for the status once, then sends nothing
  kTrickling,      // sends a byte now and then, never a whole line
  kSubscribed,     // subscribes to session events
  kFailedObserve,  // asks to observe a session that does not exist
  kStream,         // observes the app's session: a stream of frames
  kDeadCreation,   // asks for a session in a folder that reaches a dead mount (its reply comes in 30 s)
  kViewer,         // a session socket's client that sends nothing
  kIntruder,       // a session socket's client whose writer prelude claims a lease it does not hold
};

constexpr std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNeverServed:
      return "never-served";
    case Kind::kIdle:
      return "idle";
    case Kind::kTrickling:
      return "trickling";
    case Kind::kSubscribed:
      return "subscribed";
    case Kind::kFailedObserve:
      return "failed-observe";
    case Kind::kStream:
      return "stream";
    case Kind::kDeadCreation:
      return "dead-creation";
    case Kind::kViewer:
      return "viewer";
    case Kind::kIntruder:
      return "intruder";
  }
  return "?";
}

// What each connection of a process of `kind` sends first; `folder` is the dead mount's folder of a
// creation, `tag` makes its session ids its own.
std::string request_of(Kind kind, std::string_view folder, std::string_view tag, int index) {
  switch (kind) {
    case Kind::kIdle:
      return "{\"type\":\"status\"}\n";
    case Kind::kSubscribed:
      return "{\"type\":\"subscribe\"}\n";
    case Kind::kFailedObserve:
      return "{\"type\":\"observe-trace\",\"sessionId\":\"nowhere\"}\n";
    case Kind::kStream:
      return "{\"type\":\"observe-trace\",\"sessionId\":\"app\"}\n";
    case Kind::kDeadCreation:
      return fmt::format(
          R"({{"type":"create-session","sessionId":"dead-{}-{}","shell":"/bin/sh","cwd":"{}"}})"
          "\n",
          tag, index, folder);
    case Kind::kIntruder:
      // The app holds the lease (owner "w", epoch 1): this one is refused, and its input with it.
      return writer_prelude("x", 1) + "echo intruder\r";
    default:
      return {};
  }
}

// Whether a connection of `kind` waits for a reply line before it goes on.
bool waits_for_reply(Kind kind) {
  return kind == Kind::kIdle || kind == Kind::kSubscribed || kind == Kind::kFailedObserve ||
         kind == Kind::kStream;
}

// Whether a control connection of `kind` is at work, or subscribed, while it is held: those go only after
// every idle one.
bool busy(Kind kind) {
  return kind == Kind::kSubscribed || kind == Kind::kStream || kind == Kind::kDeadCreation;
}

// Another client of the daemon: a process of its own (so the daemon sees another peer) with `n`
// connections to `socket`, each doing what `kind` says. It reads whatever arrives on every connection, and
// reports each connection the daemon ends with the last bytes it read there, until it is destroyed.
class ClientProcess {
 public:
  static constexpr std::size_t kTail = 384;

  ClientProcess(const fs::path& socket, int n, Kind kind, std::string_view folder = {}) : n_(n), kind_(kind) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    EXPECT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    static std::atomic<int> made{0};
    const std::string tag = std::to_string(made.fetch_add(1));
    std::vector<std::string> requests;
    for (int i = 0; i < n; ++i) requests.push_back(request_of(kind, folder, tag, i));
    const bool wait_reply = waits_for_reply(kind);
    // Everything the child needs is made before the fork: it only makes system calls.
    std::vector<int> fds(static_cast<std::size_t>(n), -1);
    std::vector<char> tails(static_cast<std::size_t>(n) * kTail);
    std::vector<std::size_t> tail_sizes(static_cast<std::size_t>(n), 0);
    std::vector<pollfd> polled(static_cast<std::size_t>(n) + 1);
    std::vector<char> line(kTail + 64);
    int report[2];
    int hold[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      auto say = [&](const char* text) { (void)!::write(report[1], text, ::strlen(text)); };
      // Keeps the last kTail bytes connection `i` read, its reply included (a connection let go before
      // its request was read gets why instead of a reply).
      auto keep = [&](int i, const char* bytes, std::size_t n) {
        char* tail = tails.data() + static_cast<std::size_t>(i) * kTail;
        std::size_t& size = tail_sizes[static_cast<std::size_t>(i)];
        for (std::size_t k = 0; k < n; ++k) {
          if (size == kTail) {
            ::memmove(tail, tail + 1, kTail - 1);
            --size;
          }
          tail[size++] = bytes[k];
        }
      };
      for (int i = 0; i < n; ++i) {
        fds[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
          say("F connect\n");
          continue;
        }
        const std::string& request = requests[static_cast<std::size_t>(i)];
        if (request.empty()) continue;
        // A connection let go before its request went out reads why below, with the others.
        if (::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) < 0) {
          if (errno != EPIPE && errno != ECONNRESET) say("F send\n");
          continue;
        }
        if (!wait_reply) continue;
        // The reply, up to its line feed, within a minute.
        char c = 0;
        bool replied = false;
        for (;;) {
          pollfd p{fds[i], POLLIN, 0};
          if (::poll(&p, 1, 60000) <= 0 || ::read(fds[i], &c, 1) != 1) break;
          keep(i, &c, 1);
          if (c == '\n') {
            replied = true;
            break;
          }
        }
        if (!replied) say("F reply\n");
      }
      say("R\n");
      // Reads every connection until the parent goes; trickling ones send a space every 200 ms.
      const bool trickle = kind == Kind::kTrickling;
      for (;;) {
        for (int i = 0; i < n; ++i) polled[i] = pollfd{fds[i], POLLIN, 0};
        polled[n] = pollfd{hold[0], POLLIN, 0};
        const int ready = ::poll(polled.data(), static_cast<nfds_t>(n + 1), trickle ? 200 : -1);
        if (ready < 0) continue;
        if (polled[n].revents != 0) ::_exit(0);
        if (ready == 0) {
          for (int i = 0; i < n; ++i)
            if (fds[i] >= 0) (void)::send(fds[i], " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          continue;
        }
        for (int i = 0; i < n; ++i) {
          if (fds[i] < 0 || polled[i].revents == 0) continue;
          char buf[4096];
          const ssize_t r = ::read(fds[i], buf, sizeof(buf));
          if (r > 0) {
            keep(i, buf, static_cast<std::size_t>(r));
            continue;
          }
          const char* tail = tails.data() + static_cast<std::size_t>(i) * kTail;
          const std::size_t size = tail_sizes[static_cast<std::size_t>(i)];
          // Ended by the daemon: "E <index> <tail with line ends as spaces>".
          std::size_t at = 0;
          line[at++] = 'E';
          line[at++] = ' ';
          char digits[16];
          int d = 0;
          for (int v = i; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
          while (d > 0) line[at++] = digits[--d];
          line[at++] = ' ';
          for (std::size_t k = 0; k < size; ++k)
            line[at++] = tail[k] == '\n' || tail[k] == '\r' ? ' ' : tail[k];
          line[at++] = '\n';
          (void)!::write(report[1], line.data(), at);
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  ~ClientProcess() {
    ::close(hold_);
    ::close(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  Kind kind() const { return kind_; }
  int connections() const { return n_; }
  int pid() const { return pid_; }

  // Whether every connection was made (and answered, where it asks) within `limit`.
  testing::AssertionResult ready(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !take(left)) break;
    }
    if (!failures_.empty()) return testing::AssertionFailure() << kind_name(kind_) << ": " << failures_;
    if (!ready_) return testing::AssertionFailure() << kind_name(kind_) << ": not set up in time";
    return testing::AssertionSuccess();
  }

  // The connections the daemon ended so far, with the last bytes each read.
  const std::map<int, std::string>& ended() {
    while (take(0ms)) {
    }
    return ended_;
  }

 private:
  // Takes what the child reported, waiting up to `limit` for something; false when nothing came.
  bool take(std::chrono::milliseconds limit) {
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[8192];
    const ssize_t r = ::read(report_, buf, sizeof(buf));
    if (r <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(r));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
      const std::string l = pending_.substr(0, nl);
      if (l == "R") {
        ready_ = true;
      } else if (l.starts_with("F ")) {
        failures_ += l.substr(2) + "; ";
      } else if (l.starts_with("E ")) {
        const std::size_t space = l.find(' ', 2);
        ended_[std::stoi(l.substr(2, space - 2))] = space == std::string::npos ? "" : l.substr(space + 1);
      }
    }
    return true;
  }

  int n_;
  Kind kind_;
  pid_t pid_ = -1;
  int report_ = -1;
  int hold_ = -1;
  std::string pending_;
  bool ready_ = false;
  std::string failures_;
  std::map<int, std::string> ended_;
};

// Whether a connection let go read why: the error line of the control socket or the session socket's line.
bool reads_why(std::string_view tail) {
  return tail.find(kIdleClosed) != std::string_view::npos ||
         tail.find(kLetGoCode) != std::string_view::npos ||
         tail.find(kTooManyConnections) != std::string_view::npos ||
         tail.find(kTooManyClients) != std::string_view::npos;
}

// The bytes an observer read after its reply line.
std::string stream_bytes(SocketClient& observer) {
  const std::string all = observer.received().text();
  const auto at = all.find('\n');
  return at == std::string::npos ? std::string() : all.substr(at + 1);
}

// Whether an observer's stream holds whole frames only, but for the start of one still on its way.
testing::AssertionResult frames_only(SocketClient& observer) {
  const std::string bytes = stream_bytes(observer);
  const std::string_view rest = std::string_view(bytes).substr(whole_frame_bytes(bytes));
  constexpr std::string_view kMagic = "VTRCFRM1";
  if (!rest.empty() && !rest.starts_with(kMagic) && !kMagic.starts_with(rest))
    return testing::AssertionFailure() << "bytes that are no frame after " << bytes.size() - rest.size()
                                       << " of " << bytes.size() << ": " << rest.substr(0, 200);
  return testing::AssertionSuccess();
}

// Whether an observer stream is still served: open, whole frames, none of them a failure.
testing::AssertionResult still_streaming(SocketClient& observer) {
  if (observer.wait_closed(0ms)) return testing::AssertionFailure() << "the stream was closed";
  if (auto whole = frames_only(observer); !whole) return whole;
  for (const Frame& f : parse_frames(stream_bytes(observer)))
    if (f.kind == kFailureFrame) return testing::AssertionFailure() << "a failure frame: " << f.status;
  return testing::AssertionSuccess();
}

// The app's own working set on one traced daemon: observer streams (the first the initial observer of a
// session it created, the others observations of that session), a subscription and the session's writer.
struct App {
  std::vector<std::unique_ptr<SocketClient>> streams;
  std::unique_ptr<SocketClient> subscription;
  std::unique_ptr<SocketClient> writer;
  std::unique_ptr<SocketClient> control;  // idle between requests; may be let go
  int typed = 0;
  static constexpr auto kRenewEvery = std::chrono::seconds(10);
  std::mutex renewal_mu;
  std::string renewal_failure;  // the first renewal that failed
  std::jthread renewer;         // last: it stops first

  static constexpr std::string_view kSession = "app";

  // With `with_writer` false the app holds the writer lease, and its writer attaches later.
  void start(Daemon& daemon, int stream_count, bool with_writer = true) {
    auto first = daemon.control();
    ASSERT_TRUE(first);
    ASSERT_TRUE(observer_ready(create_observed_session(*first, kSession, "best_effort")));
    streams.push_back(std::move(first));
    for (int i = 1; i < stream_count; ++i) {
      auto observer = daemon.control();
      ASSERT_TRUE(observer);
      const std::string reply =
          observer->request(fmt::format(R"({{"type":"observe-trace","sessionId":"{}"}})", kSession));
      ASSERT_NE(reply.find(R"("kind":"observer_ready")"), std::string::npos) << reply;
      streams.push_back(std::move(observer));
    }
    subscription = daemon.control();
    ASSERT_TRUE(subscription);
    ASSERT_NE(subscription->request(R"({"type":"subscribe"})").find("Subscribed to session events"),
              std::string::npos);
    control = daemon.control();
    ASSERT_TRUE(control);
    ASSERT_TRUE(acquire_writer(*control, kSession));
    // The lease is renewed while the app runs, each time on a new connection, as the app does.
    renewer = std::jthread([this, &daemon](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any wake;
      for (;;) {
        std::unique_lock lock(mu);
        if (wake.wait_for(lock, stop, kRenewEvery, [] { return false; }) || stop.stop_requested()) return;
        auto renews = daemon.control();
        const std::string renewed =
            renews ? renews->request(fmt::format(R"({{"type":"renew-writer","sessionId":"{}","ownerId":"w",)"
                                                 R"("leaseEpoch":1,"leaseMs":60000}})",
                                                 kSession),
                                     30000ms)
                   : "no control connection";
        if (json_member(renewed, "success") != "true") {
          std::lock_guard failed(renewal_mu);
          if (renewal_failure.empty()) renewal_failure = "the lease was not renewed: " + renewed;
        }
      }
    });
    if (!with_writer) return;
    writer = daemon.attach(kSession);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->send(writer_prelude("w", 1)));
    ASSERT_TRUE(types(std::chrono::milliseconds(kPatience)));
  }

  // Whether the writer's next line reaches the shell and its output comes back; the lease is renewed
  // first, on a new connection, as the app does while it writes.
  testing::AssertionResult types(std::chrono::milliseconds limit) {
    const int n = ++typed;
    {
      std::lock_guard lock(renewal_mu);
      if (!renewal_failure.empty()) return testing::AssertionFailure() << renewal_failure;
    }
    const std::size_t at = writer->received().text().size();
    if (!writer->send(fmt::format("echo typed-{}-$((6*7))\r", n)))
      return testing::AssertionFailure() << "the writer's input met a closed connection";
    if (!writer->received().wait_for(fmt::format("typed-{}-42", n), limit, at))
      return testing::AssertionFailure()
             << "no output for line " << n << ": " << writer->received().text().substr(at);
    return testing::AssertionSuccess();
  }

  // Whether every working connection of the app is still served: the streams stream, the writer types,
  // and a session created by a new connection of the app reaches the subscription.
  testing::AssertionResult intact(Daemon& daemon, const std::string& probe) {
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (auto s = still_streaming(*streams[i]); !s) return s << " (stream " << i << ")";
    if (auto t = types(std::chrono::milliseconds(kPatience)); !t) return t;
    auto ctl = daemon.control();
    if (!ctl) return testing::AssertionFailure() << "no control connection";
    const std::string created = ctl->request(
        fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", probe), 30000ms);
    if (json_member(created, "success") != "true")
      return testing::AssertionFailure() << "creation of " << probe << ": " << created;
    if (!subscription->received().wait_for(fmt::format(R"("session_id":"{}")", probe), 10000ms))
      return testing::AssertionFailure()
             << "the subscription missed " << probe << ": " << subscription->received().text();
    return testing::AssertionSuccess();
  }
};

// Waits until the processes report at least `expected` connections ended; each must have read why.
testing::AssertionResult let_go_with_why(std::vector<std::unique_ptr<ClientProcess>>& clients,
                                         std::size_t expected, std::chrono::milliseconds limit) {
  std::size_t ended = 0;
  const bool enough = eventually(
      [&] {
        ended = 0;
        for (auto& c : clients) ended += c->ended().size();
        return ended >= expected;
      },
      limit);
  if (!enough) return testing::AssertionFailure() << ended << " let go, " << expected << " expected";
  for (auto& c : clients)
    for (const auto& [index, tail] : c->ended())
      if (!reads_why(tail))
        return testing::AssertionFailure()
               << kind_name(c->kind()) << " connection " << index << " of process " << c->pid()
               << " was let go without why: " << tail;
  return testing::AssertionSuccess();
}

// 249 processes each hold one connection that never sent a byte, around the app's six observer streams
// and its subscription; ten newcomers from new processes: the idle connections make room, the app keeps
// every working connection, and a new connection of the app's leaves its earlier ones in place.
TEST(WorkingSet, ProcessesHoldingOneIdleConnectionEachNeverStripTheApp) {
  constexpr int kStreams = 6;
  constexpr int kNewcomers = 10;
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  App app;
  ASSERT_NO_FATAL_FAILURE(app.start(daemon, kStreams));
  // The app holds its streams, its subscription and its control connection: the others fill the bound.
  const int holders = kMaxControlConnections - kStreams - 2;
  std::vector<std::unique_ptr<ClientProcess>> idle;
  for (int i = 0; i < holders; ++i) {
    idle.push_back(std::make_unique<ClientProcess>(daemon.control_socket(), 1, Kind::kNeverServed));
    ASSERT_TRUE(idle.back()->ready(30000ms)) << i;
  }
  std::vector<std::unique_ptr<ClientProcess>> newcomers;
  for (int i = 0; i < kNewcomers; ++i) {
    newcomers.push_back(std::make_unique<ClientProcess>(daemon.control_socket(), 1, Kind::kIdle));
    ASSERT_TRUE(newcomers.back()->ready(30000ms)) << i;
  }
  EXPECT_TRUE(let_go_with_why(idle, kNewcomers, 30000ms));
  // The app's control connection was idle too, but others held connections that were never served.
  EXPECT_TRUE(app.control->request(kStatus, 30000ms).starts_with(kStatusOk));
  EXPECT_TRUE(app.intact(daemon, "probe"));
  auto second = daemon.control();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->request(kStatus, 30000ms).starts_with(kStatusOk));
  EXPECT_TRUE(app.control->request(kStatus, 30000ms).starts_with(kStatusOk))
      << "a new connection of the app's took the place of its earlier one";
  for (std::size_t i = 0; i < app.streams.size(); ++i) EXPECT_TRUE(still_streaming(*app.streams[i])) << i;
}

// 63 viewers from as many processes beside the app's writer, then one more: a viewer makes room and reads
// why; the writer keeps its place and types on.
TEST(WorkingSet, ViewersFromManyProcessesNeverPushTheWriterOut) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"s","shell":"/bin/sh"})"), "success"),
      "true");
  ASSERT_TRUE(acquire_writer(*ctl, "s"));
  auto writer = daemon.attach("s");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->send(writer_prelude("w", 1)));
  ASSERT_TRUE(writer->send("echo first-$((6*7))\r"));
  ASSERT_TRUE(writer->received().wait_for("first-42", kPatience)) << writer->received().text();
  std::vector<std::unique_ptr<ClientProcess>> viewers;
  for (int i = 0; i < kMaxSessionClients; ++i) {
    viewers.push_back(std::make_unique<ClientProcess>(daemon.session_socket("s"), 1, Kind::kViewer));
    ASSERT_TRUE(viewers.back()->ready(30000ms)) << i;
  }
  ASSERT_TRUE(daemon.process().wait_output(fmt::format("(client={})", kMaxSessionClients + 1), kPatience));
  EXPECT_TRUE(let_go_with_why(viewers, 1, 30000ms));
  EXPECT_EQ(viewers.front()->ended().size(), 1u) << "the viewer there longest goes first";
  const std::size_t at = writer->received().text().size();
  ASSERT_TRUE(writer->send("echo second-$((6*7))\r"));
  EXPECT_TRUE(writer->received().wait_for("second-42", kPatience, at))
      << writer->received().text().substr(at);
  EXPECT_EQ(writer->received().text().find(kTooManyClients), std::string::npos);
}

// Every connection of one process streams observer frames; a newcomer from another process takes the place
// of the stream there longest, which ends with a failure frame naming why, and with nothing that is not a
// frame.
TEST(WorkingSet, AStreamLetGoEndsWithAFailureFrame) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  std::vector<std::unique_ptr<SocketClient>> streams;
  streams.push_back(daemon.control());
  ASSERT_TRUE(streams.back());
  ASSERT_TRUE(observer_ready(create_observed_session(*streams.back(), "app", "best_effort")));
  while (streams.size() < static_cast<std::size_t>(kMaxControlConnections)) {
    auto observer = daemon.control();
    ASSERT_TRUE(observer);
    ASSERT_TRUE(observer->send(R"({"type":"observe-trace","sessionId":"app"})"
                               "\n"));
    streams.push_back(std::move(observer));
  }
  for (auto& s : streams) ASSERT_TRUE(s->received().wait_for("observer_ready", kPatience));
  // Each stream has its first frame (the boundary of its attachment): the one there longest goes.
  for (auto& s : streams) ASSERT_TRUE(eventually([&] { return !parse_frames(stream_bytes(*s)).empty(); }));
  ClientProcess newcomer(daemon.control_socket(), 1, Kind::kIdle);
  ASSERT_TRUE(newcomer.ready(30000ms));
  SocketClient& gone = *streams.front();
  ASSERT_TRUE(gone.wait_closed(30000ms)) << "the stream there longest was not let go";
  const std::string bytes = stream_bytes(gone);
  EXPECT_EQ(whole_frame_bytes(bytes), bytes.size())
      << "after the frames: " << bytes.substr(whole_frame_bytes(bytes));
  const std::vector<Frame> frames = parse_frames(stream_bytes(gone));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, kFailureFrame);
  EXPECT_EQ(frames.back().status, kLetGoCode);
  for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_TRUE(still_streaming(*streams[i])) << i;
}

// A connection to `socket` that reads nothing until asked to.
platform::UniqueFd connect_raw(const fs::path& socket) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) fd.reset();
  return fd;
}

// Everything `fd` reads until the daemon ends it, or until `limit`.
std::string read_to_end(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string all;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return all;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

// A viewer that fell behind (the daemon's write to it waits for room) is let go at the bound: once it
// reads again it gets what was queued for it, then why, then the end of the stream.
TEST(WorkingSet, AViewerLetGoWhileItsOutputIsWrittenReadsWhy) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"s","shell":"/bin/sh"})"), "success"),
      "true");
  platform::UniqueFd behind = connect_raw(daemon.session_socket("s"));
  ASSERT_TRUE(behind.valid());
  ASSERT_TRUE(daemon.process().wait_output("(client=1)", kPatience));
  auto writer = daemon.attach("s");
  ASSERT_TRUE(writer);
  // Far more output than the viewer's socket holds.
  type_as_writer(*ctl, *writer, "s", "head -c 1000000 /dev/zero | tr '\\0' x; echo done-$((6*7))");
  ASSERT_TRUE(writer->received().wait_for("done-42", kPatience));
  std::vector<std::unique_ptr<ClientProcess>> viewers;
  for (int i = 0; i < kMaxSessionClients - 1; ++i) {
    viewers.push_back(std::make_unique<ClientProcess>(daemon.session_socket("s"), 1, Kind::kViewer));
    ASSERT_TRUE(viewers.back()->ready(30000ms)) << i;
  }
  // The viewer there longest goes.
  ASSERT_TRUE(daemon.process().wait_output("Client 1 of session s let go", kPatience))
      << daemon.process().output();
  const std::string read = read_to_end(behind.get(), 30000ms);
  EXPECT_TRUE(read.ends_with(std::string(kTooManyClients) + "\r\n"))
      << read.size() << " bytes, ending "
      << read.substr(read.size() - std::min<std::size_t>(read.size(), 80));
  EXPECT_GT(std::ranges::count(read, 'x'), 0);
  for (auto& v : viewers) EXPECT_TRUE(v->ended().empty());
}

// The app's writer attaches among clients of other processes whose writer preludes claim a lease they do
// not hold: until its own prelude is in, it is one viewer among them, not the only one, and the newcomer
// past the bound takes the place of the oldest of them.
TEST(WorkingSet, AWriterBeforeItsPreludeIsNotTheOnlyViewer) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(ctl->request(R"({"type":"create-session","sessionId":"app","shell":"/bin/sh"})"),
                        "success"),
            "true");
  ASSERT_TRUE(acquire_writer(*ctl, "app"));
  std::vector<std::unique_ptr<ClientProcess>> intruders;
  for (int i = 0; i < kMaxSessionClients - 1; ++i) {
    intruders.push_back(std::make_unique<ClientProcess>(daemon.session_socket("app"), 1, Kind::kIntruder));
    ASSERT_TRUE(intruders.back()->ready(30000ms)) << i;
  }
  // Every intruder's input was refused: its prelude was read.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = daemon.process().output();
        std::size_t refused = 0;
        for (auto at = log.find("Rejected stale PTY writer epoch"); at != std::string::npos;
             at = log.find("Rejected stale PTY writer epoch", at + 1))
          ++refused;
        return refused >= intruders.size();
      },
      30000ms));
  auto writer = daemon.attach("app");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(daemon.process().wait_output(fmt::format("(client={})", kMaxSessionClients), kPatience));
  ClientProcess newcomer(daemon.session_socket("app"), 1, Kind::kViewer);
  ASSERT_TRUE(newcomer.ready(30000ms));
  EXPECT_TRUE(let_go_with_why(intruders, 1, 30000ms));
  EXPECT_EQ(intruders.front()->ended().size(), 1u) << "the oldest of them goes";
  ASSERT_TRUE(writer->send(writer_prelude("w", 1)));
  ASSERT_TRUE(writer->send("echo mine-$((6*7))\r"));
  EXPECT_TRUE(writer->received().wait_for("mine-42", kPatience)) << writer->received().text();
  EXPECT_EQ(writer->received().text().find(kTooManyClients), std::string::npos);
}

// The seed of the population test: VORLANE_POPULATION_SEED replays a run.
std::uint64_t population_seed() {
  if (const char* given = std::getenv("VORLANE_POPULATION_SEED"); given && *given)
    return std::strtoull(given, nullptr, 10);
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) | rd();
}

// Random populations of client processes around the app's working set, at and past the bounds of the
// control socket and of the app's session: the app's working set is never cut, every connection let go
// read why, and the app's new connections are served, its creations included.
//
// It draws: processes holding one connection each or many (every other round a crowd, each holding fewer
// than the app), connections that never send, ask once, trickle, subscribe, observe a session that does
// not exist, stream the app's session, or ask for a session in a folder that reaches a mount that never
// answers (through a link, a link to a link, `..` after a link, or the mount itself); session clients
// that view, or claim a writer lease they do not hold; processes arriving one at a time or in bursts; the
// app's writer attaching amid the arrivals, other processes arriving before its prelude is in.
//
// It never draws, and why that is safe:
// - populations whose idle connections (which go before subscribed ones and those before ones at work) are
//   fewer than those past the bound and the app's own new connections: there, by the rule, a connection of
//   the app's rank goes, and the process that holds the most of them may be the app (the bounds tests
//   cover that order);
// - the app's writer attaching before 16 clients of others are in, with arrivals of more than 4
//   connections each before its prelude: an unclaimed client is a silent viewer, and the oldest of them
//   goes first among equal holders; the app sends its prelude right after attaching;
// - other processes holding the app's writer lease: the lease is the app's to give;
// - a mount that answers slowly or comes back, and more than one dead mount at once: the creation tests
//   cover them, and what they change is how long a creation waits, not which connections go;
// - connections that close themselves: they only make room.
TEST(WorkingSet, RandomPopulationsNeverCutTheAppsWorkingSet) {
  const std::uint64_t seed = population_seed();
  std::printf("population seed %llu (VORLANE_POPULATION_SEED=%llu replays it)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  SCOPED_TRACE(fmt::format("VORLANE_POPULATION_SEED={}", seed));
  std::mt19937_64 random(seed);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  constexpr int kRounds = 2;
  constexpr int kWriterAfter = 16;   // session clients of others in before a late writer attaches
  constexpr int kBeforePrelude = 4;  // the most connections of one process arriving before its prelude
  constexpr int kAppHeadroom = 48;   // the app's own new connections (questions, lease renewals)
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    TracedDaemon traced;
    Daemon& daemon = traced.daemon();
    // Now and then a mount that never answers, and folders that reach it by other names.
    std::unique_ptr<HungMount> dead;
    std::vector<std::string> dead_folders;
    if (pick(0, 1) == 0) {
      std::string why_not;
      dead = HungMount::make(why_not);
      if (dead) {
        const fs::path links = daemon.work_dir() / "links";
        fs::create_directories(links);
        fs::create_directory_symlink(dead->folder(), links / "work");
        fs::create_directory_symlink(dead->folder() / "deeper", links / "deep");
        fs::create_directory_symlink("work", links / "again");
        dead_folders = {(links / "work").string(), (links / "work/x").string(), (links / "deep/..").string(),
                        (links / "again/x/../y").string(), dead->folder().string()};
      }
    }
    const bool late_writer = pick(0, 1) == 0;
    App app;
    ASSERT_NO_FATAL_FAILURE(app.start(daemon, pick(1, 6), !late_writer));
    const int app_control = static_cast<int>(app.streams.size()) + 2;
    // Control clients: up to the bound and up to 60 past it.
    const int control_total = kMaxControlConnections - app_control + pick(0, 60);
    const int session_total = kMaxSessionClients - 1 + pick(0, 24);
    struct Planned {
      bool control;
      int n;
      Kind kind;
    };
    std::vector<Planned> plan;
    // One connection per process or many, the last process of each socket taking what is left. Every
    // other round is a crowd: many processes holding a few connections each, fewer than the app holds.
    const bool crowd = round % 2 == 0;
    auto split = [&](bool control, int total, int processes) {
      for (int left = total; left > 0; --processes) {
        const int many = crowd ? pick(2, 4) : pick(2, 40);
        const int n = processes == 1 ? left : pick(0, 1) == 0 ? 1 : std::min(left, many);
        plan.push_back(Planned{control, n, Kind::kViewer});
        left -= n;
      }
    };
    split(true, control_total, crowd ? 160 : 48);
    split(false, session_total, crowd ? 48 : 24);
    std::shuffle(plan.begin(), plan.end(), random);
    constexpr Kind kControlKinds[] = {Kind::kNeverServed, Kind::kIdle,          Kind::kTrickling,
                                      Kind::kSubscribed,  Kind::kFailedObserve, Kind::kStream,
                                      Kind::kDeadCreation};
    const int control_kinds = dead ? 7 : 6;
    for (Planned& p : plan)
      p.kind = p.control         ? kControlKinds[pick(0, control_kinds - 1)]
               : pick(0, 3) == 0 ? Kind::kIntruder
                                 : Kind::kViewer;
    // Enough idle connections of others to go before any of the app's rank: busy ones turned idle.
    const int control_past = std::max(0, control_total + app_control - kMaxControlConnections);
    const auto idle_held = [&] {
      int idle = 0;
      for (const Planned& p : plan) idle += p.control && !busy(p.kind) ? p.n : 0;
      return idle;
    };
    for (Planned& p : plan) {
      if (idle_held() > control_past + kAppHeadroom) break;
      if (p.control && busy(p.kind)) p.kind = Kind::kIdle;
    }
    std::string mix;
    std::vector<std::unique_ptr<ClientProcess>> clients;
    std::optional<std::chrono::steady_clock::time_point> first_dead;
    int session_in = 0;
    std::size_t next = 0;
    // Starts the planned process `p` (does not wait for it).
    auto start = [&](const Planned& p) {
      const std::string folder =
          p.kind == Kind::kDeadCreation ? dead_folders[static_cast<std::size_t>(pick(0, 4))] : std::string();
      mix += fmt::format("{}x{}{} ", p.n, kind_name(p.kind), folder.empty() ? "" : "@" + folder);
      if (p.kind == Kind::kDeadCreation && !first_dead) first_dead = std::chrono::steady_clock::now();
      if (!p.control) session_in += p.n;
      clients.push_back(std::make_unique<ClientProcess>(
          p.control ? daemon.control_socket() : daemon.session_socket(App::kSession), p.n, p.kind, folder));
    };
    while (next < plan.size()) {
      // One process at a time, or a burst of them at once.
      const std::size_t burst = pick(0, 1) == 0 ? 1 : static_cast<std::size_t>(pick(2, 6));
      const std::size_t from = clients.size();
      for (std::size_t k = 0; k < burst && next < plan.size(); ++k) start(plan[next++]);
      for (std::size_t k = from; k < clients.size(); ++k) ASSERT_TRUE(clients[k]->ready(60000ms)) << mix;
      if (late_writer && !app.writer && session_in >= kWriterAfter) {
        // The writer attaches; processes of few connections arrive before its prelude is in.
        app.writer = daemon.attach(App::kSession);
        ASSERT_TRUE(app.writer);
        const std::size_t before = clients.size();
        for (int k = pick(0, 2); k > 0 && next < plan.size() && plan[next].n <= kBeforePrelude; --k)
          start(plan[next++]);
        ASSERT_TRUE(app.writer->send(writer_prelude("w", 1)));
        for (std::size_t k = before; k < clients.size(); ++k) ASSERT_TRUE(clients[k]->ready(60000ms)) << mix;
        mix += "app-writer ";
        ASSERT_TRUE(app.types(std::chrono::milliseconds(kPatience))) << mix;
      }
      // Now and then the app asks something on a new connection meanwhile: it is served.
      if (pick(0, 7) == 0) {
        auto asks = daemon.control();
        ASSERT_TRUE(asks);
        EXPECT_TRUE(asks->request(kStatus, 30000ms).starts_with(kStatusOk)) << mix;
      }
    }
    if (!app.writer) {
      app.writer = daemon.attach(App::kSession);
      ASSERT_TRUE(app.writer);
      ASSERT_TRUE(app.writer->send(writer_prelude("w", 1)));
      ASSERT_TRUE(app.types(std::chrono::milliseconds(kPatience))) << mix;
    }
    SCOPED_TRACE(mix);
    const std::size_t past = static_cast<std::size_t>(control_past) +
                             static_cast<std::size_t>(std::max(0, session_total + 1 - kMaxSessionClients));
    EXPECT_TRUE(let_go_with_why(clients, past, 60000ms));
    // Once the dead mount is known not to answer, creations whose folders never enter it are served.
    if (first_dead) std::this_thread::sleep_until(*first_dead + 32s);
    EXPECT_TRUE(app.intact(daemon, fmt::format("probe{}", round)));
    auto asks = daemon.control();
    ASSERT_TRUE(asks);
    EXPECT_TRUE(asks->request(kStatus, 30000ms).starts_with(kStatusOk));
    const std::string here = asks->request(
        fmt::format(R"({{"type":"create-session","sessionId":"here{}","shell":"/bin/sh","cwd":"{}"}})", round,
                    daemon.work_dir().string()),
        30000ms);
    EXPECT_EQ(json_member(here, "success"), "true") << here;
    EXPECT_TRUE(let_go_with_why(clients, past, 0ms));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vorlane::pty::e2e
