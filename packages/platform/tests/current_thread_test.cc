#include "vorlane/platform/current_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vorlane::platform {
namespace {

TEST(CurrentThread, BackgroundLowersOnlyTheCallingThread) {
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  int inside = 0;
  std::thread([&] {
    ASSERT_TRUE(make_current_thread_background());
    inside = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  }).join();
  EXPECT_EQ(inside, 19);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

TEST(CurrentThread, LongNamesAreCutToTheLimit) {
  std::string named;
  std::thread([&] {
    set_current_thread_name("pty-log-shadow-abc123");
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    named = buf;
  }).join();
  EXPECT_EQ(named, "pty-log-shadow-");
}

}  // namespace
}  // namespace vorlane::platform
