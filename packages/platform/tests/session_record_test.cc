// Session records: a recorded session is ended by a later reader; a record whose process id now names
// another process (a recycled id) leaves that process alone; a record without a file is nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"
#include "vorlane/platform/session_record.h"

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;

// A child that leads its own session and waits.
int start_session_leader() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::pause();
    ::_exit(0);
  }
  // Until the child runs setsid(), its session is ours.
  for (int i = 0; i < 500 && ::getsid(pid) != pid; ++i) std::this_thread::sleep_for(2ms);
  return pid;
}

bool reaped_within(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(SessionRecord, ARecordedSessionIsEndedAndTheRecordRemoved) {
  testing::TempDir dir;
  const auto file = dir.path() / "pass";
  const int leader = start_session_leader();
  ASSERT_EQ(::getsid(leader), leader);
  ASSERT_TRUE(record_session(file, leader).has_value());
  EXPECT_TRUE(end_recorded_session(file, 2s));
  EXPECT_TRUE(reaped_within(leader, 5s));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(end_recorded_session(file, 2s));  // nothing recorded any more
}

TEST(SessionRecord, ARecycledProcessIdIsLeftAlone) {
  testing::TempDir dir;
  const auto file = dir.path() / "pass";
  const int leader = start_session_leader();
  ASSERT_TRUE(record_session(file, leader).has_value());
  // The same id with another start time: as if the recorded session ended and the id was handed out again.
  std::ifstream in(file);
  int sid = 0;
  unsigned long long started = 0;
  in >> sid >> started;
  in.close();
  std::ofstream(file, std::ios::trunc) << sid << ' ' << started + 1 << '\n';
  EXPECT_FALSE(end_recorded_session(file, 2s));
  EXPECT_FALSE(reaped_within(leader, 100ms));  // still running
  EXPECT_FALSE(std::filesystem::exists(file));
  ::kill(leader, SIGKILL);
  EXPECT_TRUE(reaped_within(leader, 5s));
}

TEST(SessionRecord, AnUnreadableRecordIsDropped) {
  testing::TempDir dir;
  const auto file = dir.path() / "pass";
  std::ofstream(file) << "not a record\n";
  EXPECT_FALSE(end_recorded_session(file, 1s));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vorlane::platform
