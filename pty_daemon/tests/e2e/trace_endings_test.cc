// How a session's trace ends, against the real daemon: the exit frame is the last frame of a session
// removed during attributed writes; a supervisor's SIGTERM seals every trace however it was inherited.
#include <signal.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "trace_harness.h"
#include "vorlane/platform/local_socket.h"

namespace vorlane::pty::e2e {
namespace {

constexpr int kInputFrame = 4;
constexpr int kExitFrame = 6;

// The session is removed while an attributed write waits on a shell that does not read: the write's
// input frame comes before the exit frame, and nothing after it.
TEST(TraceEndings, TheExitFrameComesAfterTheInputFramesOfWritesInFlight) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto observer = daemon.control();
  ASSERT_TRUE(observer);
  const std::string reply = create_observed_session(*observer, "ex", "best_effort");
  ASSERT_TRUE(observer_ready(reply));
  const Created created = created_from(reply);
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(acquire_writer(*ctl, "ex"));
  const std::string started = ctl->request(
      attributed_write_json("ex", created.boot, created.generation, "action://ex-0", "sleep 60\r"), 15000ms);
  ASSERT_EQ(json_member(started, "outcome"), "applied") << started;
  auto writing = daemon.control();
  ASSERT_TRUE(writing);
  ASSERT_TRUE(writing->send(
      attributed_write_json("ex", created.boot, created.generation, "action://ex-1", unread_input()) + "\n"));
  ASSERT_TRUE(eventually(
      [&] {
        return query(traced.db(), "SELECT count(*) FROM terminal_events WHERE event_kind = 'input_action'") ==
               std::vector<std::string>{"2"};
      },
      10000ms));
  EXPECT_EQ(json_member(ctl->request(R"({"type":"remove-session","sessionId":"ex"})"), "success"), "true");
  const std::string written = writing->read_line(15000ms).value_or("<no reply>");
  EXPECT_EQ(json_member(written, "outcome"), "effect_may_have_occurred") << written;
  ASSERT_TRUE(observer->wait_closed(kPatience));

  const std::vector<Frame> frames = observer_frames(*observer);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, kExitFrame);
  // Each write whose action was committed showed its input frame (a commit that failed shows none).
  int inputs = 0;
  for (const Frame& f : frames) inputs += f.kind == kInputFrame ? 1 : 0;
  EXPECT_EQ(inputs, json_member(written, "message") ? 1 : 2) << written;
}

// An observer that stops reading for 2 s across the daemon's shutdown, with more output than its
// connection holds on the way: its stream ends after a whole frame.
TEST(TraceEndings, AnObserverPausedAcrossShutdownGetsWholeFramesOnly) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TracedDaemon traced;
    Daemon& daemon = traced.daemon();
    auto ctl = daemon.control();
    ASSERT_TRUE(ctl);
    auto observer = platform::connect_local(daemon.control_socket());
    ASSERT_TRUE(observer);
    ASSERT_TRUE(observer->write_all(
        traced_session_json("pz", "best_effort", R"(,"initialTraceObserver":{"frameVersion":1})") + "\n"));
    std::string stream;
    std::atomic<bool> paused{false};
    std::thread reader([&] {
      std::vector<std::byte> buf(65536);
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < give_up) {
        if (paused.load()) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        auto n = observer->read(buf);
        if (!n || *n == 0) break;
        stream.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    });
    ASSERT_TRUE(eventually([&] { return trace_state_of(*ctl, "pz") == "active"; }, 10000ms));
    auto writer = writer_for(daemon, *ctl, "pz");
    ASSERT_TRUE(writer);
    writer->send("echo ready-$((2*2))\r");
    ASSERT_TRUE(writer->received().wait_for("ready-4", kPatience));
    std::this_thread::sleep_for(200ms);
    paused.store(true);
    const auto pause_began = std::chrono::steady_clock::now();
    writer->send("head -c 400000 /dev/zero | tr '\\0' x; echo; echo done-$((6*7))\r");
    ASSERT_TRUE(writer->received().wait_for("done-42", 30000ms)) << daemon.process().output();
    (void)ctl->request(R"({"type":"shutdown"})", 2000ms);
    std::this_thread::sleep_until(pause_began + 2s);
    paused.store(false);
    ASSERT_TRUE(daemon.process().wait_exit(30000ms));
    reader.join();
    const auto reply_end = stream.find('\n');
    ASSERT_NE(reply_end, std::string::npos) << stream.size();
    const std::string_view frames = std::string_view(stream).substr(reply_end + 1);
    ASSERT_GT(frames.size(), 0u);
    EXPECT_EQ(whole_frame_bytes(frames), frames.size()) << "the stream ends inside a frame";
  }
}

// The writer lease moves on while the old owner's attributed write waits on a shell that does not read:
// the write stops at the change, its sender is told so, and the new owner writes next.
TEST(TraceEndings, AWriteOfTheOldOwnerStopsAtATransfer) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created s = create_traced(*ctl, "tw", "best_effort");
  ASSERT_TRUE(trace_active(s));
  ASSERT_TRUE(acquire_writer(*ctl, "tw"));
  auto viewer = daemon.attach("tw");
  ASSERT_TRUE(viewer);
  const std::string started = ctl->request(
      attributed_write_json("tw", s.boot, s.generation, "action://tw-sleep", "sleep 60\r"), 15000ms);
  ASSERT_EQ(json_member(started, "outcome"), "applied") << started;
  const std::size_t shown_before = viewer->received().text().size();
  auto sender = daemon.control();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->send(
      attributed_write_json("tw", s.boot, s.generation, "action://tw-old", unread_input()) + "\n"));
  ASSERT_TRUE(viewer->received().wait_for("# zzzz", 10000ms, shown_before));
  const std::string moved = ctl->request(
      R"({"type":"transfer-writer","sessionId":"tw","ownerId":"w","leaseEpoch":1,"nextOwnerId":"x"})");
  EXPECT_EQ(json_member(moved, "leaseEpoch"), "2") << moved;
  const std::string reply = sender->read_line(15000ms).value_or("<no reply>");
  EXPECT_EQ(json_member(reply, "outcome"), "effect_may_have_occurred") << reply;
  EXPECT_EQ(json_member(reply, "message"),
            "writer authority changed during the write; the rest was not written")
      << reply;
  EXPECT_NE(json_member(reply, "appliedByteCount"), std::to_string(unread_input().size())) << reply;
}

// Started with SIGTERM and SIGHUP ignored (a supervisor's environment): SIGTERM still ends the daemon
// in order, its trace sealed; SIGHUP stays ignored.
TEST(TraceEndings, ASigtermInheritedIgnoredStillSealsEveryTrace) {
  TempDir data;
  Daemon daemon({{"XDG_DATA_HOME", data.path().string()}},
                {"-c", fmt::format("trap '' TERM HUP; exec '{}'", build_paths::kPtyDaemonBin)}, "/bin/sh");
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl) << daemon.process().output();
  EXPECT_TRUE(daemon.process().wait_output(
      "🛑 SIGTERM and SIGINT end the daemon as a shutdown request does; SIGHUP was ignored when it started "
      "and stays ignored",
      2000ms))
      << daemon.process().output();
  ASSERT_TRUE(trace_active(create_traced(*ctl, "st", "required")));
  const int pid = static_cast<int>(daemon.process().pid());
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_FALSE(daemon.process().wait_exit(1500ms)) << daemon.process().output();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(daemon.process().wait_exit(kPatience)) << daemon.process().output();
  const auto db = data.path() / "Vorlane" / "protocols" / "oxel" / "database" / "terminal-trace.db";
  EXPECT_EQ(query(db, "SELECT state FROM trace_state"), std::vector<std::string>{"sealed"})
      << daemon.process().output();
}

}  // namespace
}  // namespace vorlane::pty::e2e
