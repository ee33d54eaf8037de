// Process-tree containment: a tree with a grandchild in its own process group and a double-forked orphan
// is killed whole; releasing a tree kills it; this process's own session is never signalled.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorlane/platform/process_tree.h"
#include "vorlane/platform/processes.h"

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;

struct Tree {
  int leader = -1;
  std::vector<int> members;  // leader first, then the grandchild in its own group and the orphan
};

void write_pid(int fd) {
  int pid = ::getpid();
  [[maybe_unused]] ssize_t n = ::write(fd, &pid, sizeof(pid));
}

// Leader: setsid, then a grandchild that moves to its own process group and a double-forked orphan.
Tree start_tree() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::close(fds[0]);
    ::setsid();
    write_pid(fds[1]);
    if (::fork() == 0) {
      ::setpgid(0, 0);
      write_pid(fds[1]);
      ::pause();
      ::_exit(0);
    }
    if (::fork() == 0) {
      if (::fork() == 0) {
        write_pid(fds[1]);
        ::pause();
        ::_exit(0);
      }
      ::_exit(0);  // the grandchild becomes an orphan
    }
    ::close(fds[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  Tree tree;
  tree.leader = leader;
  int pid = 0;
  while (tree.members.size() < 3 && ::read(fds[0], &pid, sizeof(pid)) == sizeof(pid))
    tree.members.push_back(pid);
  ::close(fds[0]);
  return tree;
}

bool dead(int pid) {
  auto info = read_process(pid);
  return !info || info->state == 'Z';
}

void reap(int pid) {
  for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(2ms);
}

class PlatformProcessTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(become_child_subreaper().has_value()); }
};

TEST_F(PlatformProcessTreeTest, TerminateKillsEveryMemberOfTheSession) {
  Tree t = start_tree();
  ASSERT_EQ(t.members.size(), 3u);
  ProcessTree tree(t.leader);
  // The middle process of the double fork has exited; three members remain.
  for (int i = 0; i < 500 && tree.live_member_count() != 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(tree.live_member_count(), 3u);
  // One member really is in a process group of its own.
  int own_groups = 0;
  for (int pid : t.members) own_groups += pid != t.leader && read_process(pid)->pgid == pid;
  EXPECT_EQ(own_groups, 1);
  ASSERT_TRUE(tree.terminate().has_value());
  EXPECT_EQ(tree.live_member_count(), 0u);
  for (int pid : t.members) EXPECT_TRUE(dead(pid)) << pid;
  reap(t.leader);
  // The orphans were re-parented to this subreaper; they are reaped here, the rest is left alone.
  for (int i = 0; i < 100 && reap_orphans() == 0; ++i) std::this_thread::sleep_for(2ms);
  reap_orphans();
  for (int pid : t.members) EXPECT_FALSE(read_process(pid).has_value()) << pid;
}

TEST_F(PlatformProcessTreeTest, ReleasingWithoutTerminateKillsTheTree) {
  Tree t = start_tree();
  ASSERT_EQ(t.members.size(), 3u);
  { ProcessTree tree(t.leader); }
  for (int pid : t.members) EXPECT_TRUE(dead(pid)) << pid;
  reap(t.leader);
  reap_orphans();
}

TEST_F(PlatformProcessTreeTest, NeverSignalsItsOwnSessionOrInit) {
  for (int sid : {::getsid(0), 1, 0}) {
    ProcessTree tree(sid);
    auto r = tree.terminate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, EPERM);
    EXPECT_EQ(tree.live_member_count(), 0u);
  }
  SUCCEED();  // and this process is still alive
}

}  // namespace
}  // namespace vorlane::platform
