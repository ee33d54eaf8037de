// Plain child programs held at their gate: the program runs only once the starter's call about the forked
// child has returned, and never when the starter dies during that call.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"
#include "vorlane/platform/child_process.h"

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;

ChildSpawnOptions touch(const std::filesystem::path& marker) {
  ChildSpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", ": > '" + marker.string() + "'"};
  options.new_session = true;
  return options;
}

// Gone: no such process, or a zombie waiting for whoever inherited it.
bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (const auto close = text.rfind(')'); close != std::string::npos && text.substr(close + 2, 1) == "Z")
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(PlatformChildProcessTest, TheProgramRunsOnlyOnceTheCallAboutItHasReturned) {
  testing::TempDir dir;
  const auto marker = dir.path() / "ran";
  ChildSpawnOptions options = touch(marker);
  bool ran_early = true;
  bool own_session = false;
  options.on_forked = [&](int pid) {
    std::this_thread::sleep_for(200ms);
    ran_early = std::filesystem::exists(marker);
    own_session = ::getsid(pid) == pid;  // what a record of the running program would name
  };
  auto child = spawn_child(options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto status = wait_child(child->pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(ran_early);
  EXPECT_TRUE(own_session);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(PlatformChildProcessTest, AStarterKilledBeforeItLetsTheChildGoLeavesNothingRunning) {
  testing::TempDir dir;
  const auto marker = dir.path() / "ran";
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(pids[0]);
    ChildSpawnOptions options = touch(marker);
    options.on_forked = [&](int pid) {
      (void)!::write(pids[1], &pid, sizeof pid);
      ::raise(SIGKILL);
    };
    (void)spawn_child(options);
    ::_exit(3);
  }
  ::close(pids[1]);
  int held = 0;
  ASSERT_EQ(::read(pids[0], &held, sizeof held), static_cast<ssize_t>(sizeof held));
  ::close(pids[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(gone_within(held, 5000ms));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace vorlane::platform
