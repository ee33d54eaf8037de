#include "pty_host/control_slots.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "vorlane/platform/unique_fd.h"

namespace vorlane::pty {
namespace {

// What a connection does when the newcomer comes.
enum class Doing { kNeverServed, kIdle, kSubscribed, kAnswering, kStreaming };

struct Held {
  int peer;
  Doing doing;
};

struct Case {
  const char* name;
  std::size_t bound;
  std::vector<Held> held;  // in order of arrival
  int newcomer;            // the newcomer's peer
  int let_go;              // index into `held` of the connection let go
  std::string reads;       // what it reads ("" for a stream, which is cut instead)
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// One connection: the daemon's end in the slots, the client's end here.
struct Connection {
  std::shared_ptr<platform::LocalConnection> daemon_end;
  platform::UniqueFd client_end;
  std::shared_ptr<std::atomic<bool>> cut = std::make_shared<std::atomic<bool>>(false);
};

Connection connect_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return Connection{std::make_shared<platform::LocalConnection>(platform::UniqueFd(fds[0])),
                    platform::UniqueFd(fds[1])};
}

// What the client's end reads without waiting, with "<end>" once the daemon's end was shut down.
std::string read_now(const platform::UniqueFd& fd) {
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) text += "<end>";
    return text;
  }
}

class ControlSlotsChoice : public testing::TestWithParam<Case> {};

TEST_P(ControlSlotsChoice, LetsGoByRankThenByHoldings) {
  const Case& c = GetParam();
  ControlSlots slots(c.bound, {.idle = "idle\n", .other = "other\n"});
  std::vector<Connection> connections;
  for (const Held& h : c.held) {
    connections.push_back(connect_pair());
    Connection& conn = connections.back();
    const auto id = slots.admit(conn.daemon_end, h.peer);
    ASSERT_TRUE(id);
    if (h.doing == Doing::kNeverServed) continue;
    ASSERT_TRUE(slots.begin_request(*id));
    if (h.doing == Doing::kStreaming) slots.begin_stream(*id, conn.cut);
    if (h.doing == Doing::kIdle || h.doing == Doing::kSubscribed)
      slots.end_request(*id, h.doing == Doing::kSubscribed);
  }
  Connection newcomer = connect_pair();
  ASSERT_TRUE(slots.admit(newcomer.daemon_end, c.newcomer));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const bool gone = static_cast<int>(i) == c.let_go;
    const bool stream = c.held[i].doing == Doing::kStreaming;
    EXPECT_EQ(read_now(connections[i].client_end), gone && !stream ? c.reads + "<end>" : "") << i;
    EXPECT_EQ(connections[i].cut->load(), gone && stream) << i;
  }
}

constexpr int kApp = 1;
using enum Doing;

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlSlotsChoice,
    testing::Values(Case{"OneIdleOfAnotherBeforeTheAppsWorkingSet",
                         4,
                         {{kApp, kStreaming}, {kApp, kStreaming}, {kApp, kSubscribed}, {2, kNeverServed}},
                         3,
                         3,
                         "idle\n"},
                    Case{"NeverServedBeforeIdle",
                         4,
                         {{2, kIdle}, {2, kIdle}, {2, kIdle}, {3, kNeverServed}},
                         4,
                         3,
                         "idle\n"},
                    Case{"IdleBeforeSubscribed",
                         4,
                         {{2, kSubscribed}, {2, kSubscribed}, {kApp, kIdle}, {2, kAnswering}},
                         3,
                         2,
                         "idle\n"},
                    Case{"SubscribedBeforeAtWork",
                         4,
                         {{kApp, kAnswering}, {kApp, kStreaming}, {2, kSubscribed}, {kApp, kAnswering}},
                         kApp,
                         2,
                         "other\n"},
                    Case{"AmongEqualsThePeerHoldingTheMostOfThatRank",
                         5,
                         {{2, kIdle}, {3, kIdle}, {3, kIdle}, {kApp, kStreaming}, {kApp, kStreaming}},
                         4,
                         1,
                         "idle\n"},
                    Case{"TheNewcomersOwnPeerFirstOnATie",
                         4,
                         {{2, kIdle}, {2, kIdle}, {3, kIdle}, {kApp, kStreaming}},
                         3,
                         2,
                         "idle\n"},
                    Case{"OnATieTheOneIdleLongest",
                         3,
                         {{2, kNeverServed}, {3, kNeverServed}, {kApp, kAnswering}},
                         4,
                         0,
                         "idle\n"},
                    Case{"AStreamIsCutNotWrittenTo",
                         3,
                         {{kApp, kStreaming}, {kApp, kStreaming}, {kApp, kStreaming}},
                         2,
                         0,
                         ""}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A connection let go before its request starts streaming has its stream cut at once.
TEST(ControlSlots, AStreamOfAConnectionLetGoAlreadyIsCutAtOnce) {
  ControlSlots slots(1, {.idle = "idle\n", .other = "other\n"});
  Connection first = connect_pair();
  const auto id = slots.admit(first.daemon_end, 2);
  ASSERT_TRUE(id);
  ASSERT_TRUE(slots.begin_request(*id));
  Connection second = connect_pair();
  ASSERT_TRUE(slots.admit(second.daemon_end, 3));
  EXPECT_EQ(read_now(first.client_end), "other\n<end>");
  slots.begin_stream(*id, first.cut);
  EXPECT_TRUE(first.cut->load());
}

}  // namespace
}  // namespace vorlane::pty
