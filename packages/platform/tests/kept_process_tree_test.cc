// Process-tree containment under a keeper: a tree whose members left its session, moved to a process group
// of their own, double-forked or dropped their environment is killed whole, on terminate, on release and
// when its owner dies by SIGKILL; the first process's end is reported as waitid gives it. Run with the
// keeper program and with the forked keeper.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlane/platform/kept_process_tree.h"
#include "vorlane/platform/processes.h"

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kGoneLimit = 3s;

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
    if (GetParam().keeper_program) return std::filesystem::path(VORLANE_KEEPER_BIN);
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

}  // namespace
}  // namespace vorlane::platform
