// The daemon short of threads, address space or line room, and a search path that points into its own
// folder: it keeps serving, never answers a dead session as created and never starts a planted shell.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_harness.h"
#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/pipe_name.h"

namespace vorlane::pty::e2e {
namespace {

constexpr std::string_view kStatusOk = R"({"success":true,"protocolVersion":7,)";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::string create(SocketClient& ctl, std::string_view id) {
  return ctl.request(fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", id));
}

std::string remove(SocketClient& ctl, std::string_view id) {
  return ctl.request(fmt::format(R"({{"type":"remove-session","sessionId":"{}"}})", id));
}

// A number from /proc/<pid>/status ("VmSize:", "Threads:", ...); nullopt when absent.
std::optional<std::uint64_t> status_number(int pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field)) continue;
    std::istringstream rest(line.substr(field.size()));
    std::uint64_t value = 0;
    if (rest >> value) return value;
  }
  return std::nullopt;
}

// Bytes written on `connection` that its peer has not read yet.
int unread_bytes(const platform::LocalConnection& connection) {
  int n = -1;
  return ::ioctl(connection.fd(), SIOCOUTQ, &n) == 0 ? n : -1;
}

void write_program(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

// Whether this process may take on other user and group ids (and come back).
bool can_switch_users() {
  constexpr int kCapSetgid = 6;
  constexpr int kCapSetuid = 7;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("CapEff:")) continue;
    const std::uint64_t caps = std::stoull(line.substr(7), nullptr, 16);
    return ::geteuid() == 0 && (caps >> kCapSetgid & 1) && (caps >> kCapSetuid & 1);
  }
  return false;
}

constexpr std::string_view kNoUserSwitch =
    "needs root with the capability to switch users, and setpriv, to run the daemon as a user of its own "
    "(root ignores a process-count limit)";

// The daemon run by a user id of its own that no other process has, so that a limit on that user's
// processes and threads binds it (root's processes ignore such a limit) and counts only its tasks.
class UnprivilegedDaemon {
 public:
  // Empty, with the reason in `why_not`, when this test cannot run the daemon as another user.
  static std::unique_ptr<UnprivilegedDaemon> start(
      std::string& why_not,
      const std::function<void(const std::filesystem::path&, std::map<std::string, std::string>&)>& prepare =
          {}) {
    if (!can_switch_users() || !std::filesystem::exists(kSetpriv)) {
      why_not = kNoUserSwitch;
      return nullptr;
    }
    std::unique_ptr<UnprivilegedDaemon> daemon(new UnprivilegedDaemon(prepare));
    if (!daemon->program_reachable()) {
      why_not = fmt::format(
          "the daemon's user cannot reach the test's folder {}: a folder above it is closed to other users "
          "(set TMPDIR to one that is not)",
          daemon->work_.path().string());
      return nullptr;
    }
    daemon->launch();
    // Run as it ships: with its keeper program, not the fallback a keeper out of reach would leave.
    const auto keeper = daemon->program_.parent_path() / "vorlane-pty-keeper";
    EXPECT_TRUE(daemon->run_->wait_output("🛡️ Process keeper: " + keeper.string(), kPatience))
        << daemon->output();
    return daemon;
  }

  ~UnprivilegedDaemon() {
    if (!run_) return;
    limit_tasks(RLIM_INFINITY);
    if (!run_->wait_exit(0ms)) {
      if (auto ctl = SocketClient::connect(control_socket_, 200ms)) {
        ctl->request(R"({"type":"shutdown"})", 2000ms);
        run_->wait_exit(5000ms);
      }
    }
    run_.reset();
  }

  bool running() { return !run_->wait_exit(0ms); }
  std::string output() { return run_->output(); }
  std::unique_ptr<SocketClient> control() { return connect_as_daemon_user(control_socket_, 5000ms); }
  std::unique_ptr<SocketClient> attach(std::string_view id) {
    return connect_as_daemon_user(platform::socket_path_in(pipes_, fmt::format("vorlane-default-{}", id)),
                                  3000ms);
  }

  // Tasks (processes and threads) of the daemon's user, zombies included: what its limit counts.
  std::uint64_t tasks() const {
    std::uint64_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      if (status_number(pid, "Uid:") != uid_) continue;
      n += status_number(pid, "Threads:").value_or(0);
    }
    return n;
  }

  // Lets the daemon's user have at most `limit` tasks (the daemon's own limit: its children inherit it);
  // RLIM_INFINITY gives back the hard limit.
  void limit_tasks(rlim_t limit) {
    AsDaemonUser as_user(uid_);
    rlimit current{};
    ASSERT_EQ(::prlimit(run_->pid(), RLIMIT_NPROC, nullptr, &current), 0) << std::strerror(errno);
    const rlimit wanted{std::min(limit, current.rlim_max), current.rlim_max};
    ASSERT_EQ(::prlimit(run_->pid(), RLIMIT_NPROC, &wanted, nullptr), 0) << std::strerror(errno);
  }

 private:
  explicit UnprivilegedDaemon(
      const std::function<void(const std::filesystem::path&, std::map<std::string, std::string>&)>& prepare) {
    uid_ = 3'000'000 + static_cast<std::uint64_t>(::getpid());
    pipes_ = work_.path() / "pipes";  // made by the daemon, which wants it to itself
    const std::filesystem::path home = work_.path() / "home";
    std::filesystem::create_directories(home);
    std::map<std::string, std::string> env = {{"VORLANE_PIPE_DIR", pipes_.string()}, {"HOME", home.string()}};
    if (prepare) prepare(work_.path(), env);
    program_ = copy_daemon_into(work_.path() / "bin");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work_.path())) {
      EXPECT_EQ(::lchown(entry.path().c_str(), uid_, uid_), 0) << entry.path();
    }
    EXPECT_EQ(::chown(work_.path().c_str(), uid_, uid_), 0);
    env_ = std::move(env);
  }

  // The daemon's user may not enter the build folder (a checkout in a private folder): it runs a copy of
  // the daemon, with the keeper program beside it, from its own folder.
  static std::filesystem::path copy_daemon_into(const std::filesystem::path& dir) {
    const std::filesystem::path built(build_paths::kPtyDaemonBin);
    std::filesystem::create_directories(dir);
    for (const auto& program : {built, built.parent_path() / "vorlane-pty-keeper"}) {
      if (std::filesystem::exists(program)) std::filesystem::copy_file(program, dir / program.filename());
    }
    return dir / built.filename();
  }

  bool program_reachable() {
    AsDaemonUser as_user(uid_);
    return ::access(program_.c_str(), X_OK) == 0;
  }

  void launch() {
    const std::string id = std::to_string(uid_);
    run_ = std::make_unique<ProgramRun>(
        kSetpriv,
        std::vector<std::string>{"--reuid", id, "--regid", id, "--clear-groups", "--", program_.string()},
        env_, work_.path());
    control_socket_ =
        platform::socket_path_in(pipes_, fmt::format("vorlane-daemon-control-default-{}", run_->pid()));
  }

  // The test under the daemon's user for a moment: the daemon serves only peers of its own user, and
  // only that user (or a holder of a capability the test may not have) may change its limits. The saved
  // id stays root, so the test can go back.
  class AsDaemonUser {
   public:
    explicit AsDaemonUser(std::uint64_t uid) {
      const auto id = static_cast<uid_t>(uid);
      EXPECT_EQ(::setresgid(id, id, 0), 0) << std::strerror(errno);
      EXPECT_EQ(::setresuid(id, id, 0), 0) << std::strerror(errno);
    }
    ~AsDaemonUser() {
      EXPECT_EQ(::setresuid(0, 0, 0), 0) << std::strerror(errno);
      EXPECT_EQ(::setresgid(0, 0, 0), 0) << std::strerror(errno);
    }
  };

  std::unique_ptr<SocketClient> connect_as_daemon_user(const std::filesystem::path& path,
                                                       std::chrono::milliseconds limit) {
    AsDaemonUser as_user(uid_);
    return SocketClient::connect(path, limit);
  }

  TempDir work_;
  std::uint64_t uid_ = 0;
  std::filesystem::path program_;
  std::map<std::string, std::string> env_;
  std::filesystem::path pipes_;
  std::filesystem::path control_socket_;
  std::unique_ptr<ProgramRun> run_;
};

constexpr std::string_view kThreadRefused = "failed to spawn thread";

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct SweepResult {
  std::size_t created = 0;
  std::vector<std::string> refusals;  // the error texts of creations that failed
};

// Creates one session under each of the task limits "current tasks + 0 .. max_extra": every step of the
// creation that starts a process or a thread meets the limit in turn. A creation answered as successful
// must give a working session (its output reaches a client); the daemon must survive every step.
SweepResult sweep_task_limits(UnprivilegedDaemon& daemon, int max_extra) {
  SweepResult result;
  auto ctl = daemon.control();
  EXPECT_TRUE(ctl);
  if (!ctl) return result;
  // Once it has answered, the connection's thread runs and counts in the base.
  EXPECT_TRUE(ctl->request(R"({"type":"status"})").starts_with(kStatusOk));
  const std::uint64_t base = daemon.tasks();
  for (int extra = 0; extra <= max_extra; ++extra) {
    EXPECT_TRUE(eventually([&] { return daemon.tasks() == base; }, 30000ms))
        << "tasks left over before step " << extra << ": " << daemon.tasks() << " of " << base;
    const std::string id = fmt::format("n{}", extra);
    const std::size_t refused_before = count(daemon.output(), kThreadRefused);
    daemon.limit_tasks(base + extra);
    const std::string reply = create(*ctl, id);
    // The limit stays until the session's threads have started or failed to: its output thread says
    // so when it starts.
    if (json_member(reply, "success") == "true") {
      EXPECT_TRUE(eventually(
          [&] {
            const std::string out = daemon.output();
            return out.find(fmt::format("(broadcast) for session: {}\n", id)) != std::string::npos ||
                   count(out, kThreadRefused) > refused_before;
          },
          30000ms));
    }
    daemon.limit_tasks(RLIM_INFINITY);
    EXPECT_TRUE(daemon.running()) << "the daemon ended at step " << extra << ":\n" << daemon.output();
    if (!daemon.running()) return result;
    if (json_member(reply, "success") != "true") {
      EXPECT_TRUE(reply.starts_with(R"({"success":false,"error":)")) << extra << ": " << reply;
      result.refusals.push_back(json_member(reply, "error").value_or(reply));
      continue;
    }
    ++result.created;
    auto io = daemon.attach(id);
    EXPECT_TRUE(io) << id;
    if (!io) continue;
    type_as_writer(*ctl, *io, id, "echo alive-$((6*7))");
    EXPECT_TRUE(io->received().wait_for("alive-42", kPatience))
        << "session " << id << " was answered as created but its output never came";
    io.reset();
    EXPECT_EQ(json_member(remove(*ctl, id), "success"), "true") << id;
  }
  return result;
}

TEST(Shortage, ARefusedSessionThreadFailsTheCreationAndNamesTheSession) {
  std::string why_not;
  auto daemon = UnprivilegedDaemon::start(why_not);
  if (!daemon) GTEST_SKIP() << why_not;
  const SweepResult sweep = sweep_task_limits(*daemon, 6);
  std::size_t listener_refusals = 0;
  for (const std::string& error : sweep.refusals)
    if (error.starts_with("Failed to start session listener: ")) ++listener_refusals;
  EXPECT_GE(listener_refusals, 1u) << "no creation met a refused session thread";
  EXPECT_GE(sweep.created, 1u) << "the sweep never reached a limit high enough for a session";
  // Every line about a thread that could not start says whose it was.
  std::istringstream lines(daemon->output());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(kThreadRefused) != std::string::npos) {
      EXPECT_NE(line.find("session n"), std::string::npos) << line;
    }
  }
  // Nothing of the refused creations is left: the ids are free and the daemon still creates sessions.
  auto ctl = daemon->control();
  ASSERT_TRUE(ctl);
  EXPECT_EQ(json_member(create(*ctl, "n2"), "success"), "true");
  EXPECT_EQ(json_member(remove(*ctl, "n2"), "success"), "true");
}

TEST(Shortage, ARefusedNodeProbeThreadLeavesTheDaemonRunning) {
  std::string why_not;
  auto daemon = UnprivilegedDaemon::start(
      why_not, [](const std::filesystem::path& dir, std::map<std::string, std::string>& env) {
        write_program(dir / "bundled-node" / "node", "#!/bin/sh\necho v20.11.1\n");
        env["BUNDLED_NODE_PATH"] = (dir / "bundled-node").string();
      });
  if (!daemon) GTEST_SKIP() << why_not;
  const SweepResult sweep = sweep_task_limits(*daemon, 8);
  EXPECT_GE(sweep.created, 1u) << "the sweep never reached a limit high enough for a session";
  ASSERT_TRUE(daemon->running());
  auto ctl = daemon->control();
  ASSERT_TRUE(ctl);
  EXPECT_TRUE(ctl->request(R"({"type":"status"})").starts_with(kStatusOk));
}

// Bytes of the address-space limit above what the daemon uses: a few dozen small thread stacks, not
// a handful of default ones.
constexpr std::uint64_t kBurstHeadroom = 48ull * 1024 * 1024;
constexpr int kBurstClients = 16;

TEST(Shortage, ABurstOfControlClientsUnderAnAddressSpaceLimitIsServed) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ctl->request(R"({"type":"status"})").starts_with(kStatusOk));
  const int pid = static_cast<int>(daemon.process().pid());
  const std::uint64_t vm_bytes = status_number(pid, "VmSize:").value_or(0) * 1024;
  ASSERT_NE(vm_bytes, 0u);
  if (vm_bytes > (1ull << 40))
    GTEST_SKIP() << "a sanitizer's shadow memory leaves no room for an address-space limit";
  rlimit normal{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, nullptr, &normal), 0);
  const rlimit low{vm_bytes + kBurstHeadroom, normal.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &low, nullptr), 0);
  std::vector<std::unique_ptr<SocketClient>> burst;
  for (int i = 0; i < kBurstClients; ++i) burst.push_back(daemon.control());
  std::size_t served = 0;
  for (auto& client : burst) {
    ASSERT_TRUE(client);
    if (client->request(R"({"type":"status"})").starts_with(kStatusOk)) ++served;
  }
  burst.clear();
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &normal, nullptr), 0);
  EXPECT_EQ(served, static_cast<std::size_t>(kBurstClients)) << daemon.process().output().substr(0, 4000);
}

TEST(Shortage, IdleHalfLinesLeaveEveryOtherRequestServed) {
  Daemon daemon;
  auto early = daemon.control();
  ASSERT_TRUE(early);
  ASSERT_EQ(json_member(create(*early, "h"), "success"), "true");
  // Sixteen connections hold just under the per-line bound each: all of the shared room but 16 bytes.
  // Each one's bytes are all taken in by the daemon before the next one sends.
  const std::string partial(4 * 1024 * 1024 - 1, 'x');
  std::vector<platform::LocalConnection> hogs;
  for (int i = 0; i < 16; ++i) {
    auto hog = platform::connect_local(daemon.control_socket());
    ASSERT_TRUE(hog);
    ASSERT_TRUE(hog->write_all(partial));
    EXPECT_TRUE(eventually([&] { return unread_bytes(*hog) == 0; }, 30000ms)) << "hog " << i;
    hogs.push_back(std::move(*hog));
  }
  // A seventeenth goes past the shared room: it alone is refused, and told why.
  auto seventeenth = daemon.control();
  ASSERT_TRUE(seventeenth);
  seventeenth->send(partial);
  const std::optional<std::string> refusal = seventeenth->read_line(30000ms);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(
      *refusal,
      R"({"success":false,"error":"Request line refused: unfinished request lines on all connections hold 67108864 bytes"})");
  // Requests of ordinary size go on, on a connection opened before and on a new one alike.
  EXPECT_TRUE(early->request(R"({"type":"status"})").starts_with(kStatusOk));
  auto later = daemon.control();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->request(R"({"type":"status"})").starts_with(kStatusOk));
  EXPECT_EQ(json_member(remove(*later, "h"), "success"), "true");
  // No connection that stayed within its room was refused (a refused one would have been closed).
  for (auto& hog : hogs) EXPECT_TRUE(hog.write_all("x")) << "a connection within its room was refused";
}

TEST(HostilePath, ARelativeSearchPathEntryDoesNotPickTheShell) {
  // The daemon runs in its work folder; "bin" there holds a planted sh, and PATH names it relatively.
  Daemon daemon(std::map<std::string, std::string>{{"PATH", "bin:/usr/bin:/bin"}});
  write_program(daemon.work_dir() / "bin" / "sh", "#!/bin/sh\necho planted-$((6*7))\nexec /bin/sh \"$@\"\n");
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string created = ctl->request(R"({"type":"create-session","sessionId":"p","shell":"sh"})");
  ASSERT_EQ(json_member(created, "success"), "true") << created;
  auto io = daemon.attach("p");
  ASSERT_TRUE(io);
  type_as_writer(*ctl, *io, "p", "echo real-$((6*7))");
  ASSERT_TRUE(io->received().wait_for("real-42", kPatience)) << io->received().text();
  EXPECT_EQ(io->received().text().find("planted-42"), std::string::npos) << io->received().text();
}

}  // namespace
}  // namespace vorlane::pty::e2e
