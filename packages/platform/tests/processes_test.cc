// Process liveness, the /proc scan, the in-process program search and the console no-ops.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "test_util.h"
#include "vorlane/platform/console.h"
#include "vorlane/platform/processes.h"

namespace vorlane::platform {
namespace {

using testing::TempDir;

int exited_child_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(PlatformProcessesTest, LivenessOnlyForPidsInRange) {
  struct Case {
    std::int64_t pid;
    bool alive;
  };
  const Case cases[] = {
      {::getpid(), true},
      {1, true},
      {0, false},  // kill(0, 0) would ask about the whole process group
      {-1, false},
      {static_cast<std::int64_t>(INT_MAX) + 1, false},
      {static_cast<std::int64_t>(UINT_MAX) + ::getpid(), false},  // must not wrap onto this process
      {exited_child_pid(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(process_is_alive(c.pid), c.alive) << c.pid;
}

TEST(PlatformProcessesTest, ScanFindsThisProcess) {
  auto all = list_processes();
  ASSERT_TRUE(all.has_value());
  bool found = false;
  for (const ProcessInfo& p : *all) {
    if (p.pid != ::getpid()) continue;
    found = true;
    EXPECT_EQ(p.ppid, ::getppid());
    EXPECT_EQ(p.sid, ::getsid(0));
    EXPECT_EQ(p.pgid, ::getpgrp());
    EXPECT_EQ(p.exe, std::filesystem::read_symlink("/proc/self/exe"));
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(read_process(exited_child_pid()).has_value());
}

TEST(PlatformProcessesTest, EnvironmentOfAnotherProcess) {
  pid_t pid = ::fork();
  if (pid == 0) {
    char arg0[] = "sleep";
    char arg1[] = "5";
    char* argv[] = {arg0, arg1, nullptr};
    char mark[] = "MARK=a=b";
    char empty[] = "EMPTY=";
    char* envp[] = {mark, empty, nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  std::optional<std::vector<std::string>> env;
  for (int i = 0; i < 200; ++i) {  // until the exec has replaced the forked image
    env = read_process_environment(pid);
    if (env && env->size() == 2) break;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(env, (std::vector<std::string>{"MARK=a=b", "EMPTY="}));
  EXPECT_FALSE(read_process_environment(exited_child_pid()).has_value());
}

TEST(PlatformProcessesTest, AHeldProcessIsSeenToEndBeforeItIsWaitedFor) {
  EXPECT_FALSE(HeldProcess::hold(exited_child_pid()).has_value());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  auto held = HeldProcess::hold(pid);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_FALSE(held->ended());
  held->kill();
  for (int i = 0; i < 500 && !held->ended(); ++i) ::usleep(10000);
  EXPECT_TRUE(held->ended());
  held->kill();  // ended: nothing is sent
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(held->ended());
}

TEST(PlatformProcessesTest, ProgramSearch) {
  TempDir tmp;
  auto bin = tmp.path() / "bin";
  auto other = tmp.path() / "other";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(other / "tool");  // a folder named like the program
  std::filesystem::copy_file("/bin/true", bin / "tool");
  std::ofstream(bin / "plain") << "not executable";
  ::chmod((bin / "plain").c_str(), 0644);
  std::filesystem::copy_file("/bin/true", tmp.path() / "here");
  // Run from the temporary folder, so an empty or relative entry would find "here" or bin/tool if it counted.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  struct Case {
    std::string program;
    std::string path;
    std::optional<std::filesystem::path> found;
  };
  const Case cases[] = {
      {"tool", other.string() + ":" + bin.string(), bin / "tool"},
      {"tool", ":" + other.string(), std::nullopt},
      {"here", "", std::nullopt},
      {"here", "::" + bin.string() + ":", std::nullopt},
      {"tool", "bin", std::nullopt},
      {"tool", "bin:./bin:" + other.string(), std::nullopt},
      {"tool", "bin:" + bin.string(), bin / "tool"},
      {"plain", bin.string(), std::nullopt},
      {(bin / "tool").string(), "", bin / "tool"},
      {"./here", "", "./here"},
      {other.string() + "/tool", "", std::nullopt},
      {"", bin.string(), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_program(c.program, c.path), c.found) << c.program << " in " << c.path;
  std::filesystem::current_path(old);
}

TEST(PlatformConsoleTest, CodePagesAndKeyboardLayoutsAreNoOps) {
  set_console_utf8();
  EXPECT_FALSE(keyboard_layout_switch_available());
  auto r = switch_keyboard_layout("00000409");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "keyboard layout switching is not available on this platform");
}

}  // namespace
}  // namespace vorlane::platform
