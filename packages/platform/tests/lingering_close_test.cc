// Refusing with a lingering close: a peer that sends before it reads still reads the refusal, and the
// connection is let go when the peer closes it or the linger time passes.
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vorlane/platform/lingering_close.h"
#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;

struct Pair {
  LocalConnection server;
  LocalConnection client;
};

Pair connected_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Pair{LocalConnection(UniqueFd(fds[0])), LocalConnection(UniqueFd(fds[1]))};
}

std::string read_all(LocalConnection& c) {
  std::string text;
  std::byte buf[256];
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(LingeringCloserTest, APeerThatSendsFirstStillReadsTheRefusal) {
  LingeringCloser closer(5s, 8);
  Pair p = connected_pair();
  closer.refuse(std::move(p.server), "refused\n");
  // The request goes out after the refusal was written: no broken pipe.
  ASSERT_TRUE(p.client.write_all(std::string(100'000, 'r')));
  EXPECT_EQ(read_all(p.client), "refused\n");
}

TEST(LingeringCloserTest, ClosesAtTheLingerTime) {
  LingeringCloser closer(300ms, 8);
  Pair p = connected_pair();
  closer.refuse(std::move(p.server), "x\n");
  EXPECT_TRUE(p.client.write_all("early"));
  std::this_thread::sleep_for(1s);
  // The daemon's end is closed: a send now meets a closed peer.
  EXPECT_FALSE(p.client.write_all("late"));
}

TEST(LingeringCloserTest, PastTheBoundARefusalIsClosedAtOnce) {
  LingeringCloser closer(10s, 1);
  Pair first = connected_pair();
  Pair second = connected_pair();
  closer.refuse(std::move(first.server), "1\n");
  closer.refuse(std::move(second.server), "2\n");
  EXPECT_TRUE(first.client.write_all("still open"));
  EXPECT_EQ(read_all(second.client), "2\n");
  EXPECT_FALSE(second.client.write_all("closed"));
}

}  // namespace
}  // namespace vorlane::platform
