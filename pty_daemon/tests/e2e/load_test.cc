// Many control clients at once against many live sessions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "daemon_harness.h"

namespace vorlane::pty::e2e {
namespace {

std::size_t entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(Load, SixtyFourClientsAgainstSixteenSessions) {
  constexpr int kSessions = 16;
  constexpr int kClients = 64;
  constexpr auto kDuration = 10s;
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_EQ(json_member(ctl->request(fmt::format(
                              R"({{"type":"create-session","sessionId":"L{}","shell":"/bin/sh"}})", i)),
                          "success"),
              "true");
  }
  const std::filesystem::path proc = fmt::format("/proc/{}", daemon.process().pid());
  std::this_thread::sleep_for(300ms);
  const std::size_t threads_before = entries(proc / "task");
  const std::size_t fds_before = entries(proc / "fd");

  std::atomic<std::uint64_t> sent{0}, answered{0}, failed{0};
  {
    std::vector<std::thread> clients;
    const auto until = std::chrono::steady_clock::now() + kDuration;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        auto client = daemon.control();
        if (!client) {
          ++failed;
          return;
        }
        const std::string owner = fmt::format("owner-{}", c);
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
          const std::string session = fmt::format("L{}", (c + n) % kSessions);
          std::string req;
          switch (n % 4) {
            case 0:
              req = R"({"type":"status"})";
              break;
            case 1:
              req = fmt::format(R"({{"type":"writer-state","sessionId":"{}"}})", session);
              break;
            case 2:
              req = fmt::format(
                  R"({{"type":"acquire-writer","sessionId":"{}","ownerId":"{}","expectedEpoch":0,"leaseMs":5000}})",
                  session, owner);
              break;
            default:
              req = fmt::format(R"({{"type":"renew-writer","sessionId":"{}","ownerId":"{}","leaseEpoch":1}})",
                                session, owner);
          }
          ++sent;
          const std::string reply = client->request(req, 10000ms);
          if (reply.starts_with(R"({"success":)")) {
            ++answered;
          } else {
            ++failed;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(answered.load(), sent.load());
  EXPECT_GT(answered.load(), static_cast<std::uint64_t>(kClients));
  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  for (int i = 0; i < kSessions; ++i)
    EXPECT_NE(list.find(fmt::format(R"(\"id\":\"L{}\")", i)), std::string::npos);
  // Connection threads and descriptors go with their clients.
  EXPECT_TRUE(eventually([&] { return entries(proc / "task") <= threads_before; }, 5000ms))
      << entries(proc / "task") << " threads, before " << threads_before;
  EXPECT_TRUE(eventually([&] { return entries(proc / "fd") <= fds_before; }, 5000ms))
      << entries(proc / "fd") << " descriptors, before " << fds_before;
}

}  // namespace
}  // namespace vorlane::pty::e2e
