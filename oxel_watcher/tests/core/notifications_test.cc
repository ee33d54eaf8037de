// Push notifications: the line format and the broadcast with its limits.
#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>

#include <optional>

#include "oxel_watcher/notifications.h"
#include "socket_client.h"
#include "test_support.h"

namespace vorlane::watcher {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::run_task;

TEST(FileEventsAdded, LineFormat) {
  std::vector<FileEvent> events = {
      FileEvent{1700000000123, "create", "/w/a \"q\" \\ é\x7f", "a \"q\" \\ é\x7f", 12, false},
      FileEvent{-5, "unlink", "/w/dir", std::nullopt, std::nullopt, true},
      FileEvent{0, "change", "/w", "", 0, true},
      FileEvent{1, "change", std::string("\b\t\n\f\r\x01\x1f", 7), std::nullopt, std::nullopt, false},
  };
  EXPECT_EQ(
      encode_file_events_added(events),
      "{\"type\":\"file-events-added\",\"count\":4,\"events\":["
      "{\"ts\":1700000000123,\"event_type\":\"create\",\"abs_path\":\"/w/a \\\"q\\\" \\\\ é\x7f\","
      "\"rel_path\":\"a \\\"q\\\" \\\\ é\x7f\",\"size\":12,\"is_directory\":false},"
      "{\"ts\":-5,\"event_type\":\"unlink\",\"abs_path\":\"/w/dir\",\"rel_path\":null,\"size\":null,"
      "\"is_directory\":true},"
      "{\"ts\":0,\"event_type\":\"change\",\"abs_path\":\"/"
      "w\",\"rel_path\":\"\",\"size\":0,\"is_directory\":true},"
      "{\"ts\":1,\"event_type\":\"change\",\"abs_path\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\",\"rel_path\":null,"
      "\"size\":null,\"is_directory\":false}]}\n");
}

// Subscribers as connected socket pairs: the manager holds one end, the test reads the other.
struct Subscribers {
  Runtime rt{4};
  NotificationManager manager;
  std::vector<std::unique_ptr<LocalStream>> peers;

  // With `send_buffer`, the manager's end of each new pair is given that send buffer size (the system
  // rounds it up to its minimum, or down to its maximum).
  void add(std::size_t n, std::optional<int> send_buffer = std::nullopt) {
    for (std::size_t i = 0; i < n; ++i) {
      LocalStream ours(rt.context());
      auto theirs = std::make_unique<LocalStream>(rt.context());
      asio::local::connect_pair(ours, *theirs);
      if (send_buffer) ours.set_option(asio::socket_base::send_buffer_size(*send_buffer));
      auto slot = manager.reserve_client();
      ASSERT_TRUE(slot.has_value());
      run_task(rt, manager.add_client(std::move(*slot), std::move(ours)));
      peers.push_back(std::move(theirs));
    }
  }
  std::optional<std::string> read_line(std::size_t i) {
    std::string line;
    char buf[65536];
    auto end = std::chrono::steady_clock::now() + 5s;
    peers[i]->non_blocking(true);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      std::size_t n = peers[i]->read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec || n == 0) return std::nullopt;
      line.append(buf, n);
      if (auto lf = line.find('\n'); lf != std::string::npos) return line.substr(0, lf);
    }
    return std::nullopt;
  }
};

TEST(Broadcast, EveryHealthySubscriberGetsTheSameSingleLine) {
  Subscribers s;
  s.add(2);
  CapturedLog log;
  std::vector<FileEvent> events = {{1, "create", "/a", "a", 1, false},
                                   {2, "change", "/b", "b", 2, false},
                                   {3, "unlink", "/c", "c", std::nullopt, false}};
  run_task(s.rt, broadcast_file_events(s.manager, events));
  auto expected = encode_file_events_added(events);
  expected.pop_back();
  EXPECT_EQ(s.read_line(0), expected);
  EXPECT_EQ(s.read_line(1), expected);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Notified 2/2 clients about 3 events"});
  EXPECT_EQ(run_task(s.rt, s.manager.client_count()), 2u);
}

TEST(Broadcast, EmptyBatchDoesNothingAndNoSubscribersStillLogs) {
  Subscribers s;
  CapturedLog log;
  run_task(s.rt, broadcast_file_events(s.manager, {}));
  EXPECT_TRUE(log.messages().empty());
  run_task(s.rt, broadcast_file_events(
                     s.manager, {{1, "create", "/a", "a", 1, false}, {2, "create", "/b", "b", 1, false}}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Notified 0/0 clients about 2 events"});
}

TEST(Broadcast, ClosedSubscriberIsDroppedAndItsPlaceFreed) {
  Subscribers s;
  s.add(2);
  s.peers[0]->close();
  CapturedLog log;
  run_task(s.rt, broadcast_file_events(s.manager, {{1, "create", "/a", "a", 1, false}}));
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("Failed to send to client 0: ")) << messages[0];
  EXPECT_EQ(messages[1], "Notified 1/2 clients about 1 events");
  EXPECT_TRUE(s.read_line(1).has_value());
  // The survivor is now client 0 of the next broadcast.
  s.add(NotificationManager::kMaxClients - 1);
  EXPECT_FALSE(s.manager.reserve_client().has_value());
}

TEST(Broadcast, StalledSubscriberIsDroppedWithinTheLimitsWhileOthersAreServed) {
  Subscribers s;
  // The line fits whole into the reading subscriber's send buffer, so its write never waits for the
  // reader, however loaded the machine; the other subscriber, which never reads, has the smallest
  // buffer the system allows, far smaller than the line, so its write blocks.
  constexpr int kLargeSendBuffer = 1 << 20;
  constexpr int kSmallestSendBuffer = 1;
  s.add(1, kLargeSendBuffer);
  s.add(1, kSmallestSendBuffer);
  std::vector<FileEvent> events = {{1, "create", "/" + std::string(128 << 10, 'x'), std::nullopt, 1, false}};
  std::string received;
  std::thread reader([&] {
    auto line = s.read_line(0);
    if (line) received = std::move(*line);
  });
  CapturedLog log;
  auto start = std::chrono::steady_clock::now();
  run_task(s.rt, broadcast_file_events(s.manager, events));
  auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_EQ(received.size() + 1, encode_file_events_added(events).size());
  EXPECT_LT(took, 30s);  // the 1 s limit was kept, not waited out for ever
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0] == "Timed out sending notification to client 1 after 1s" ||
              messages[0] == "Notification batch timed out after 1s; evicting 1 pending clients")
      << messages[0];
  EXPECT_EQ(messages[1], "Notified 1/2 clients about 1 events");
  EXPECT_EQ(run_task(s.rt, s.manager.client_count()), 1u);
  // The dropped subscriber's connection was closed: after what was buffered comes the end.
  s.peers[1]->non_blocking(true);
  std::error_code ec;
  std::vector<char> sink(1 << 16);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    s.peers[1]->read_some(asio::buffer(sink), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (ec) break;
  }
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace vorlane::watcher
