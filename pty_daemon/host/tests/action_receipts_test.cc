#include "pty_host/exact_operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vorlane::pty {
namespace {

ExactActionReceipt receipt(std::string id, std::string fp, std::string session) {
  ExactActionReceipt r;
  r.action_id = std::move(id);
  r.action_fingerprint = std::move(fp);
  r.session_id = std::move(session);
  r.completed_at_ms = 42;
  return r;
}

TEST(ActionReceipts, ReplayOnlyForTheSameRequest) {
  ActionReceipts cache;
  ASSERT_TRUE(std::holds_alternative<ActionReceipts::Proceed>(cache.begin("a1", "fp", "s1", "close")));
  cache.finish("a1", receipt("a1", "fp", "s1"), "close");
  auto again = cache.begin("a1", "fp", "s1", "close");
  ASSERT_TRUE(std::holds_alternative<ActionReceipts::Replay>(again));
  EXPECT_EQ(std::get<ActionReceipts::Replay>(again).receipt.completed_at_ms, 42u);
  auto other_fp = cache.begin("a1", "fp2", "s1", "close");
  ASSERT_TRUE(std::holds_alternative<ActionReceipts::Conflict>(other_fp));
  EXPECT_EQ(std::get<ActionReceipts::Conflict>(other_fp).error,
            "action-conflict: action id reused with a different fingerprint");
  EXPECT_TRUE(std::holds_alternative<ActionReceipts::Conflict>(cache.begin("a1", "fp", "s2", "close")));
  EXPECT_TRUE(
      std::holds_alternative<ActionReceipts::Conflict>(cache.begin("a1", "fp", "s1", "writer-transfer")));
}

TEST(ActionReceipts, AFailedActionStoresNothing) {
  ActionReceipts cache;
  ASSERT_TRUE(std::holds_alternative<ActionReceipts::Proceed>(cache.begin("a", "f", "s", "close")));
  cache.finish("a", std::nullopt, "close");
  EXPECT_TRUE(std::holds_alternative<ActionReceipts::Proceed>(cache.begin("a", "f", "s", "close")));
  cache.finish("a", std::nullopt, "close");
}

TEST(ActionReceipts, BoundedAt256OldestFirst) {
  ActionReceipts cache;
  for (int i = 0; i < 257; ++i) {
    const std::string id = "a" + std::to_string(i);
    ASSERT_TRUE(std::holds_alternative<ActionReceipts::Proceed>(cache.begin(id, "f", "s", "close")));
    cache.finish(id, receipt(id, "f", "s"), "close");
  }
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_TRUE(std::holds_alternative<ActionReceipts::Proceed>(cache.begin("a0", "f", "s", "close")));
  cache.finish("a0", std::nullopt, "close");
  EXPECT_TRUE(std::holds_alternative<ActionReceipts::Replay>(cache.begin("a1", "f", "s", "close")));
}

TEST(ActionReceipts, AConcurrentCopyWaitsAndGetsTheReplay) {
  ActionReceipts cache;
  ASSERT_TRUE(std::holds_alternative<ActionReceipts::Proceed>(cache.begin("a", "f", "s", "close")));
  std::atomic<int> outcome{-1};
  std::thread second([&] { outcome = static_cast<int>(cache.begin("a", "f", "s", "close").index()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outcome.load(), -1);  // still waiting for the first copy
  cache.finish("a", receipt("a", "f", "s"), "close");
  second.join();
  EXPECT_EQ(outcome.load(), 1);  // Replay
}

}  // namespace
}  // namespace vorlane::pty
