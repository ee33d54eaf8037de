#include "pty_host/notification_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorlane::pty {
namespace {

class RecordingSink : public NotificationSink {
 public:
  explicit RecordingSink(bool fail = false) : fail_(fail) {}
  bool send_line(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_) return false;
    lines_.emplace_back(line);
    return true;
  }
  void abort() override {}
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  bool fail_;
  std::vector<std::string> lines_;
};

// Blocks in send_line until aborted, as a subscriber that stopped reading does.
class StuckSink : public NotificationSink {
 public:
  bool send_line(std::string_view) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return aborted_; });
    return false;
  }
  void abort() override {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool aborted_ = false;
};

TEST(NotificationHub, LineFormat) {
  EXPECT_EQ(session_event_line({"s\"1", "closed", 1700000000}),
            "{\"type\":\"session-event\",\"session_id\":\"s\\\"1\",\"event_type\":\"closed\",\"timestamp\":"
            "1700000000}\n");
}

TEST(NotificationHub, FailedSubscribersAreDroppedOthersStillGetTheLine) {
  NotificationHub hub;
  auto gone = std::make_shared<RecordingSink>(true);
  auto live = std::make_shared<RecordingSink>();
  hub.register_client(gone);
  hub.register_client(live);
  hub.notify({"a", "created", 1});
  hub.notify({"a", "closed", 2});
  EXPECT_EQ(hub.subscriber_count(), 1u);
  ASSERT_EQ(live->lines().size(), 2u);
  EXPECT_NE(live->lines()[0].find("\"created\""), std::string::npos);
  EXPECT_NE(live->lines()[1].find("\"closed\""), std::string::npos);
}

TEST(NotificationHub, AStuckSubscriberIsDroppedWithinItsTimeLimit) {
  NotificationHub hub(std::chrono::milliseconds(100));
  auto stuck = std::make_shared<StuckSink>();
  auto live = std::make_shared<RecordingSink>();
  hub.register_client(stuck);
  hub.register_client(live);
  const auto start = std::chrono::steady_clock::now();
  hub.notify({"a", "created", 1});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not for ever
  EXPECT_EQ(hub.subscriber_count(), 1u);
  EXPECT_EQ(live->lines().size(), 1u);
  // Registration never waits behind a delivery.
  hub.register_client(std::make_shared<RecordingSink>());
  EXPECT_EQ(hub.subscriber_count(), 2u);
}

}  // namespace
}  // namespace vorlane::pty
