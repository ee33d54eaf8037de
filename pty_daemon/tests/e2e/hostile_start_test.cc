// A daemon started or run the unlucky way: standard streams closed or broken by the application, stray
// descriptors inherited, descriptors, threads or memory running out, huge partial lines on many
// connections, odd files and folders. It keeps serving, hands shells nothing but their terminal and never
// fills its log.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "daemon_harness.h"
#include "vorlane/platform/pipe_name.h"

namespace vorlane::pty::e2e {
namespace {

constexpr std::string_view kStatusOk = R"({"success":true,"protocolVersion":7,)";

// How the raw launch sets up the daemon's descriptors.
enum class Streams { kLogFile, kClosed, kPipeClosedLater };

struct Launch {
  Streams streams = Streams::kLogFile;
  bool inherit_stray_descriptor = false;  // descriptor 9, without close-on-exec, open on a file
};

// The daemon started with fork and exec, so that the test decides exactly what it inherits.
class RawDaemon {
 public:
  static constexpr int kStrayFd = 9;

  explicit RawDaemon(Launch launch) {
    const std::filesystem::path pipes = work_.path() / "pipes";
    std::filesystem::create_directories(work_.path() / "home");
    log_path_ = work_.path() / "daemon.log";
    const std::string pipe_env = "VORLANE_PIPE_DIR=" + pipes.string();
    const std::string home_env = "HOME=" + (work_.path() / "home").string();
    const std::string path_env = "PATH=/usr/bin:/bin";
    const std::string program = build_paths::kPtyDaemonBin;
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp = {const_cast<char*>(pipe_env.c_str()), const_cast<char*>(home_env.c_str()),
                               const_cast<char*>(path_env.c_str()), nullptr};
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int stray = ::open((work_.path() / "stray").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int out_pipe[2] = {-1, -1};
    if (launch.streams == Streams::kPipeClosedLater) {
      EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (launch.inherit_stray_descriptor) {
        ::dup2(stray, kStrayFd);
      }
      switch (launch.streams) {
        case Streams::kLogFile:
          ::dup2(null, 0);
          ::dup2(log, 1);
          ::dup2(log, 2);
          break;
        case Streams::kClosed:
          ::close(0);
          ::close(1);
          ::close(2);
          break;
        case Streams::kPipeClosedLater:
          ::dup2(null, 0);
          ::dup2(out_pipe[1], 1);
          ::dup2(out_pipe[1], 2);
          break;
      }
      ::chdir(work_.path().c_str());
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(log);
    ::close(stray);
    ::close(null);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    out_read_ = out_pipe[0];
    control_socket_ = platform::socket_path_in(pipes, fmt::format("vorlane-daemon-control-default-{}", pid_));
    pipes_ = pipes;
  }

  ~RawDaemon() {
    if (out_read_ >= 0) ::close(out_read_);
    if (running()) {
      if (auto ctl = SocketClient::connect(control_socket_, 200ms))
        ctl->request(R"({"type":"shutdown"})", 2000ms);
      eventually([&] { return !running(); }, 5000ms);
    }
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int pid() const { return pid_; }
  // Whether the daemon still runs (it is reaped once it has ended).
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit_status_ = status;
    }
    return !exited_;
  }
  int exit_status() const { return exit_status_; }
  // Closes the reading end of the daemon's standard output and error.
  void close_output() {
    ::close(out_read_);
    out_read_ = -1;
  }
  // Waits for the daemon to listen: a sanitizer build on a loaded machine can take several seconds.
  std::unique_ptr<SocketClient> control() { return SocketClient::connect(control_socket_, 30000ms); }
  std::unique_ptr<SocketClient> attach(std::string_view id) {
    return SocketClient::connect(platform::socket_path_in(pipes_, fmt::format("vorlane-default-{}", id)),
                                 3000ms);
  }
  std::string log() {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::filesystem::path& work_dir() const { return work_.path(); }

 private:
  TempDir work_;
  std::filesystem::path log_path_;
  std::filesystem::path pipes_;
  std::filesystem::path control_socket_;
  int pid_ = -1;
  int out_read_ = -1;
  bool exited_ = false;
  int exit_status_ = 0;
};

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Creates session `id` and types `line` into it as writer "w"; the session connection, or null.
template <class D>
std::unique_ptr<SocketClient> session_running(D& daemon, SocketClient& ctl, std::string_view id,
                                              std::string_view line) {
  const std::string created =
      ctl.request(fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", id));
  EXPECT_EQ(json_member(created, "success"), "true") << created;
  auto io = daemon.attach(id);
  if (io) type_as_writer(ctl, *io, id, line);
  return io;
}

std::string int_field(std::string_view status_text, std::string_view name) {
  const std::size_t at = status_text.find(name);
  if (at == std::string_view::npos) return {};
  std::size_t pos = at + name.size();
  while (pos < status_text.size() && (status_text[pos] == ' ' || status_text[pos] == '\t')) ++pos;
  std::size_t end = pos;
  while (end < status_text.size() && status_text[end] >= '0' && status_text[end] <= '9') ++end;
  return std::string(status_text.substr(pos, end - pos));
}

std::string proc_status(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HostileStart, AClosedStandardErrorDoesNotEndTheDaemon) {
  RawDaemon daemon({Streams::kPipeClosedLater, false});
  ASSERT_TRUE(daemon.control());
  daemon.close_output();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  // Every one of these writes a log line to the closed stream.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ctl->request("not json").starts_with(R"({"success":false,"error":"Invalid command: )"));
  }
  EXPECT_TRUE(ctl->request(R"({"type":"status"})").starts_with(kStatusOk));
  EXPECT_TRUE(daemon.running()) << "exit status " << daemon.exit_status();
}

TEST(HostileStart, ShellsGetTheDefaultBrokenPipeSignalBack) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  auto io = session_running(daemon, *ctl, "p", "sh -c 'grep SigIgn /proc/$$/status'");
  ASSERT_TRUE(io);
  // The shell's child ignores nothing it was not told to: SIGPIPE (bit 13) is not ignored.
  ASSERT_TRUE(io->received().wait_for("SigIgn:\t", kPatience)) << io->received().text();
  const std::string text = io->received().text();
  const std::string mask = text.substr(text.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

TEST(HostileStart, ClosedStandardStreamsStillGiveShellsTheirTerminal) {
  RawDaemon daemon({Streams::kClosed, false});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  auto io = session_running(daemon, *ctl, "s",
                            "sh -c 'readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2'; echo done-$((6*7))");
  ASSERT_TRUE(io);
  ASSERT_TRUE(io->received().wait_for("done-42", kPatience)) << io->received().text();
  EXPECT_EQ(count(io->received().text(), "/dev/pts/"), 3u) << io->received().text();
}

TEST(HostileStart, OnlyTheTerminalReachesAShell) {
  RawDaemon daemon({Streams::kLogFile, true});
  auto other = daemon.control();  // another client's connection is open meanwhile
  auto ctl = daemon.control();
  ASSERT_TRUE(other && ctl);
  // The shell's child lists its own descriptors (from another process, so that no listing adds one).
  auto io = session_running(daemon, *ctl, "f", "sh -c 'ls -m /proc/$$/fd; true'; echo end-$((6*7))");
  ASSERT_TRUE(io);
  ASSERT_TRUE(io->received().wait_for("end-42", kPatience)) << io->received().text();
  // The listing is its own line (after the prompt or the echoed command): "0, 1, 2" and nothing more.
  const std::string text = io->received().text();
  const std::size_t at = text.find("0, 1, 2\r\nend-42");
  ASSERT_NE(at, std::string::npos) << testing::PrintToString(text);
  EXPECT_TRUE(text[at - 1] == ' ' || text[at - 1] == '\n') << testing::PrintToString(text);
}

TEST(HostileStart, RunningOutOfDescriptorsBacksOffAndServesALaterClient) {
  RawDaemon daemon({Streams::kLogFile, false});
  ASSERT_TRUE(daemon.control());
  std::size_t open_fds = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", daemon.pid())))
    ++open_fds;
  rlimit normal{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &normal), 0);
  const rlimit low{open_fds + 1, normal.rlim_max};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<SocketClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(daemon.control());
  const std::size_t before = daemon.log().size();
  std::this_thread::sleep_for(1000ms);
  const std::string grown = daemon.log().substr(before);
  EXPECT_LE(count(grown, "\n"), 5u) << grown.substr(0, 2000);
  held.clear();
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
  auto later = daemon.control();
  ASSERT_TRUE(later) << "daemon running: " << daemon.running() << "\n" << daemon.log();
  EXPECT_TRUE(later->request(R"({"type":"status"})").starts_with(kStatusOk));
  EXPECT_TRUE(daemon.running());
}

TEST(HostileStart, FailedThreadStartsEndOneConnectionNotTheDaemon) {
  RawDaemon daemon({Streams::kLogFile, false});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  auto first = session_running(daemon, *ctl, "t", "echo ready-$((6*7))");
  ASSERT_TRUE(first && first->received().wait_for("ready-42", kPatience));
  const std::string vm = int_field(proc_status(daemon.pid()), "VmSize:");
  ASSERT_FALSE(vm.empty());
  const std::uint64_t vm_bytes = std::stoull(vm) * 1024;
  if (vm_bytes > (1ull << 40))
    GTEST_SKIP() << "a sanitizer's shadow memory leaves no room for an address-space limit";
  // Room for small allocations, not for another thread's stack.
  rlimit normal{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_AS, nullptr, &normal), 0);
  const rlimit low{vm_bytes + 4 * 1024 * 1024, normal.rlim_max};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_AS, &low, nullptr), 0);
  const std::size_t before = daemon.log().size();
  std::vector<std::unique_ptr<SocketClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(daemon.control());
    held.push_back(daemon.attach("t"));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(daemon.running()) << "exit status " << daemon.exit_status();
  // About a line for each connection that could not get its thread.
  const std::string grown = daemon.log().substr(before);
  EXPECT_LE(count(grown, "\n"), 40u) << grown.substr(0, 2000);
  EXPECT_NE(grown.find("Failed to start a"), std::string::npos) << "no thread start failed: " << grown;
  held.clear();
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_AS, &normal, nullptr), 0);
  auto later = daemon.control();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->request(R"({"type":"status"})").starts_with(kStatusOk));
  // The session's listener still accepts.
  auto again = session_running(daemon, *later, "t2", "echo fine-$((6*7))");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->received().wait_for("fine-42", kPatience));
  const std::string r =
      later->request(R"({"type":"acquire-writer","sessionId":"t","ownerId":"v","expectedEpoch":1})");
  auto viewer = daemon.attach("t");
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(viewer->received().wait_for("ready-42", kPatience)) << "no replay from the session's listener";
  EXPECT_TRUE(daemon.running());
}

TEST(HostileStart, PartialControlLinesAreBoundedAcrossConnections) {
  Daemon daemon;
  // Just under the per-line bound each; seventeen of them hold more than 64 MiB in all.
  const std::string partial(4 * 1024 * 1024 - 64, 'x');
  std::vector<std::unique_ptr<SocketClient>> held;
  for (int i = 0; i < 17; ++i) {
    held.push_back(daemon.control());
    ASSERT_TRUE(held.back());
    held.back()->send(partial);
  }
  eventually([&] {
    for (auto& c : held)
      if (!c->received().text().empty()) return true;
    return false;
  });
  std::size_t refused = 0;
  for (auto& c : held) {
    if (auto line = c->read_line(100ms)) {
      EXPECT_EQ(
          *line,
          R"({"success":false,"error":"Request line refused: unfinished request lines on all connections hold 67108864 bytes"})");
      ++refused;
    }
  }
  EXPECT_GE(refused, 1u);
  held.clear();
  auto later = daemon.control();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->request(R"({"type":"status"})").starts_with(kStatusOk));
}

TEST(HostileStart, RemovalDeletesOnlyASocket) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  // The reported socket path is relative to the daemon's folder; here a regular file carries that name.
  for (std::string id : {"r", "q"})
    std::ofstream(daemon.work_dir() / fmt::format("default-{}.sock", id)) << "keep me";
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"r","shell":"/bin/sh"})"), "success"),
      "true");
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"q","shell":"/bin/sh"})"), "success"),
      "true");
  EXPECT_EQ(json_member(ctl->request(R"({"type":"remove-session","sessionId":"r"})"), "success"), "true");
  ctl->request(R"({"type":"shutdown"})");
  EXPECT_TRUE(daemon.process().wait_exit(kPatience));
  for (std::string id : {"r", "q"}) {
    std::ifstream in(daemon.work_dir() / fmt::format("default-{}.sock", id));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me") << id;
  }
}

TEST(HostileStart, AWorkingFolderWithNulIsRefused) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string r =
      ctl->request(R"({"type":"create-session","sessionId":"n","shell":"/bin/sh","cwd":"/tmp\u0000/etc"})");
  EXPECT_EQ(json_member(r, "success"), "false") << r;
  EXPECT_EQ(json_member(r, "error"),
            R"(Failed to spawn contained shell: invalid encoding for command line argument \"/tmp\\0/etc\")")
      << r;
  EXPECT_EQ(ctl->request(R"({"type":"list-sessions"})"), R"({"success":true,"message":"[]"})");
}

}  // namespace
}  // namespace vorlane::pty::e2e
