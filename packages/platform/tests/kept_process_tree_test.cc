// Process-tree containment under a keeper: a tree whose members left its session, moved to a process group
// of their own, double-forked or dropped their environment is killed whole, on terminate, on release and
// when its owner dies by SIGKILL; the first process's end is reported as waitid gives it. Run with the
// keeper program and with the forked keeper.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlane/platform/kept_process_tree.h"
#include "vorlane/platform/processes.h"

namespace vorlane::build_paths {
extern const char kKeeperBin[];  // the keeper program the build made
}  // namespace vorlane::build_paths

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kGoneLimit = 3s;
constexpr int kReplyLimitMs = 5000;

void write_pid(int fd) {
  int pid = ::getpid();
  [[maybe_unused]] ssize_t n = ::write(fd, &pid, sizeof(pid));
}

// The first process: reports itself, then starts a member in a session of its own, one in a process group
// of its own, a double-forked orphan and a session leader with an empty environment, and waits.
[[noreturn]] void escaping_tree(void* context) {
  const int out = *static_cast<int*>(context);
  write_pid(out);
  if (::fork() == 0) {
    ::setsid();
    write_pid(out);
    ::pause();
    ::_exit(0);
  }
  if (::fork() == 0) {
    ::setpgid(0, 0);
    write_pid(out);
    ::pause();
    ::_exit(0);
  }
  if (::fork() == 0) {
    if (::fork() == 0) {
      write_pid(out);
      ::pause();
      ::_exit(0);
    }
    ::_exit(0);  // the grandchild becomes an orphan
  }
  if (::fork() == 0) {
    ::setsid();
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("exec sleep 1000"), nullptr};
    char* envp[] = {nullptr};
    write_pid(out);  // the pid survives the exec
    ::execve("/bin/sh", argv, envp);
    ::_exit(127);
  }
  ::pause();
  ::_exit(0);
}

constexpr std::size_t kMembers = 5;  // the first process and four others

[[noreturn]] void exits_with_seven(void*) {
  ::_exit(7);
}

[[noreturn]] void sleeps(void*) {
  ::pause();
  ::_exit(0);
}

bool gone(int pid) {
  const auto info = read_process(pid);
  return !info || info->state == 'Z';
}

bool all_gone(const std::vector<int>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + kGoneLimit;
  for (;;) {
    bool any = false;
    for (int pid : pids) any = any || !gone(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<int> read_pids(int fd, std::size_t count) {
  std::vector<int> pids;
  int pid = 0;
  while (pids.size() < count && ::read(fd, &pid, sizeof(pid)) == sizeof(pid)) pids.push_back(pid);
  return pids;
}

struct Mode {
  const char* name;
  bool keeper_program;
};

class ProcessTreeTest : public testing::TestWithParam<Mode> {
 protected:
  std::optional<std::filesystem::path> program() const {
    if (GetParam().keeper_program) return std::filesystem::path(build_paths::kKeeperBin);
    return std::nullopt;
  }
  // Starts the escaping tree; fills `members` (first process first).
  std::shared_ptr<KeptProcessTree> start_escaping(std::vector<int>& members) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    int out = fds[1];
    auto tree = KeptProcessTree::start(escaping_tree, &out, std::span<const int>(&out, 1), program());
    ::close(fds[1]);
    EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message());
    members = read_pids(fds[0], kMembers);
    ::close(fds[0]);
    return tree ? *tree : nullptr;
  }
};

TEST_P(ProcessTreeTest, TerminateKillsEveryMemberWhereverItWent) {
  std::vector<int> members;
  auto tree = start_escaping(members);
  ASSERT_TRUE(tree);
  ASSERT_EQ(members.size(), kMembers);
  EXPECT_EQ(members[0], tree->first_pid());
  for (int pid : members) ASSERT_FALSE(gone(pid)) << pid;
  // The keeper is in a process group of its own, so signals for this one's group miss it.
  EXPECT_EQ(read_process(tree->keeper_pid())->pgid, tree->keeper_pid());
  ASSERT_TRUE(tree->terminate().has_value());
  for (int pid : members) EXPECT_FALSE(read_process(pid).has_value()) << pid;  // killed and reaped
  const auto exit = tree->first_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, CLD_KILLED);
  EXPECT_EQ(exit->status, SIGKILL);
  const int keeper = tree->keeper_pid();
  tree.reset();
  EXPECT_FALSE(read_process(keeper).has_value()) << "the keeper is reaped on release";
}

TEST_P(ProcessTreeTest, ReleasingWithoutTerminateKillsTheTree) {
  std::vector<int> members;
  auto tree = start_escaping(members);
  ASSERT_EQ(members.size(), kMembers);
  tree.reset();
  EXPECT_TRUE(all_gone(members));
}

TEST_P(ProcessTreeTest, TheTreeDiesWithItsOwnerEvenBySigkill) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::close(fds[0]);
    int out = fds[1];
    auto tree = KeptProcessTree::start(escaping_tree, &out, std::span<const int>(&out, 1), program());
    ::pause();
    ::_exit(tree ? 0 : 1);
  }
  ::close(fds[1]);
  const std::vector<int> members = read_pids(fds[0], kMembers);
  ::close(fds[0]);
  ASSERT_EQ(members.size(), kMembers);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(all_gone(members));
}

TEST_P(ProcessTreeTest, TheFirstProcessEndIsReportedOnce) {
  auto seven = KeptProcessTree::start(exits_with_seven, nullptr, {}, program());
  ASSERT_TRUE(seven.has_value()) << seven.error().message();
  auto exit = (*seven)->wait_first_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, CLD_EXITED);
  EXPECT_EQ(exit->status, 7);

  auto sleeper = KeptProcessTree::start(sleeps, nullptr, {}, program());
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_FALSE((*sleeper)->first_exit());
  ASSERT_TRUE((*sleeper)->kill_first().has_value());
  exit = (*sleeper)->wait_first_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, CLD_KILLED);
  EXPECT_EQ(exit->status, SIGKILL);
  // Killing again after the end signals nobody.
  EXPECT_TRUE((*sleeper)->kill_first().has_value());
}

INSTANTIATE_TEST_SUITE_P(Keepers, ProcessTreeTest,
                         testing::Values(Mode{"Program", true}, Mode{"Forked", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program started on a terminal, behind a gate, with an error pipe.
struct HeldProgram {
  int master = -1;
  int gate = -1;        // our end
  int error_read = -1;  // our end
  std::shared_ptr<KeptProcessTree> tree;
  ~HeldProgram() {
    tree.reset();
    for (int fd : {master, gate, error_read}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Reads what `fd` gives until `marker` has arrived, end of output or `limit`.
std::string read_until(int fd, std::string_view marker, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.find(marker) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class KeptProgramTest : public ProcessTreeTest {
 protected:
  // Starts `path` with `args` as the first process, set up on a new terminal, held at the gate, in `folder`.
  void start(HeldProgram& held, const char* path, std::vector<std::string> args, const char* folder) {
    int terminal = -1;
    ASSERT_EQ(::openpty(&held.master, &terminal, nullptr, nullptr, nullptr), 0);
    int gate[2], errors[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate), 0);
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    held.gate = gate[0];
    held.error_read = errors[0];
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string marker = "KEPT_MARKER=inherited";
    char* envp[] = {marker.data(), nullptr};
    KeptProgram program;
    program.path = path;
    program.argv = argv.data();
    program.envp = envp;
    program.folder = folder;
    program.terminal = terminal;
    program.gate = gate[1];
    program.error_pipe = errors[1];
    auto tree = KeptProcessTree::start_program(program, this->program());
    for (int fd : {terminal, gate[1], errors[1]}) ::close(fd);
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    held.tree = *tree;
    char ready = 0;
    pollfd p{held.gate, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kReplyLimitMs), 1);
    ASSERT_EQ(::read(held.gate, &ready, 1), 1);
    EXPECT_EQ(ready, kProgramReady);
  }
  // errno the program reported, 0 for end of file (it runs), -1 when the pipe stays silent and open.
  static int reported_error(const HeldProgram& held) {
    pollfd p{held.error_read, POLLIN, 0};
    if (::poll(&p, 1, kReplyLimitMs) != 1) return -1;
    int err = 0;
    return ::read(held.error_read, &err, sizeof(err)) == sizeof(err) ? err : 0;
  }
};

TEST_P(KeptProgramTest, RunsInItsOwnSessionOnItsTerminalOnlyOnceTheGateOpens) {
  HeldProgram held;
  // Prints its pid, session, folder, environment and the descriptors it holds, then starts a member that
  // leaves its session.
  start(held, "/bin/sh",
        {"sh", "-c",
         "set -- $(cut -d' ' -f6 /proc/$$/stat); fds=$(ls /proc/$$/fd | sort -n | tr '\\n' ' ');"
         " setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo \"pid=$$ sid=$1 cwd=$(pwd) $KEPT_MARKER"
         " member=$! fds=$fds tty=$(tty) end\"; exec sleep 1000"},
        "/tmp");
  ASSERT_TRUE(held.tree);
  EXPECT_EQ(read_process(held.tree->keeper_pid())->pgid, held.tree->keeper_pid());
  EXPECT_EQ(read_until(held.master, "end", 200ms), "") << "nothing runs before the gate opens";
  ASSERT_EQ(::send(held.gate, "G", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(reported_error(held), 0);
  const std::string out = read_until(held.master, " end", 5s);
  const std::string pid = std::to_string(held.tree->first_pid());
  EXPECT_NE(out.find("pid=" + pid + " sid=" + pid + " cwd=/tmp inherited"), std::string::npos) << out;
  char name[64] = {};
  ASSERT_EQ(::ptsname_r(held.master, name, sizeof(name)), 0);
  EXPECT_NE(out.find(std::string("tty=") + name + " end"), std::string::npos) << out;
  // 0-2 and the shell's end of the command substitution's pipe: nothing else reached the program.
  EXPECT_NE(out.find("fds=0 1 2 3  tty"), std::string::npos) << out;
  const auto at = out.find("member=");
  ASSERT_NE(at, std::string::npos) << out;
  const int member = std::stoi(out.substr(at + 7));
  ASSERT_FALSE(gone(member));
  held.tree.reset();
  EXPECT_TRUE(all_gone({std::stoi(pid), member}));
}

// Without a terminal: the program runs on the streams it was given, in a session of its own when asked,
// and its output ends with it (the keeper holds none of the streams).
TEST_P(KeptProgramTest, WithoutATerminalRunsOnItsOwnStreams) {
  for (const bool own_session : {true, false}) {
    SCOPED_TRACE(own_session ? "own session" : "keeper's session");
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    std::string args[] = {
        "sh", "-c",
        "set -- $(cut -d' ' -f6 /proc/$$/stat); fds=$(ls /proc/$$/fd | sort -n | tr '\\n' ' ');"
        " echo \"pid=$$ sid=$1 fds=$fds in=$(readlink /proc/$$/fd/0) end\"; echo failed >&2"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    char* envp[] = {nullptr};
    KeptProgram program;
    program.path = "/bin/sh";
    program.argv = argv;
    program.envp = envp;
    program.streams[0] = null;
    program.streams[1] = out[1];
    program.streams[2] = err[1];
    program.own_session = own_session;
    auto tree = KeptProcessTree::start_program(program, this->program());
    for (int fd : {null, out[1], err[1]}) ::close(fd);
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    // Read to the end: a stream still open in the keeper would never end.
    const std::string text = read_until(out[0], "never printed", 5s);
    const std::string errors = read_until(err[0], "never printed", 5s);
    ::close(out[0]);
    ::close(err[0]);
    const std::string pid = std::to_string((*tree)->first_pid());
    const std::string sid = own_session ? pid : std::to_string(read_process((*tree)->keeper_pid())->sid);
    EXPECT_EQ(text, "pid=" + pid + " sid=" + sid + " fds=0 1 2 3  in=/dev/null end\n");
    EXPECT_EQ(errors, "failed\n");
    const auto exit = (*tree)->wait_first_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, CLD_EXITED);
    EXPECT_EQ(exit->status, 0);
  }
}

struct StartFailure {
  const char* name;
  const char* path;
  bool open_gate;
  int error;        // what the error pipe reports, 0 for nothing
  int exit_status;  // the first process's exit status
};

TEST_P(KeptProgramTest, FailuresAreReportedOnTheErrorPipe) {
  const StartFailure cases[] = {
      {"missing program", "/nonexistent/program", true, ENOENT, kProgramFailedStatus},
      {"folder as program", "/tmp", true, EACCES, kProgramFailedStatus},
      {"gate closed unopened", "/bin/true", false, 0, kProgramAbortedStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldProgram held;
    start(held, c.path, {"program"}, nullptr);
    ASSERT_TRUE(held.tree);
    if (c.open_gate) {
      ASSERT_EQ(::send(held.gate, "G", 1, MSG_NOSIGNAL), 1);
    } else {
      ::close(held.gate);
      held.gate = -1;
    }
    EXPECT_EQ(reported_error(held), c.error);
    const auto exit = held.tree->wait_first_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, CLD_EXITED);
    EXPECT_EQ(exit->status, c.exit_status);
  }
}

INSTANTIATE_TEST_SUITE_P(Keepers, KeptProgramTest,
                         testing::Values(Mode{"Program", true}, Mode{"Forked", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlane::platform
