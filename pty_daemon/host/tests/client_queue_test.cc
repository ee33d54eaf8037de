// A client's output queue: frames in order, batches bounded in bytes, the 16 MiB bound, and a writer that
// waits is woken by the next frame.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_host/session.h"

namespace vorlane::pty {
namespace {

using namespace std::chrono_literals;

OutputFrame frame_of(std::size_t size, char fill) {
  return std::make_shared<const std::string>(size, fill);
}

std::string joined(const std::vector<OutputFrame>& frames) {
  std::string out;
  for (const auto& f : frames) out += *f;
  return out;
}

TEST(ClientQueue, BatchesTakeQueuedFramesInOrderUpToTheByteLimit) {
  struct Case {
    const char* name;
    std::vector<std::size_t> queued;
    std::size_t max_bytes;
    std::vector<std::size_t> batch_sizes;  // frames per batch
  };
  const std::vector<Case> cases = {
      {"all fit", {10, 20, 30}, 100, {3}},
      {"limit met exactly", {10, 20, 30, 5}, 60, {3, 1}},
      {"a frame larger than the limit goes alone", {500, 10, 10}, 100, {1, 2}},
      {"one byte over the limit splits", {50, 51, 49}, 100, {1, 2}},
  };
  for (const Case& c : cases) {
    ClientQueue q;
    std::string expected;
    char fill = 'a';
    for (std::size_t size : c.queued) {
      ASSERT_EQ(q.push(frame_of(size, fill)), ClientQueue::Push::kQueued);
      expected += std::string(size, fill++);
    }
    std::string got;
    for (std::size_t frames : c.batch_sizes) {
      std::vector<OutputFrame> batch;
      ASSERT_TRUE(q.pop_batch(batch, c.max_bytes)) << c.name;
      EXPECT_EQ(batch.size(), frames) << c.name;
      got += joined(batch);
    }
    EXPECT_EQ(got, expected) << c.name;
    q.close();
    std::vector<OutputFrame> rest;
    EXPECT_FALSE(q.pop_batch(rest, c.max_bytes)) << c.name;
    EXPECT_TRUE(rest.empty());
  }
}

TEST(ClientQueue, TheBoundCountsBytesStillQueuedAndFreesWhatWasTaken) {
  ClientQueue q;
  const std::size_t mib = 1024 * 1024;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(q.push(frame_of(mib, 'x')), ClientQueue::Push::kQueued);
  EXPECT_EQ(q.push(frame_of(1, 'y')), ClientQueue::Push::kOverflow);
  std::vector<OutputFrame> batch;
  ASSERT_TRUE(q.pop_batch(batch, 3 * mib));
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(q.push(frame_of(3 * mib, 'z')), ClientQueue::Push::kQueued);
  EXPECT_EQ(q.push(frame_of(1, 'y')), ClientQueue::Push::kOverflow);
  q.close();
  EXPECT_EQ(q.push(frame_of(1, 'y')), ClientQueue::Push::kClosed);
  // Closed, the queue still hands out what it holds.
  std::size_t drained = 0;
  std::vector<OutputFrame> rest;
  while (q.pop_batch(rest, 16 * mib)) drained += joined(rest).size(), rest.clear();
  EXPECT_EQ(drained, 16 * mib);
}

TEST(ClientQueue, AWaitingWriterIsWokenByTheNextFrameAndByClose) {
  ClientQueue q;
  auto popped = std::async(std::launch::async, [&] { return q.pop(); });
  EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
  q.push(frame_of(3, 'a'));
  ASSERT_EQ(popped.wait_for(5s), std::future_status::ready);
  auto frame = popped.get();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(**frame, "aaa");

  auto batch_waiter = std::async(std::launch::async, [&] {
    std::vector<OutputFrame> batch;
    return q.pop_batch(batch, 100);
  });
  EXPECT_EQ(batch_waiter.wait_for(50ms), std::future_status::timeout);
  q.close();
  ASSERT_EQ(batch_waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(batch_waiter.get());
}

}  // namespace
}  // namespace vorlane::pty
