// A client's output queue: frames in order, batches bounded in bytes, the 16 MiB bound, and a writer that
// waits is woken by the next frame.
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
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

std::pair<platform::LocalConnection, platform::LocalConnection> connected_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {platform::LocalConnection(platform::UniqueFd(fds[0])),
          platform::LocalConnection(platform::UniqueFd(fds[1]))};
}

// Reads until `bytes` have arrived (or the peer closed, or 10 s passed).
std::string read_bytes(platform::LocalConnection& c, std::size_t bytes) {
  std::string got;
  std::vector<std::byte> buf(65536);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    auto n = c.read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

// Pops batches until the queue closes and writes them, as a client's writer does.
std::future<std::size_t> run_writer(ClientQueue& q, platform::LocalConnection& out) {
  return std::async(std::launch::async, [&q, &out] {
    std::size_t frames = 0;
    std::vector<OutputFrame> batch;
    while (q.pop_batch(batch, 1 << 20)) {
      for (const auto& f : batch) EXPECT_TRUE(out.write_all(*f));
      frames += batch.size();
      batch.clear();
    }
    return frames;
  });
}

TEST(ClientQueue, BeforeTheWriterAllowsItEveryFrameIsQueued) {
  auto [daemon_end, client_end] = connected_pair();
  ClientQueue q;
  EXPECT_EQ(q.push_or_write(frame_of(10, 'a'), daemon_end), ClientQueue::Push::kQueued);
  auto frame = q.pop();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(**frame, std::string(10, 'a'));
}

TEST(ClientQueue, AnIdleWritersFrameIsWrittenAtOnceAndWhatTheSocketRefusesFollowsInOrder) {
  auto [daemon_end, client_end] = connected_pair();
  ClientQueue q;
  q.allow_direct_writes();
  auto writer = run_writer(q, daemon_end);
  // One frame through the writer; once it is out the writer goes back to waiting.
  ASSERT_EQ(q.push(frame_of(5, 's')), ClientQueue::Push::kQueued);
  ASSERT_EQ(read_bytes(client_end, 5), "sssss");
  std::this_thread::sleep_for(100ms);
  // Small frames go straight to the socket; the writer never sees them.
  std::string expected;
  for (char c : std::string("abc")) {
    ASSERT_EQ(q.push_or_write(frame_of(1000, c), daemon_end), ClientQueue::Push::kQueued);
    expected += std::string(1000, c);
  }
  EXPECT_EQ(read_bytes(client_end, expected.size()), expected);
  // Far more than the socket holds: the part it refuses is queued for the writer, and frames behind it
  // wait their turn instead of overtaking it.
  expected.clear();
  for (char c : std::string("xyz")) {
    ASSERT_EQ(q.push_or_write(frame_of(3 << 20, c), daemon_end), ClientQueue::Push::kQueued);
    expected += std::string(3 << 20, c);
  }
  EXPECT_EQ(read_bytes(client_end, expected.size()), expected);
  q.close();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer.get(), 4u);  // the first frame, the remainder of x, then y and z
}

}  // namespace
}  // namespace vorlane::pty
