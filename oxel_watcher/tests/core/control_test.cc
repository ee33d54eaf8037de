// The control pipe: command decoding, reply encoding and the server over a real socket.
#include <gtest/gtest.h>

#include "oxel_watcher/control.h"
#include "oxel_watcher/lock_files.h"
#include "socket_client.h"
#include "test_support.h"

namespace vorlane::watcher {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::run_task;
using testing::SocketClient;
using testing::TempDir;

TEST(ControlCommands, Decoding) {
  struct Case {
    std::string_view text;
    std::optional<ControlCommand> command;
  } cases[] = {
      {R"({"type":"status"})", ControlCommand::kStatus},
      {R"({"type":"shutdown"})", ControlCommand::kShutdown},
      {R"({"type":"reload-paths"})", ControlCommand::kReloadPaths},
      {R"({"type":"subscribe"})", ControlCommand::kSubscribe},
      {R"({"extra":[1,{"a":null}],"type":"status","more":true})", ControlCommand::kStatus},
      {R"({"type":"st\u0061tus"})", ControlCommand::kStatus},
      {R"(["subscribe"])", ControlCommand::kSubscribe},
      {R"(["subscribe","x"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"type":"Status"})", std::nullopt},
      {R"({"type":"reload_paths"})", std::nullopt},
      {R"({"type":"status","type":"status"})", std::nullopt},
      {R"({"kind":"status"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"({"type":"status"} x)", std::nullopt},
      {R"({"type":"status")", std::nullopt},
      {R"("status")", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_control_command(c.text);
    if (c.command) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.command) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), "Failed to parse command") << c.text;
    }
  }
}

TEST(ControlReplies, Encoding) {
  ControlReply status;
  status.pid = 812;
  status.uptime = 0.0;
  status.watchers = 3;
  EXPECT_EQ(encode_control_reply(status), R"({"success":true,"pid":812,"uptime":0.0,"watchers":3})");
  ControlReply shutdown;
  shutdown.message = "Shutting down";
  EXPECT_EQ(encode_control_reply(shutdown), R"({"success":true,"message":"Shutting down"})");
  ControlReply refused;
  refused.success = false;
  refused.message = "Notification client limit reached (64)";
  EXPECT_EQ(encode_control_reply(refused),
            R"x({"success":false,"message":"Notification client limit reached (64)"})x");
}

// A control server on a private socket, served by its own run time.
struct Served {
  TempDir tmp;
  Runtime rt{2};
  std::shared_ptr<ControlServer> server = std::make_shared<ControlServer>();
  std::atomic<int> shutdowns{0};
  Served() {
    server->socket_path = tmp.path() / "oxel-watcher-control.sock";
    server->listen_path = tmp.path() / "pipes" / "vorlane-oxel-watcher-control";
    server->notification_manager = std::make_shared<NotificationManager>();
    server->watcher_count = std::make_shared<AsyncLocked<std::size_t>>();
    server->watcher_count->value = 3;
    server->command_timeout = 300ms;
    server->shutdown = [this] { ++shutdowns; };
    spawn(rt.executor(), [](std::shared_ptr<ControlServer> s) -> Task<void> {
      auto r = co_await run_control_server(s);
      ADD_FAILURE() << "server ended: " << r.error().chain();
    }(server));
  }
  SocketClient client() {
    SocketClient c;
    EXPECT_TRUE(c.connect(server->listen_path));
    return c;
  }
  // One command line in, the reply line out (nullopt when the connection closed without one).
  std::optional<std::string> ask(std::string_view line) {
    auto c = client();
    c.send(line);
    return c.read_line();
  }
};

TEST(ControlServer, AnswersTheFourCommands) {
  Served s;
  CapturedLog log;
  EXPECT_EQ(s.ask("{\"type\":\"status\"}\n"),
            fmt::format(R"({{"success":true,"pid":{},"uptime":0.0,"watchers":3}})", current_process_id()));
  EXPECT_EQ(s.ask("  {\"type\":\"reload-paths\"} \r\n"),
            R"({"success":true,"message":"Reload paths triggered"})");
  EXPECT_EQ(s.ask("[\"shutdown\"]\n"), R"({"success":true,"message":"Shutting down"})");
  EXPECT_TRUE(log.wait_for("✅ Shutdown command received"));
  EXPECT_EQ(s.shutdowns.load(), 1);
  auto sub = s.client();
  sub.send("{\"type\":\"subscribe\"}\n");
  EXPECT_EQ(sub.read_line(), R"({"success":true,"message":"Subscribed to notifications"})");
  EXPECT_TRUE(log.wait_for("✅ Client subscribed for push notifications"));
  // Each of these lines is written after its reply went out, so it may come a moment later.
  EXPECT_TRUE(log.wait_for("Notification client registered, total: 1"));
  EXPECT_TRUE(log.wait_for("✅ Sent status response"));
  EXPECT_TRUE(log.wait_for("✅ Reload paths command acknowledged"));
  EXPECT_FALSE(sub.wait_closed(100ms));  // a subscriber stays connected
}

TEST(ControlServer, RefusedLinesGetNoReplyAndTheConnectionCloses) {
  Served s;
  const std::string at_limit =
      R"({"type":"status","pad":")" + std::string(kMaxCommandLineBytes - 26, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxCommandLineBytes);
  EXPECT_TRUE(s.ask(at_limit + "\n").has_value());  // exactly 64 KiB is still a command
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"{\"type\":\"Status\"}\n", "Failed to parse command"},
      {"\n", "Failed to parse command"},
      {"{\"type\":\"status\"}\xff\n", "stream did not contain valid UTF-8"},
      {at_limit + " \n", "command line longer than 65536 bytes"},
      {std::string(200000, ' '), "command line longer than 65536 bytes"},
      {"{\"type\":\"status\"}", "command line not received within 0s"},  // no line feed, client keeps waiting
  };
  for (const auto& c : cases) {
    CapturedLog log;
    auto client = s.client();
    client.send(c.line);
    EXPECT_TRUE(client.wait_closed()) << c.error;
    EXPECT_TRUE(log.wait_for("Error handling client: " + c.error)) << c.error;
  }
}

TEST(ControlServer, ProbeThatClosesAtOnceIsAParseFailureAndExtraCommandsAreDropped) {
  Served s;
  CapturedLog log;
  {
    auto probe = s.client();
    probe.close();
  }
  EXPECT_TRUE(log.wait_for("Error handling client: Failed to parse command"));
  auto c = s.client();
  c.send("{\"type\":\"reload-paths\"}\n{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(c.read_line(), R"({"success":true,"message":"Reload paths triggered"})");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(s.shutdowns.load(), 0);
}

TEST(ControlServer, SixtyFifthSubscriberIsRefusedWithoutBeingToldSuccess) {
  Served s;
  CapturedLog log;
  auto subscribed_lines = [&log] {
    auto m = log.messages();
    return std::count(m.begin(), m.end(), "✅ Client subscribed for push notifications");
  };
  std::vector<SocketClient> subscribers(NotificationManager::kMaxClients);
  for (auto& c : subscribers) {
    ASSERT_TRUE(c.connect(s.server->listen_path));
    c.send("{\"type\":\"subscribe\"}\n");
    ASSERT_EQ(c.read_line(), R"({"success":true,"message":"Subscribed to notifications"})");
  }
  for (int i = 0; i < 500 && subscribed_lines() < 64; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(subscribed_lines(), 64);
  auto extra = s.client();
  extra.send("{\"type\":\"subscribe\"}\n");
  EXPECT_EQ(extra.read_line(), R"x({"success":false,"message":"Notification client limit reached (64)"})x");
  EXPECT_TRUE(extra.wait_closed());
  EXPECT_TRUE(log.contains("Notification client limit reached (64); rejecting subscriber"));
  EXPECT_EQ(subscribed_lines(), 64);
  // A place freed by a dropped subscriber can be taken again.
  subscribers.back().close();
  run_task(s.rt, broadcast_file_events(*s.server->notification_manager,
                                       {FileEvent{1, "create", "/a", "a", 1, false}}));
  EXPECT_TRUE(subscribers.front().read_line().value_or("").starts_with(R"({"type":"file-events-added",)"));
  auto again = s.client();
  again.send("{\"type\":\"subscribe\"}\n");
  EXPECT_EQ(again.read_line(), R"({"success":true,"message":"Subscribed to notifications"})");
}

}  // namespace
}  // namespace vorlane::watcher
