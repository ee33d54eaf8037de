// Traced sessions that share one trace database, against the real daemon: an action id reaches one
// shell only, whichever sessions use it and whatever state their traces are in; a database file removed
// or moved aside under a running trace; the writer's owner is answered while attributed writes wait on
// a shell that does not read.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "trace_harness.h"

namespace vorlane::pty::e2e {
namespace {

const std::string kActionIdUsed = "attributed action id was already used by a different request";

using SteadyClock = std::chrono::steady_clock;

// The session answers an attributed write of "w" and has its shell busy with `sleep 60`, so that the
// terminal takes only what fits its buffer.
Created not_reading_session(SocketClient& ctl, std::string_view id, std::string_view policy) {
  Created created = create_traced(ctl, id, policy);
  if (created.boot.empty() || !acquire_writer(ctl, id)) return created;
  const std::string started =
      ctl.request(attributed_write_json(id, created.boot, created.generation,
                                        "action://" + std::string(id) + "-sleep", "sleep 60\r"),
                  15000ms);
  if (json_member(started, "outcome") != "applied") created.boot.clear();
  return created;
}

// Input action events of the session's trace that no stored action accounts for.
std::string unaccounted_inputs(const std::filesystem::path& db) {
  const auto rows = query(db,
                          "SELECT (SELECT count(*) FROM terminal_events WHERE event_kind = 'input_action') - "
                          "(SELECT count(*) FROM terminal_actions)");
  return rows.empty() ? "?" : rows[0];
}

TEST(TraceDatabase, TheSameActionIdSentToTwoSessionsAtOnceReachesOneShell) {
  constexpr int kRounds = 20;
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::vector<std::string> ids = {"ta", "tb"};
  std::vector<Created> sessions;
  std::vector<std::unique_ptr<SocketClient>> senders;
  for (const std::string& id : ids) {
    sessions.push_back(create_traced(*ctl, id, "best_effort"));
    ASSERT_NE(sessions.back().reply.find(R"("state":"active")"), std::string::npos) << sessions.back().reply;
    ASSERT_TRUE(acquire_writer(*ctl, id));
    senders.push_back(daemon.control());
    ASSERT_TRUE(senders.back());
  }
  int applied_twice = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string action = "action://both-" + std::to_string(round);
    std::vector<std::string> replies(ids.size());
    std::barrier start(static_cast<std::ptrdiff_t>(ids.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      threads.emplace_back([&, i] {
        const std::string line =
            attributed_write_json(ids[i], sessions[i].boot, sessions[i].generation, action, "#\r");
        start.arrive_and_wait();
        replies[i] = senders[i]->request(line, 15000ms);
      });
    }
    for (auto& t : threads) t.join();
    const auto applied = std::count_if(replies.begin(), replies.end(), [](const std::string& r) {
      return json_member(r, "outcome") == "applied";
    });
    if (applied > 1) ++applied_twice;
    EXPECT_EQ(applied, 1) << "round " << round << ": " << replies[0] << "\n" << replies[1];
    for (const std::string& r : replies) {
      if (json_member(r, "outcome") == "applied") continue;
      EXPECT_EQ(json_member(r, "outcome"), "rejected_before_apply") << r;
      EXPECT_EQ(json_member(r, "message"), kActionIdUsed) << r;
      EXPECT_EQ(json_member(r, "appliedByteCount"), "0") << r;
    }
  }
  EXPECT_EQ(applied_twice, 0) << "of " << kRounds << " rounds";
  for (const std::string& id : ids) EXPECT_EQ(trace_state_of(*ctl, id), "active");
}

TEST(TraceDatabase, AnActionIdInFlightInOneSessionIsRefusedInAnotherBeforeAnyByteIsWritten) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created a = not_reading_session(*ctl, "fa", "best_effort");
  ASSERT_FALSE(a.boot.empty()) << a.reply;
  const Created b = create_traced(*ctl, "fb", "best_effort");
  ASSERT_TRUE(acquire_writer(*ctl, "fb"));
  auto viewer_a = daemon.attach("fa");
  auto viewer_b = daemon.attach("fb");
  ASSERT_TRUE(viewer_a && viewer_b);
  const std::size_t shown_before = viewer_a->received().text().size();

  auto sender = daemon.control();
  ASSERT_TRUE(sender);
  std::string reply_a;
  std::thread in_flight([&] {
    reply_a = sender->request(
        attributed_write_json("fa", a.boot, a.generation, "action://flight", unread_input()), 30000ms);
  });
  // The terminal echoes what A's write has put in so far: the write is under way (and lasts 2 s).
  EXPECT_TRUE(viewer_a->received().wait_for("# zzzz", 10000ms, shown_before));
  const std::string reply_b = ctl->request(
      attributed_write_json("fb", b.boot, b.generation, "action://flight", "echo fb-$((7*6))\r"), 30000ms);
  in_flight.join();

  EXPECT_EQ(json_member(reply_b, "outcome"), "rejected_before_apply") << reply_b;
  EXPECT_EQ(json_member(reply_b, "message"), kActionIdUsed) << reply_b;
  EXPECT_EQ(json_member(reply_b, "appliedByteCount"), "0") << reply_b;
  // A's write ran out of time against its shell; its action is recorded with the input event.
  EXPECT_EQ(json_member(reply_a, "outcome"), "effect_may_have_occurred") << reply_a;
  EXPECT_FALSE(json_member(reply_a, "message")) << reply_a;
  EXPECT_TRUE(json_member(reply_a, "inputEventSequence")) << reply_a;
  EXPECT_EQ(query(traced.db(), "SELECT count(*) FROM terminal_actions WHERE action_id = 'action://flight'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(unaccounted_inputs(traced.db()), "0");
  EXPECT_EQ(trace_state_of(*ctl, "fa"), "active");
  // Nothing of B's request reached its shell.
  const std::string next =
      ctl->request(attributed_write_json("fb", b.boot, b.generation, "action://fb-2", "echo fb-$((8*8))\r"));
  EXPECT_EQ(json_member(next, "outcome"), "applied") << next;
  ASSERT_TRUE(viewer_b->received().wait_for("fb-64", kPatience));
  EXPECT_EQ(viewer_b->received().text().find("fb-42"), std::string::npos);
}

TEST(TraceDatabase, AFailedTraceStillRefusesAnActionIdItsDatabaseHolds) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created a = create_traced(*ctl, "fd", "best_effort");
  ASSERT_TRUE(trace_active(a));
  ASSERT_TRUE(acquire_writer(*ctl, "fd"));
  auto viewer = daemon.attach("fd");
  ASSERT_TRUE(viewer);
  const std::string request =
      attributed_write_json("fd", a.boot, a.generation, "action://kept", "echo fd-$((9*9))\r");
  const std::string first = ctl->request(request);
  ASSERT_EQ(json_member(first, "outcome"), "applied") << first;
  ASSERT_TRUE(viewer->received().wait_for("fd-81", kPatience));

  ASSERT_TRUE(revoke_lease(traced.db()));
  ASSERT_TRUE(eventually([&] { return trace_state_of(*ctl, "fd") == "degraded"; }, 30000ms))
      << ctl->request(R"({"type":"list-sessions"})");
  // Newer writes push the first receipt out of the session's memory.
  for (int i = 0; i < 256; ++i) {
    const std::string r = ctl->request(
        attributed_write_json("fd", a.boot, a.generation, "action://after-" + std::to_string(i), "#\r"));
    ASSERT_EQ(json_member(r, "outcome"), "applied") << i << r;
  }
  const std::string replay = ctl->request(request);
  EXPECT_EQ(json_member(replay, "outcome"), "rejected_before_apply") << replay;
  EXPECT_EQ(json_member(replay, "message"), kActionIdUsed) << replay;
  const std::string marker =
      ctl->request(attributed_write_json("fd", a.boot, a.generation, "action://marker", "echo fd-end\r"));
  ASSERT_EQ(json_member(marker, "outcome"), "applied") << marker;
  ASSERT_TRUE(viewer->received().wait_for("fd-end", kPatience));
  const std::string shown = viewer->received().text();
  const auto once = shown.find("fd-81");
  EXPECT_EQ(shown.find("fd-81", once + 1), std::string::npos) << "the replay was applied again";
}

// The database file is removed, or moved aside, while a traced session runs; a session traced afterwards
// records into the new file.
TEST(TraceDatabase, ASessionTracedAfterItsDatabaseFileWasReplacedRecordsIntoTheNewFile) {
  struct Case {
    const char* name;
    bool move_aside;
  };
  for (const Case& c : {Case{"removed", false}, Case{"moved aside", true}}) {
    SCOPED_TRACE(c.name);
    TracedDaemon traced;
    Daemon& daemon = traced.daemon();
    auto ctl = daemon.control();
    ASSERT_TRUE(ctl);
    const Created old = create_traced(*ctl, "old", "best_effort");
    ASSERT_TRUE(trace_active(old));
    ASSERT_TRUE(eventually([&] {
      return query(traced.db(), "SELECT count(*) FROM terminal_events") != std::vector<std::string>{"0"};
    }));
    std::error_code ec;
    if (c.move_aside) {
      std::filesystem::rename(traced.db(), traced.db().string() + ".aside", ec);
    } else {
      std::filesystem::remove(traced.db(), ec);
    }
    ASSERT_FALSE(ec) << ec.message();

    const Created fresh = create_traced(*ctl, "new", "best_effort");
    ASSERT_TRUE(trace_active(fresh));
    ASSERT_TRUE(acquire_writer(*ctl, "new"));
    const std::string r = ctl->request(
        attributed_write_json("new", fresh.boot, fresh.generation, "action://new-1", "echo new-$((3*4))\r"));
    EXPECT_EQ(json_member(r, "outcome"), "applied") << r;
    EXPECT_TRUE(json_member(r, "inputEventSequence")) << r;
    EXPECT_TRUE(eventually(
        [&] {
          const auto events =
              query(traced.db(), "SELECT count(*) FROM terminal_events WHERE event_kind = 'output_chunk'");
          return !events.empty() && events[0] != "0";
        },
        15000ms));
    EXPECT_EQ(query(traced.db(), "SELECT count(*) FROM terminal_actions WHERE action_id = 'action://new-1'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(trace_state_of(*ctl, "new"), "active");
  }
}

TEST(TraceDatabase, TheWriterIsRenewedPromptlyWhileAttributedWritesWaitOnAShellThatDoesNotRead) {
  constexpr int kWrites = 6;
  constexpr int kRenewals = 4;
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created s = not_reading_session(*ctl, "rw", "best_effort");
  ASSERT_FALSE(s.boot.empty()) << s.reply;
  const std::string lines = unread_input();
  std::vector<std::unique_ptr<SocketClient>> senders;
  for (int i = 0; i < kWrites; ++i) {
    senders.push_back(daemon.control());
    ASSERT_TRUE(senders.back());
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> writes;
  for (int i = 0; i < kWrites; ++i) {
    writes.emplace_back([&, i] {
      (void)senders[i]->request(
          attributed_write_json("rw", s.boot, s.generation, "action://big-" + std::to_string(i), lines),
          60000ms);
      ++answered;
    });
  }
  std::this_thread::sleep_for(300ms);
  // A write waits out its deadline (2 s) on the shell: a renewal held behind one is answered after it.
  std::chrono::milliseconds slowest{0};
  int answered_before_first_renewal = -1;
  for (int i = 0; i < kRenewals && answered.load() < kWrites; ++i) {
    const auto asked = SteadyClock::now();
    const std::string renewed =
        ctl->request(R"({"type":"renew-writer","sessionId":"rw","ownerId":"w","leaseEpoch":1})");
    if (i == 0) answered_before_first_renewal = answered.load();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked);
    EXPECT_EQ(json_member(renewed, "success"), "true") << renewed;
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(450ms);
  }
  for (auto& t : writes) t.join();
  std::cout << "slowest renew-writer answer: " << slowest.count() << " ms\n";
  EXPECT_EQ(answered_before_first_renewal, 0) << "the renewal waited for a write";
}

}  // namespace
}  // namespace vorlane::pty::e2e
