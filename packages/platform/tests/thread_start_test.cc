// Detached threads with a chosen stack size.
#include <pthread.h>

#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "vorlane/platform/thread_start.h"

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;

// The stack size the running thread was given.
std::size_t own_stack_bytes() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t bytes = 0;
  pthread_attr_getstacksize(&attr, &bytes);
  pthread_attr_destroy(&attr);
  return bytes;
}

TEST(PlatformThreadStartTest, ThreadsGetTheStackAskedFor) {
  // Below the system's minimum, exactly a page multiple, and one byte past it.
  for (std::size_t asked : {std::size_t{1}, std::size_t{256 * 1024}, std::size_t{1024 * 1024 + 1}}) {
    std::promise<std::size_t> got;
    auto future = got.get_future();
    ASSERT_TRUE(start_detached_thread(asked, [&got] { got.set_value(own_stack_bytes()); }));
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const std::size_t bytes = future.get();
    EXPECT_EQ(bytes, effective_stack_bytes(asked)) << "asked " << asked;
    EXPECT_GE(bytes, asked);
    EXPECT_LT(bytes, asked * kSanitizerStackFactor + static_cast<std::size_t>(PTHREAD_STACK_MIN) + 4096);
  }
}

TEST(PlatformThreadStartTest, TheBodyOwnsWhatItCapturesAndRunsDetached) {
  // A move-only capture, dropped with the body once the thread ends.
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  auto owned = std::make_unique<std::shared_ptr<int>>(std::move(token));
  std::promise<int> seen;
  auto future = seen.get_future();
  ASSERT_TRUE(
      start_detached_thread(64 * 1024, [owned = std::move(owned), &seen] { seen.set_value(**owned); }));
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), 7);
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vorlane::platform
