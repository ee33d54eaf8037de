// Gathered writes on a local connection: every part arrives, in order, however the socket splits them.
#include <sys/socket.h>

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vorlane/platform/local_socket.h"

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;

std::pair<LocalConnection, LocalConnection> connected_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {LocalConnection(UniqueFd(fds[0])), LocalConnection(UniqueFd(fds[1]))};
}

TEST(PlatformLocalConnectionTest, GatheredWritesDeliverEveryPartInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::size_t> many_small(300, 17);  // more parts than one system call takes
  many_small[5] = 0;
  many_small[64] = 0;
  const std::vector<Case> cases = {
      {"empty list", {}},
      {"only empty parts", {0, 0}},
      {"many small parts", many_small},
      // Larger than the socket buffer: the kernel takes them in pieces that end inside a part.
      {"parts past the socket buffer", {700000, 3, 0, 900001, 1}},
  };
  for (const Case& c : cases) {
    auto [writer, reader] = connected_pair();
    std::vector<std::string> parts;
    std::string expected;
    char next = 'a';
    for (std::size_t size : c.sizes) {
      std::string part;
      for (std::size_t i = 0; i < size; ++i) {
        part.push_back(next);
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      }
      expected += part;
      parts.push_back(std::move(part));
    }
    auto received = std::async(std::launch::async, [&reader = reader, total = expected.size()] {
      std::string got;
      std::vector<std::byte> buf(65536);
      while (got.size() < total) {
        auto n = reader.read(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      return got;
    });
    const std::vector<std::string_view> views(parts.begin(), parts.end());
    EXPECT_TRUE(writer.write_all_parts(views)) << c.name;
    ASSERT_EQ(received.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(received.get(), expected) << c.name;
  }
}

TEST(PlatformLocalConnectionTest, GatheredWriteToAClosedPeerFails) {
  auto [writer, reader] = connected_pair();
  reader.shutdown();
  const std::string part(1000, 'x');
  const std::vector<std::string_view> views = {part, part};
  EXPECT_FALSE(writer.write_all_parts(views));
}

}  // namespace
}  // namespace vorlane::platform
