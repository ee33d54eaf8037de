// A traced session under faults, against the real daemon: a trace that fails (its lease taken away from
// outside), reused action ids, and what observers and writers are told.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "trace_harness.h"
#include "vorlane/platform/local_socket.h"

namespace vorlane::pty::e2e {
namespace {

TEST(TraceFaults, TheCreateReplyWithAnInitialObserverCarriesTheShadowStatus) {
  TracedDaemon traced;
  auto observer = traced.daemon().control();
  ASSERT_TRUE(observer);
  const std::string reply =
      create_observed_session(*observer, "sh", "best_effort", R"(,"ptyLogShadow":"legacy_write")");
  EXPECT_TRUE(observer_ready(reply));
  EXPECT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"active"})"), std::string::npos)
      << reply;
}

TEST(TraceFaults, AFailedRequiredTraceRefusesAttributedInputAndStopsTheSession) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created created = create_traced(*ctl, "rq", "required");
  ASSERT_TRUE(trace_active(created));
  ASSERT_TRUE(acquire_writer(*ctl, "rq"));
  auto viewer = daemon.attach("rq");
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(revoke_lease(traced.db()));
  ASSERT_TRUE(eventually([&] { return trace_state_of(*ctl, "rq") == "fatal"; }, 30000ms))
      << ctl->request(R"({"type":"list-sessions"})");

  const std::string reply = ctl->request(
      attributed_write_json("rq", created.boot, created.generation, "action://rq-1", "echo rq-$((5*5))\r"));
  EXPECT_EQ(json_member(reply, "outcome"), "rejected_before_apply") << reply;
  EXPECT_EQ(json_member(reply, "appliedByteCount"), "0") << reply;
  // The recorded failure: whichever store call found the lease gone first.
  const std::string message = json_member(reply, "message").value_or("");
  EXPECT_TRUE(message == "trace is abandoned and cannot accept another writer" ||
              message == "atomic trace append failed: the trace writer lease expired")
      << reply;
  // The session stops: a client that connects now is not taken (it would get the prompt's replay at
  // once), and the input never reached the shell.
  auto late = daemon.attach("rq");
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->received().wait_for("$", 3000ms)) << late->received().text();
  EXPECT_EQ(viewer->received().text().find("rq-25"), std::string::npos);
}

// The disk of the trace database fills up under a required trace: the trace ends, and both the input it
// then refuses and the log say why.
TEST(TraceFaults, AFullDiskIsNamedWhereTheFailedTraceIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system for the database";
  TempDir data;
  if (::mount("vorlane-test", data.path().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a file system at " << data.path() << ": " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data.path()};
  Daemon daemon({{"XDG_DATA_HOME", data.path().string()}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created created = create_traced(*ctl, "df", "required");
  ASSERT_TRUE(trace_active(created)) << created.reply;
  auto writer = writer_for(daemon, *ctl, "df");
  ASSERT_TRUE(writer);
  writer->send("echo before-$((2*3))\r");
  ASSERT_TRUE(writer->received().wait_for("before-6", kPatience)) << writer->received().text();
  {
    std::ofstream filler(data.path() / "filler", std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Output the trace can no longer store.
  writer->send("i=0; while [ $i -lt 200 ]; do echo fill-$i; i=$((i+1)); done\r");
  ASSERT_TRUE(eventually([&] { return trace_state_of(*ctl, "df") == "fatal"; }, 30000ms))
      << ctl->request(R"({"type":"list-sessions"})");
  const std::string reply = ctl->request(
      attributed_write_json("df", created.boot, created.generation, "action://df-1", "echo df\r"));
  EXPECT_EQ(json_member(reply, "outcome"), "rejected_before_apply") << reply;
  EXPECT_NE(reply.find("database or disk is full"), std::string::npos) << reply;
  // Logged by the worker that met the full disk, which may come after the state it published.
  EXPECT_TRUE(daemon.process().wait_output("ERROR trace database: append failed:", kPatience))
      << daemon.process().output();
}

// A writer attached before the required trace failed: its input, which the trace can no longer record,
// is refused as a new client's is.
TEST(TraceFaults, AFailedRequiredTraceRefusesInputFromWritersAlreadyAttached) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_NE(create_traced(*ctl, "rw", "required").reply.find(R"("state":"active")"), std::string::npos);
  auto writer = writer_for(daemon, *ctl, "rw");
  ASSERT_TRUE(writer);
  writer->send("echo before-$((2*3))\r");
  ASSERT_TRUE(writer->received().wait_for("before-6", kPatience)) << writer->received().text();
  ASSERT_TRUE(revoke_lease(traced.db()));
  ASSERT_TRUE(eventually([&] { return trace_state_of(*ctl, "rw") == "fatal"; }, 30000ms))
      << ctl->request(R"({"type":"list-sessions"})");
  writer->send("echo after-$((5*5))\r");
  EXPECT_TRUE(daemon.process().wait_output("Rejected PTY input: required terminal trace failed", kPatience))
      << daemon.process().output();
  EXPECT_FALSE(writer->received().wait_for("after-25", 2000ms)) << writer->received().text();
}

TEST(TraceFaults, AnActionIdUsedElsewhereInTheDatabaseIsRefusedBeforeAnyByteIsWritten) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created a = create_traced(*ctl, "ua", "best_effort");
  const Created b = create_traced(*ctl, "ub", "best_effort");
  ASSERT_FALSE(a.boot.empty()) << a.reply;
  ASSERT_TRUE(acquire_writer(*ctl, "ua"));
  ASSERT_TRUE(acquire_writer(*ctl, "ub"));
  auto viewer_a = daemon.attach("ua");
  auto viewer_b = daemon.attach("ub");
  ASSERT_TRUE(viewer_a && viewer_b);
  const std::string first = ctl->request(
      attributed_write_json("ua", a.boot, a.generation, "action://shared-1", "echo ua-$((2*3))\r"));
  ASSERT_EQ(json_member(first, "outcome"), "applied") << first;
  ASSERT_TRUE(viewer_a->received().wait_for("ua-6", kPatience));

  // The same id in another session.
  const std::string elsewhere = ctl->request(
      attributed_write_json("ub", b.boot, b.generation, "action://shared-1", "echo ub-$((3*3))\r"));
  EXPECT_EQ(json_member(elsewhere, "outcome"), "rejected_before_apply") << elsewhere;
  EXPECT_EQ(json_member(elsewhere, "message"), "attributed action id was already used by a different request")
      << elsewhere;
  EXPECT_EQ(json_member(elsewhere, "appliedByteCount"), "0") << elsewhere;

  // A replay of the first request after 256 newer receipts pushed its receipt out.
  for (int i = 0; i < 256; ++i) {
    const std::string r = ctl->request(
        attributed_write_json("ua", a.boot, a.generation, "action://fill-" + std::to_string(i), "#\r"));
    ASSERT_EQ(json_member(r, "outcome"), "applied") << i << r;
  }
  const std::string replay = ctl->request(
      attributed_write_json("ua", a.boot, a.generation, "action://shared-1", "echo ua-$((2*3))\r"));
  EXPECT_EQ(json_member(replay, "outcome"), "rejected_before_apply") << replay;
  EXPECT_EQ(json_member(replay, "message"), "attributed action id was already used by a different request")
      << replay;

  // Both traces live on; the input was written once.
  EXPECT_EQ(trace_state_of(*ctl, "ua"), "active");
  EXPECT_EQ(trace_state_of(*ctl, "ub"), "active");
  const std::string next =
      ctl->request(attributed_write_json("ub", b.boot, b.generation, "action://ub-2", "echo ub-$((4*4))\r"));
  EXPECT_EQ(json_member(next, "outcome"), "applied") << next;
  ASSERT_TRUE(viewer_b->received().wait_for("ub-16", kPatience));
  EXPECT_EQ(viewer_b->received().text().find("ub-9"), std::string::npos);
  const std::string shown = viewer_a->received().text();
  const auto once = shown.find("ua-6");
  EXPECT_EQ(shown.find("ua-6", once + 1), std::string::npos) << shown;
  EXPECT_EQ(query(traced.db(), "SELECT count(*) FROM terminal_actions WHERE action_id = 'action://shared-1'"),
            std::vector<std::string>{"1"});
}

TEST(TraceFaults, ObserversGetTheFailureFrameWhenTheTraceFailsWithoutFurtherOutput) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto observer = daemon.control();
  ASSERT_TRUE(observer);
  ASSERT_TRUE(observer_ready(create_observed_session(*observer, "of", "best_effort")));
  // The shell is idle (no output follows) when the trace fails.
  ASSERT_TRUE(eventually([&] { return observer_frames(*observer).size() >= 2; }, 10000ms));
  ASSERT_TRUE(revoke_lease(traced.db()));
  auto failed = [&] {
    for (const Frame& f : observer_frames(*observer))
      if (f.kind == 7 && f.status == "trace-runtime-failed") return true;
    return false;
  };
  EXPECT_TRUE(eventually(failed, 30000ms));
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  EXPECT_EQ(trace_state_of(*ctl, "of"), "degraded");
}

TEST(TraceFaults, ATraceOutlivesAnOutsideLockOfItsDatabaseAndIsSealedWhole) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto observer = daemon.control();
  ASSERT_TRUE(observer);
  ASSERT_TRUE(observer_ready(create_observed_session(*observer, "lk", "required")));
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  auto writer = writer_for(daemon, *ctl, "lk");
  ASSERT_TRUE(writer);
  // A line every 50 ms, for longer than the lock lasts: fewer events than the producer's lanes hold.
  writer->send("i=0; while [ $i -lt 160 ]; do echo tick-$i; i=$((i+1)); sleep 0.05; done; echo tick-done\r");
  ASSERT_TRUE(writer->received().wait_for("tick-10", kPatience));
  {
    // Longer than the store's busy timeout (5 s): appends and lease renewals fail meanwhile.
    OutsideLock lock(traced.db(), 6500ms);
    ASSERT_TRUE(eventually([&] { return lock.held() || lock.done(); }, 10000ms));
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(eventually([&] { return lock.done(); }, 30000ms));
  }
  ASSERT_TRUE(writer->received().wait_for("tick-done", 60000ms));
  writer->send("exit\r");
  ASSERT_TRUE(eventually(
      [&] {
        return query(traced.db(), "SELECT state FROM trace_state") == std::vector<std::string>{"sealed"};
      },
      30000ms))
      << daemon.process().output();
  const auto seals = query(traced.db(), "SELECT seal_json FROM trace_manifests");
  ASSERT_EQ(seals.size(), 1u);
  EXPECT_NE(seals[0].find(R"("completeness":"complete")"), std::string::npos) << seals[0];
  // Every output event the observer was shown is in the trace.
  ASSERT_TRUE(eventually([&] {
    const auto frames = observer_frames(*observer);
    return !frames.empty() && frames.back().kind == 6;
  }));
  std::size_t shown = 0;
  for (const Frame& f : observer_frames(*observer)) shown += f.kind == 1 ? 1 : 0;
  EXPECT_EQ(query(traced.db(), "SELECT count(*) FROM terminal_events WHERE event_kind = 'output_chunk'"),
            std::vector<std::string>{std::to_string(shown)});
  EXPECT_TRUE(chain_verifies(traced.db()));
}

// Another process holds the database longer than the trace's lease (30 s) lasts: the lease cannot be
// renewed, and the trace fails as soon as the lease's time has passed, not when the lock ends.
TEST(TraceFaults, ALeaseThatLapsesUnderAnOutsideLockFailsTheTraceInTime) {
  constexpr auto kLease = 30000ms;
  constexpr auto kHold = kLease + 8000ms;
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_NE(create_traced(*ctl, "lx", "best_effort").reply.find(R"("state":"active")"), std::string::npos);
  const auto locked_at = std::chrono::steady_clock::now();
  OutsideLock lock(traced.db(), kHold);
  ASSERT_TRUE(eventually([&] { return lock.held() || lock.done(); }, 10000ms));
  ASSERT_TRUE(lock.held());
  ASSERT_TRUE(eventually([&] { return trace_state_of(*ctl, "lx") != "active"; }, kHold + 10000ms));
  const auto failed_after = std::chrono::steady_clock::now() - locked_at;
  EXPECT_FALSE(lock.done()) << "the trace failed only when the lock ended";
  EXPECT_GE(failed_after, kLease - 2000ms);
  EXPECT_EQ(trace_state_of(*ctl, "lx"), "degraded");
  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find("lease expired"), std::string::npos) << list;
}

// A removal while an attributed write is still being written to a shell that does not read: the trace
// is sealed only once the write's action is committed, so its input event has its action.
TEST(TraceFaults, ARemovalDuringAnAttributedWriteSealsTheTraceWithTheWritesAction) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created created = create_traced(*ctl, "rm", "best_effort");
  ASSERT_TRUE(trace_active(created));
  ASSERT_TRUE(acquire_writer(*ctl, "rm"));
  const std::string started = ctl->request(
      attributed_write_json("rm", created.boot, created.generation, "action://rm-0", "sleep 60\r"), 15000ms);
  ASSERT_EQ(json_member(started, "outcome"), "applied") << started;
  auto writing = daemon.control();
  ASSERT_TRUE(writing);
  ASSERT_TRUE(writing->send(
      attributed_write_json("rm", created.boot, created.generation, "action://rm-1", unread_input()) + "\n"));
  // The write is in flight (it waits for the terminal) when the session is removed.
  ASSERT_TRUE(eventually(
      [&] {
        return query(traced.db(), "SELECT count(*) FROM terminal_events WHERE event_kind = 'input_action'") ==
               std::vector<std::string>{"2"};
      },
      10000ms));
  EXPECT_EQ(json_member(ctl->request(R"({"type":"remove-session","sessionId":"rm"})"), "success"), "true");
  const std::string reply = writing->read_line(15000ms).value_or("<no reply>");
  EXPECT_EQ(json_member(reply, "outcome"), "effect_may_have_occurred") << reply;
  ASSERT_TRUE(eventually(
      [&] {
        return query(traced.db(), "SELECT state FROM trace_state") == std::vector<std::string>{"sealed"};
      },
      15000ms))
      << daemon.process().output();
  EXPECT_EQ(query(traced.db(), "SELECT action_id FROM terminal_actions ORDER BY action_id"),
            (std::vector<std::string>{"action://rm-0", "action://rm-1"}))
      << reply;
}

// How the daemon is told to end.
enum class Ending { kRequest, kTerm, kInterrupt, kHangUp };

class TraceShutdown : public ::testing::TestWithParam<std::pair<const char*, Ending>> {};

TEST_P(TraceShutdown, EndsEveryTraceSealedWithItsAdmittedEvents) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  for (const char* id : {"s1", "s2"}) {
    const Created created = create_traced(*ctl, id, "required");
    ASSERT_TRUE(trace_active(created));
  }
  auto writer = writer_for(daemon, *ctl, "s1");
  ASSERT_TRUE(writer);
  writer->send("while :; do echo busy-line; done\r");
  ASSERT_TRUE(writer->received().wait_for("busy-line", kPatience));
  ASSERT_TRUE(eventually([&] {
    const auto end = query(traced.db(), "SELECT max(committed_end_key) FROM trace_state");
    return !end.empty() && end[0] != "00000000000000000000";
  }));
  const int pid = static_cast<int>(daemon.process().pid());
  switch (GetParam().second) {
    case Ending::kRequest:
      (void)ctl->request(R"({"type":"shutdown"})");
      break;
    case Ending::kTerm:
      ::kill(pid, SIGTERM);
      break;
    case Ending::kInterrupt:
      ::kill(pid, SIGINT);
      break;
    case Ending::kHangUp:
      ::kill(pid, SIGHUP);
      break;
  }
  ASSERT_TRUE(daemon.process().wait_exit(30000ms));
  EXPECT_EQ(query(traced.db(), "SELECT state FROM trace_state"),
            (std::vector<std::string>{"sealed", "sealed"}))
      << daemon.process().output();
  // The seal names the shutdown as what ended the session.
  for (const std::string& seal : query(traced.db(), "SELECT seal_json FROM trace_manifests")) {
    EXPECT_NE(seal.find(R"("disposition":"forced")"), std::string::npos) << seal;
    EXPECT_TRUE(
        seal.find(R"("termination_action_ref":"action://pty-daemon/shutdown/s1")") != std::string::npos ||
        seal.find(R"("termination_action_ref":"action://pty-daemon/shutdown/s2")") != std::string::npos)
        << seal;
  }
  EXPECT_TRUE(chain_verifies(traced.db()));
}

INSTANTIATE_TEST_SUITE_P(EveryWay, TraceShutdown,
                         ::testing::Values(std::pair{"Request", Ending::kRequest},
                                           std::pair{"Term", Ending::kTerm},
                                           std::pair{"Interrupt", Ending::kInterrupt},
                                           std::pair{"HangUp", Ending::kHangUp}),
                         [](const auto& info) { return std::string(info.param.first); });

// True once the daemon shut its end of the connection down (whatever it sent is still unread).
bool peer_closed(const platform::LocalConnection& connection) {
  pollfd p{connection.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

TEST(TraceFaults, AnObserverThatStopsReadingIsLetGoOnceItsSessionEnds) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_NE(create_traced(*ctl, "so", "best_effort").reply.find(R"("state":"active")"), std::string::npos);
  auto stalled = platform::connect_local(daemon.control_socket());
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->write_all(std::string_view(R"({"type":"observe-trace","sessionId":"so"})"
                                                  "\n")));
  // The observer reads nothing while a few megabytes of output go by: it is cut off.
  auto writer = writer_for(daemon, *ctl, "so");
  ASSERT_TRUE(writer);
  writer->send("yes " + std::string(100, 'o') + " | head -n 30000; echo flood-$((6*7))\r");
  ASSERT_TRUE(writer->received().wait_for("flood-42", 60000ms)) << daemon.process().output();
  EXPECT_EQ(json_member(ctl->request(R"({"type":"remove-session","sessionId":"so"})"), "success"), "true");
  // Its connection is closed without the observer having read a byte.
  EXPECT_TRUE(eventually([&] { return peer_closed(*stalled); }, 30000ms));
}

// An observer that reads slowly and has fallen behind (its connection full) when the daemon shuts down:
// its stream ends after a whole frame, and its connection is closed.
TEST(TraceFaults, ShutdownEndsALaggingObserversStreamAfterAWholeFrame) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  auto lagging = platform::connect_local(daemon.control_socket());
  ASSERT_TRUE(lagging);
  ASSERT_TRUE(lagging->write_all(
      traced_session_json("lg", "best_effort", R"(,"initialTraceObserver":{"frameVersion":1})") + "\n"));
  // About 200 KB a second, until the daemon closes the connection.
  std::string stream;
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    std::vector<std::byte> buf(2048);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto n = lagging->read(buf);
      if (!n || *n == 0) break;
      stream.append(reinterpret_cast<const char*>(buf.data()), *n);
      std::this_thread::sleep_for(10ms);
    }
    closed.store(true);
  });
  ASSERT_TRUE(eventually([&] { return trace_state_of(*ctl, "lg") == "active"; }, 10000ms));
  // More output than the connection holds, in fewer frames than the observer's queue: the daemon is in
  // the middle of sending it when it is told to end.
  auto writer = writer_for(daemon, *ctl, "lg");
  ASSERT_TRUE(writer);
  writer->send("head -c 400000 /dev/zero | tr '\\0' x; echo; echo done-$((6*7))\r");
  ASSERT_TRUE(writer->received().wait_for("done-42", 30000ms)) << daemon.process().output();
  (void)ctl->request(R"({"type":"shutdown"})");
  ASSERT_TRUE(daemon.process().wait_exit(30000ms));
  reader.join();
  ASSERT_TRUE(closed.load());
  const auto reply_end = stream.find('\n');
  ASSERT_NE(reply_end, std::string::npos) << stream.size();
  const std::string_view frames = std::string_view(stream).substr(reply_end + 1);
  ASSERT_GT(frames.size(), 0u);
  EXPECT_EQ(whole_frame_bytes(frames), frames.size()) << "the stream ends inside a frame";
}

// An observer's stream read as a slow client reads it: at most kSlice bytes every kSlicePause.
constexpr std::size_t kSlice = 8 * 1024;
constexpr auto kSlicePause = 500ms;

struct SlowRead {
  std::string stream;
  bool closed = false;  // the daemon closed the connection
};

// Reads a slice per `pause` until the connection is closed, `enough` holds for what was read, or `limit`
// passes.
SlowRead read_slowly(platform::LocalConnection& connection,
                     const std::function<bool(std::string_view)>& enough, std::chrono::seconds limit,
                     std::chrono::milliseconds pause = kSlicePause) {
  SlowRead read;
  std::vector<std::byte> buf(kSlice);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up && !enough(read.stream)) {
    auto n = connection.read(buf);
    if (!n || *n == 0) {
      read.closed = true;
      break;
    }
    read.stream.append(reinterpret_cast<const char*>(buf.data()), *n);
    std::this_thread::sleep_for(pause);
  }
  return read;
}

// The frames after the reply line, as "kind:status" for the ones that are not output.
std::string non_output_frames(std::string_view stream) {
  std::string listed;
  const auto reply_end = stream.find('\n');
  if (reply_end == std::string_view::npos) return listed;
  for (const Frame& f : parse_frames(stream.substr(reply_end + 1)))
    if (f.kind != 1) listed += std::to_string(f.kind) + ":" + f.status + " ";
  return listed;
}

// An observer that reads slowly but steadily keeps its stream however long a frame waits for room: the
// wait starts over whenever it took bytes.
TEST(TraceFaults, AnObserverThatReadsSlowlyKeepsItsStream) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_NE(create_traced(*ctl, "sl", "best_effort").reply.find(R"("state":"active")"), std::string::npos);
  auto slow = platform::connect_local(daemon.control_socket());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->write_all(std::string_view(R"({"type":"observe-trace","sessionId":"sl"})"
                                               "\n")));
  auto reading = std::async(std::launch::async, [&] {
    return read_slowly(
        *slow, [](std::string_view s) { return s.find("done-42") != std::string_view::npos; }, 180s);
  });
  auto writer = writer_for(daemon, *ctl, "sl");
  ASSERT_TRUE(writer);
  writer->send("head -c 600000 /dev/zero | tr '\\0' x; echo; echo done-$((6*7))\r");
  ASSERT_TRUE(writer->received().wait_for("done-42", 30000ms)) << daemon.process().output();
  const SlowRead read = reading.get();
  EXPECT_FALSE(read.closed) << read.stream.size()
                            << " bytes read; frames: " << non_output_frames(read.stream);
  EXPECT_NE(read.stream.find("done-42"), std::string::npos);
  EXPECT_GT(read.stream.size(), 600000u);
  const std::string others = non_output_frames(read.stream);
  EXPECT_EQ(others.find("2:"), std::string::npos) << others;
  EXPECT_EQ(others.find("7:"), std::string::npos) << others;
}

// An observer that stops reading is told why its stream ended, in a whole frame after the last one it
// was sent, before its connection is closed.
TEST(TraceFaults, AnObserverThatStopsReadingIsToldWhyItsStreamEnded) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_NE(create_traced(*ctl, "st", "best_effort").reply.find(R"("state":"active")"), std::string::npos);
  auto stalled = platform::connect_local(daemon.control_socket());
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->write_all(std::string_view(R"({"type":"observe-trace","sessionId":"st"})"
                                                  "\n")));
  // More output than the connection holds; the observer reads none of it until the daemon gives up.
  auto writer = writer_for(daemon, *ctl, "st");
  ASSERT_TRUE(writer);
  writer->send("head -c 400000 /dev/zero | tr '\\0' x; echo; echo done-$((6*7))\r");
  ASSERT_TRUE(writer->received().wait_for("done-42", 30000ms)) << daemon.process().output();
  ASSERT_TRUE(eventually([&] { return peer_closed(*stalled); }, 30000ms));
  const SlowRead read = read_slowly(*stalled, [](std::string_view) { return false; }, 60s, 0ms);
  ASSERT_TRUE(read.closed);
  const auto reply_end = read.stream.find('\n');
  ASSERT_NE(reply_end, std::string::npos);
  const std::string_view frames = std::string_view(read.stream).substr(reply_end + 1);
  EXPECT_EQ(whole_frame_bytes(frames), frames.size()) << "the stream ends inside a frame";
  const std::vector<Frame> parsed = parse_frames(frames);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.back().kind, 7) << non_output_frames(read.stream);
  EXPECT_TRUE(parsed.back().status == "observer-transport-detached" ||
              parsed.back().status == "observer-overflow-detached")
      << parsed.back().status;
}

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Sessions whose shells write as fast as they can; the scale comes from the environment (the soak run
// uses 10 sessions and 100 writes).
TEST(TraceFaults, AttributedWritesToBusyTracedSessionsAreAnsweredInTime) {
  const std::size_t sessions = env_count("VORLANE_TRACE_BUSY_SESSIONS", 2);
  const std::size_t writes = env_count("VORLANE_TRACE_BUSY_WRITES", 12);
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  std::vector<Created> created;
  for (std::size_t i = 0; i < sessions; ++i) {
    const std::string id = "b" + std::to_string(i);
    created.push_back(create_traced(*ctl, id, "required"));
    ASSERT_NE(created.back().reply.find(R"("state":"active")"), std::string::npos) << created.back().reply;
    ASSERT_TRUE(acquire_writer(*ctl, id));
    const std::string r =
        ctl->request(attributed_write_json(id, created[i].boot, created[i].generation, "action://start-" + id,
                                           "yes busy-output-line-of-some-length\r"));
    ASSERT_EQ(json_member(r, "outcome"), "applied") << r;
  }
  std::size_t late = 0;
  std::string last_late;
  for (std::size_t w = 0; w < writes; ++w) {
    const std::size_t i = w % sessions;
    const std::string id = "b" + std::to_string(i);
    (void)ctl->request(R"({"type":"renew-writer","sessionId":")" + id + R"(","ownerId":"w","leaseEpoch":1})");
    const std::string r = ctl->request(attributed_write_json(id, created[i].boot, created[i].generation,
                                                             "action://w-" + std::to_string(w), "#\r"));
    if (json_member(r, "outcome") != "applied") {
      ++late;
      last_late = r;
      std::cout << "not applied: " << json_member(r, "message").value_or("") << "\n";
    }
  }
  EXPECT_EQ(late, 0u) << last_late;
  for (std::size_t i = 0; i < sessions; ++i)
    EXPECT_EQ(trace_state_of(*ctl, "b" + std::to_string(i)), "active");
}

std::size_t thread_count(std::uint32_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST(TraceFaults, AttributedWritesToAShellThatDoesNotReadLeaveNoThreadBehind) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created created = create_untraced(*ctl, "nt");
  const std::string& boot = created.boot;
  const std::string& generation = created.generation;
  ASSERT_TRUE(acquire_writer(*ctl, "nt"));
  const std::string started =
      ctl->request(attributed_write_json("nt", boot, generation, "action://nt-0", "sleep 60\r"), 15000ms);
  ASSERT_EQ(json_member(started, "outcome"), "applied") << started;
  const std::string lines = unread_input();
  const std::size_t before = thread_count(daemon.process().pid());
  for (int i = 1; i <= 3; ++i) {
    const std::string reply = ctl->request(
        attributed_write_json("nt", boot, generation, "action://nt-" + std::to_string(i), lines), 15000ms);
    EXPECT_EQ(json_member(reply, "outcome"), "effect_may_have_occurred") << reply;
    EXPECT_LT(std::stoull(json_member(reply, "appliedByteCount").value_or("0")), lines.size()) << reply;
  }
  // At most the session's one input writer is left waiting on the terminal.
  EXPECT_LE(thread_count(daemon.process().pid()), before + 1);
}

// The bytes an attributed write reports as applied are the bytes that reached the terminal, also when
// the write runs out of time against a program that does not read: that program reads everything only
// afterwards (raw and without echo, so no byte is changed or held back) and finds the marker written
// next exactly behind that many bytes.
TEST(TraceFaults, AnAttributedWriteThatRunsOutOfTimeReportsExactlyTheBytesTheTerminalTook) {
  Daemon daemon;
  TempDir scratch;
  const std::string ready = (scratch.path() / "ready").string();
  const std::string go = (scratch.path() / "go").string();
  const std::string got = (scratch.path() / "got").string();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const Created created = create_untraced(*ctl, "ex");
  const std::string& boot = created.boot;
  const std::string& generation = created.generation;
  ASSERT_TRUE(acquire_writer(*ctl, "ex"));
  const std::string program = "stty raw -echo && touch '" + ready + "' && while [ ! -e '" + go +
                              "' ]; do sleep 0.1; done; cat > '" + got + "'\r";
  const std::string started =
      ctl->request(attributed_write_json("ex", boot, generation, "action://ex-0", program), 15000ms);
  ASSERT_EQ(json_member(started, "outcome"), "applied") << started;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }, 30000ms));

  const std::string lines = unread_input();
  const std::string reply =
      ctl->request(attributed_write_json("ex", boot, generation, "action://ex-1", lines), 15000ms);
  ASSERT_EQ(json_member(reply, "outcome"), "effect_may_have_occurred") << reply;
  const std::uint64_t applied = std::stoull(json_member(reply, "appliedByteCount").value_or("0"));
  ASSERT_GT(applied, 0u) << reply;
  ASSERT_LT(applied, lines.size()) << reply;

  // The reader starts; the marker is one byte, so it is written whole or not at all.
  { std::ofstream(go).put('\n'); }
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(got); }, 30000ms));
  int attempt = 0;
  ASSERT_TRUE(eventually(
      [&] {
        (void)ctl->request(R"({"type":"renew-writer","sessionId":"ex","ownerId":"w","leaseEpoch":1})");
        const std::string r = ctl->request(attributed_write_json(
            "ex", boot, generation, "action://ex-end-" + std::to_string(++attempt), "~"));
        return json_member(r, "outcome") == "applied";
      },
      30000ms));
  ASSERT_TRUE(eventually([&] { return file_bytes(got).find('~') != std::string::npos; }, 30000ms));
  const std::string read_back = file_bytes(got);
  EXPECT_EQ(read_back.find('~'), applied);
  EXPECT_TRUE(lines.starts_with(read_back.substr(0, read_back.find('~'))));  // and unchanged
}

}  // namespace
}  // namespace vorlane::pty::e2e
