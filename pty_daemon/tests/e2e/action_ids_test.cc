// An action id reaches one shell, against the real daemon: while another process holds the database
// past the caller's wait, across two daemons (two app instances) that share one database file, and
// after a trace has failed.
#include <algorithm>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "trace_harness.h"

namespace vorlane::pty::e2e {
namespace {

const std::string kActionIdUsed = "attributed action id was already used by a different request";

// A traced session with its writer lease and a viewer of its terminal.
struct Shell {
  Created created;
  std::unique_ptr<SocketClient> viewer;
};

Shell traced_shell(Daemon& daemon, SocketClient& ctl, std::string_view id) {
  Shell shell{create_traced(ctl, id, "best_effort"), nullptr};
  if (trace_active(shell.created) && acquire_writer(ctl, id)) shell.viewer = daemon.attach(id);
  return shell;
}

std::string write_to(SocketClient& ctl, std::string_view id, const Shell& shell, std::string_view action,
                     std::string_view input) {
  return ctl.request(attributed_write_json(id, shell.created.boot, shell.created.generation, action, input),
                     30000ms);
}

// How often `needle` was shown by the session's terminal, once a later marker line has come back.
int times_shown(SocketClient& ctl, std::string_view id, Shell& shell, std::string_view needle) {
  const std::string marker = "end-" + std::string(id);
  const std::string r = write_to(ctl, id, shell, "action://marker-" + std::string(id),
                                 "echo end-$((1+0))-" + std::string(id) + "\r");
  if (json_member(r, "outcome") != "applied") return -1;
  if (!shell.viewer->received().wait_for("end-1-" + std::string(id), 15000ms)) return -1;
  const std::string shown = shell.viewer->received().text();
  int n = 0;
  for (auto at = shown.find(needle); at != std::string::npos; at = shown.find(needle, at + 1)) ++n;
  return n;
}

// Another process holds the database longer than a caller waits for the trace (2 s), and once longer
// than the store's busy wait (5 s). The id is sent to one session, and after its answer to another.
TEST(ActionIds, AnIdSentWhileTheDatabaseIsLockedReachesOneShell) {
  for (const auto hold : {4500ms, 8000ms}) {
    SCOPED_TRACE(hold.count());
    TracedDaemon traced;
    Daemon& daemon = traced.daemon();
    auto ctl = daemon.control();
    ASSERT_TRUE(ctl);
    Shell a = traced_shell(daemon, *ctl, "la");
    Shell b = traced_shell(daemon, *ctl, "lb");
    ASSERT_TRUE(a.viewer && b.viewer) << a.created.reply << b.created.reply;

    OutsideLock lock(traced.db(), hold);
    ASSERT_TRUE(eventually([&] { return lock.held() || lock.done(); }, 10000ms));
    ASSERT_TRUE(lock.held());
    const std::string first = write_to(*ctl, "la", a, "action://locked", "echo late-$((6*7))\r");
    const std::string second = write_to(*ctl, "lb", b, "action://locked", "echo late-$((6*7))\r");
    ASSERT_TRUE(eventually([&] { return lock.done(); }, 30000ms));

    const int in_a = times_shown(*ctl, "la", a, "late-42");
    const int in_b = times_shown(*ctl, "lb", b, "late-42");
    EXPECT_EQ(in_a + in_b, 1) << first << "\n" << second;
    for (const std::string* r : {&first, &second}) {
      if (json_member(*r, "outcome") == "applied") continue;
      EXPECT_EQ(json_member(*r, "outcome"), "rejected_before_apply") << *r;
      EXPECT_EQ(json_member(*r, "appliedByteCount"), "0") << *r;
    }
    EXPECT_EQ(trace_state_of(*ctl, "la"), "active");
    EXPECT_EQ(trace_state_of(*ctl, "lb"), "active");
  }
}

// Two daemons, one per app instance, trace to the user's one database file; the same id is sent to a
// session of each at once.
TEST(ActionIds, TwoDaemonsSharingOneDatabaseApplyAnIdOnce) {
  constexpr int kRounds = 10;
  TracedDaemon first;
  Daemon second({{"XDG_DATA_HOME", first.data_dir().string()}, {"VORLANE_APP_ID", "second"}});
  auto ctl_a = first.daemon().control();
  auto ctl_b = second.control();
  ASSERT_TRUE(ctl_a && ctl_b);
  Shell a = traced_shell(first.daemon(), *ctl_a, "da");
  Shell b = traced_shell(second, *ctl_b, "db");
  ASSERT_TRUE(a.viewer && b.viewer) << a.created.reply << b.created.reply;

  int applied_twice = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string action = "action://shared-" + std::to_string(round);
    std::string reply_a, reply_b;
    std::barrier start(2);
    std::thread ta([&] {
      start.arrive_and_wait();
      reply_a = write_to(*ctl_a, "da", a, action, "#\r");
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      reply_b = write_to(*ctl_b, "db", b, action, "#\r");
    });
    ta.join();
    tb.join();
    const int applied = (json_member(reply_a, "outcome") == "applied" ? 1 : 0) +
                        (json_member(reply_b, "outcome") == "applied" ? 1 : 0);
    if (applied > 1) ++applied_twice;
    EXPECT_EQ(applied, 1) << "round " << round << ":\n" << reply_a << "\n" << reply_b;
    for (const std::string* r : {&reply_a, &reply_b}) {
      if (json_member(*r, "outcome") == "applied") continue;
      EXPECT_EQ(json_member(*r, "message"), kActionIdUsed) << *r;
      EXPECT_EQ(json_member(*r, "appliedByteCount"), "0") << *r;
    }
  }
  EXPECT_EQ(applied_twice, 0) << "of " << kRounds << " rounds";
  EXPECT_EQ(
      query(first.db(), "SELECT count(*) FROM terminal_actions WHERE action_id LIKE 'action://shared-%'"),
      std::vector<std::string>{std::to_string(kRounds)});
  EXPECT_EQ(trace_state_of(*ctl_a, "da"), "active");
  EXPECT_EQ(trace_state_of(*ctl_b, "db"), "active");
}

// The id is used in a session whose trace has failed (and so stores no action), then in another.
TEST(ActionIds, AnIdUsedWhileItsTraceHasFailedIsRefusedElsewhere) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  Shell a = traced_shell(daemon, *ctl, "fa");
  ASSERT_TRUE(a.viewer) << a.created.reply;
  ASSERT_TRUE(revoke_lease(traced.db()));
  ASSERT_TRUE(eventually([&] { return trace_state_of(*ctl, "fa") == "degraded"; }, 30000ms));
  Shell b = traced_shell(daemon, *ctl, "fb");  // its trace starts after the revocation
  ASSERT_TRUE(b.viewer) << b.created.reply;

  const std::string used = write_to(*ctl, "fa", a, "action://while-failed", "echo wf-$((5*5))\r");
  EXPECT_EQ(json_member(used, "outcome"), "applied") << used;
  const std::string again = write_to(*ctl, "fb", b, "action://while-failed", "echo wf-$((5*5))\r");
  EXPECT_EQ(json_member(again, "outcome"), "rejected_before_apply") << again;
  EXPECT_EQ(json_member(again, "message"), kActionIdUsed) << again;
  EXPECT_EQ(times_shown(*ctl, "fa", a, "wf-25"), 1);
  EXPECT_EQ(times_shown(*ctl, "fb", b, "wf-25"), 0);
  EXPECT_EQ(trace_state_of(*ctl, "fb"), "active");
}

}  // namespace
}  // namespace vorlane::pty::e2e
