// Sessions: creation, the session socket's replay and live output, listing, notifications and terminal
// query answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "daemon_harness.h"

namespace vorlane::pty::e2e {
namespace {

std::string create(SocketClient& ctl, std::string_view id, std::string_view extra = R"("shell":"/bin/sh")") {
  return ctl.request(fmt::format(R"({{"type":"create-session","sessionId":"{}",{}}})", id, extra));
}

// Takes the lease for `owner` and opens a session connection that announces it.
std::unique_ptr<SocketClient> attach_writer(Daemon& daemon, SocketClient& ctl, std::string_view id,
                                            std::string_view owner) {
  const std::string reply = ctl.request(fmt::format(
      R"({{"type":"acquire-writer","sessionId":"{}","ownerId":"{}","expectedEpoch":0}})", id, owner));
  const auto epoch = json_member(reply, "leaseEpoch");
  if (!epoch) return nullptr;
  auto client = daemon.attach(id);
  if (client) client->send(writer_prelude(owner, std::stoull(*epoch)));
  return client;
}

TEST(SessionCreate, ReplyNamesSocketAndIncarnation) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string reply = create(*ctl, "s1");
  EXPECT_TRUE(reply.starts_with(
      R"({"success":true,"sessionId":"s1","socketPath":"default-s1.sock","exactResponse":{"actualBootId":")"))
      << reply;
  EXPECT_EQ(json_member(reply, "actualGeneration"), "1");
  const std::string second = create(*ctl, "s2");
  EXPECT_EQ(json_member(second, "actualGeneration"), "2");
  EXPECT_EQ(json_member(second, "actualBootId"), json_member(reply, "actualBootId"));
  EXPECT_EQ(create(*ctl, "s1"), R"({"success":false,"error":"PTY session already exists: s1"})");
}

TEST(SessionCreate, BadIdsAreRefused) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  for (std::string id : {std::string(129, 'a'), std::string("../evil"), std::string(".x"), std::string("a/b"),
                         std::string(" \\t ")}) {
    EXPECT_EQ(create(*ctl, id), R"({"success":false,"error":"Invalid PTY session id"})") << id;
  }
  EXPECT_EQ(ctl->request(R"({"type":"list-sessions"})"), R"({"success":true,"message":"[]"})");
}

TEST(SessionCreate, MadeIdsUseTheProjectHash) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string reply =
      ctl->request(R"({"type":"create-session","projectHash":"abcdef0123456789","shell":"/bin/sh"})");
  const auto id = json_member(reply, "sessionId");
  ASSERT_TRUE(id) << reply;
  EXPECT_EQ(id->substr(8, 14), "-abcdef012345-");
}

TEST(SessionCreate, AMissingShellFallsBackAndStillRuns) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "fb", R"("shell":"/no/such/shell")"), "success"), "true");
  auto client = attach_writer(daemon, *ctl, "fb", "w");
  ASSERT_TRUE(client);
  client->send("echo fb-$((40+2))\r");
  EXPECT_TRUE(client->received().wait_for("fb-42", kPatience)) << client->received().text();
}

TEST(SessionCreate, TraceCaptureIsAnsweredAsUnavailable) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  EXPECT_EQ(
      ctl->request(R"({"type":"create-session","sessionId":"t","initialTraceObserver":{"frameVersion":1}})"),
      R"({"success":false,"error":"initial trace observer requires explicit trace capture"})");
}

TEST(SessionCreate, TraceCaptureFollowsItsFailurePolicy) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string capture =
      R"({"schemaVersion":1,"captureRequestRef":"capture-request://r","activationRef":"capture-activation://a",)"
      R"("machineRef":"machine://m","retention":"private_metadata24_hours","failurePolicy":"POLICY",)"
      R"("payloadMode":"metadata_only","recordedBy":{"principal":{"kind":"human","principal_ref":"human://a"},)"
      R"("evidence_ref":"evidence://e1","authentication":"local_capability","confidence":"high"},)"
      R"("heartbeatIntervalMs":5000})";
  auto request = [&](std::string id, std::string policy) {
    std::string c = capture;
    c.replace(c.find("POLICY"), 6, policy);
    return ctl->request(R"({"type":"create-session","sessionId":")" + id +
                        R"(","shell":"/bin/sh","traceCapture":)" + c + "}");
  };
  // A principal of high (not exact) confidence cannot record an authoritative trace.
  const std::string refusal =
      "terminal trace Configuration failure (effect=NoTraceEffect): authoritative runtime "
      "requires an exact authenticated producer principal";
  // Best effort: the session runs without a trace and says so.
  const std::string degraded = request("b", "best_effort");
  EXPECT_EQ(json_member(degraded, "success"), "true") << degraded;
  EXPECT_NE(
      degraded.find(R"("traceResponse":{"kind":"activation","state":"degraded","failureCode":")" + refusal),
      std::string::npos)
      << degraded;
  // Required: no session.
  EXPECT_EQ(request("r", "required"),
            R"({"success":false,"error":"required terminal trace could not start: )" + refusal + R"("})");
  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"id\":\"b\")"), std::string::npos) << list;
  EXPECT_EQ(list.find(R"(\"id\":\"r\")"), std::string::npos) << list;
}

TEST(SessionOutput, ReplayThenLiveOutputToEveryClient) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "s"), "success"), "true");
  auto writer = attach_writer(daemon, *ctl, "s", "w");
  ASSERT_TRUE(writer);
  writer->send("echo first-$((1+1))\r");
  ASSERT_TRUE(writer->received().wait_for("first-2", kPatience)) << writer->received().text();

  // A late client gets the earlier output as replay, then live output.
  auto viewer = daemon.attach("s");
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->received().wait_for("first-2", kPatience)) << viewer->received().text();
  writer->send("echo second-$((2+2))\r");
  ASSERT_TRUE(viewer->received().wait_for("second-4", kPatience));
  ASSERT_TRUE(writer->received().wait_for("second-4", kPatience));
  // Both end up with the same bytes from the point the viewer attached: nothing twice, nothing lost.
  EXPECT_TRUE(eventually([&] {
    const std::string w = writer->received().text();
    const std::string v = viewer->received().text();
    return w.size() >= v.size() && w.ends_with(v.substr(v.find("echo second")));
  }));
  const std::string viewer_text = viewer->received().text();
  EXPECT_EQ(viewer_text.find("first-2"), viewer_text.rfind("first-2")) << "replayed output arrived twice";

  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"clientCount\":2)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"({\"id\":\"s\",\"daemonBootId\":)"), std::string::npos) << list;
}

// Streaming output while a viewer keeps attaching and leaving, so that the output thread switches between
// reading the terminal itself (one client) and reading it ahead (two): the client attached throughout
// gets every byte, in order, once.
TEST(SessionOutput, StreamingOutputReachesAClientWholeWhileAViewerComesAndGoes) {
  constexpr int kLines = 1'500'000;  // about 11 MB
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "st"), "success"), "true");
  auto writer = attach_writer(daemon, *ctl, "st", "w");
  ASSERT_TRUE(writer);
  writer->send("echo rea''dy\r");
  ASSERT_TRUE(writer->received().wait_for("ready", kPatience));

  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::thread viewers([&] {
    while (!done.load()) {
      auto viewer = daemon.attach("st");
      std::this_thread::sleep_for(passes.fetch_add(1) % 2 == 0 ? 5ms : 15ms);
      viewer.reset();
      std::this_thread::sleep_for(10ms);
    }
  });
  writer->send(fmt::format("stty -onlcr; seq 1 {}; echo EN''D; stty onlcr\r", kLines));
  const bool ended = writer->received().wait_for("END", 60000ms).has_value();
  done = true;
  viewers.join();
  ASSERT_TRUE(ended);
  EXPECT_GE(passes.load(), 2) << "no viewer came and went while the output streamed";

  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\n";
  expected += "END";
  const std::string text = writer->received().text();
  // The numbers start where their first lines stand (bare line feeds: only the output has them; a busy
  // shell may print its prompt between the echoed command and the output).
  const std::size_t start = text.find("1\n2\n3\n4\n");
  ASSERT_NE(start, std::string::npos);
  const std::string got = text.substr(start, expected.size());
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "first difference at byte "
                               << (std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                   got.begin());
}

TEST(SessionOutput, AViewerCannotTypeAndIsDetached) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "v"), "success"), "true");
  auto viewer = daemon.attach("v");
  ASSERT_TRUE(viewer);
  viewer->send("echo nope\r");
  EXPECT_TRUE(viewer->wait_closed(kPatience));
  EXPECT_TRUE(daemon.process().wait_output(
      "Rejected unfenced PTY input: viewer connection attempted PTY input", 2000ms));
  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"inputRejections\":1)"), std::string::npos) << list;
}

TEST(SessionNotifications, SubscribersGetCreatedAndClosed) {
  Daemon daemon;
  auto sub = daemon.control();
  auto ctl = daemon.control();
  ASSERT_TRUE(sub && ctl);
  EXPECT_EQ(sub->request(R"({"type":"subscribe"})"),
            R"({"success":true,"message":"Subscribed to session events"})");
  ASSERT_EQ(json_member(create(*ctl, "n"), "success"), "true");
  auto created = sub->read_line();
  ASSERT_TRUE(created);
  EXPECT_TRUE(
      created->starts_with(R"({"type":"session-event","session_id":"n","event_type":"created","timestamp":)"))
      << *created;
  EXPECT_EQ(ctl->request(R"({"type":"remove-session","sessionId":"n"})"),
            R"({"success":true,"message":"Session process tree terminated and reaped"})");
  auto closed = sub->read_line();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(
      closed->starts_with(R"({"type":"session-event","session_id":"n","event_type":"closed","timestamp":)"));
  // The subscribed connection still takes requests.
  EXPECT_EQ(json_member(sub->request(R"({"type":"status"})"), "protocolVersion"), "7");
}

TEST(TerminalQueries, AutoAnswerRepliesReachTheShell) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "q", R"("shell":"/bin/sh","autoAnswer":true)"), "success"), "true");
  auto client = attach_writer(daemon, *ctl, "q", "w");
  ASSERT_TRUE(client);
  // Ask for the primary device attributes and show the 9-byte answer the shell receives, in hex.
  client->send("stty raw -echo; printf '\\033[c'; head -c 9 | od -An -tx1; stty sane\r");
  EXPECT_TRUE(client->received().wait_for("1b 5b 3f 36 32 3b 32 32 63", kPatience))
      << client->received().text();
}

}  // namespace
}  // namespace vorlane::pty::e2e

namespace vorlane::pty::e2e {
namespace {

TEST(SessionOutput, AClientThatStopsReadingIsDetachedNotTheShell) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "slow"), "success"), "true");
  auto writer = attach_writer(daemon, *ctl, "slow", "w");
  ASSERT_TRUE(writer);
  // A prompt of its own, whoever runs the test (the typed line's echo does not hold it).
  writer->send("PS1=slow-$((6*7))'> '\r");
  ASSERT_TRUE(writer->received().wait_for("slow-42> ", kPatience)) << writer->received().text();
  // A viewer that never reads.
  auto stuck = platform::connect_local(daemon.session_socket("slow"));
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(eventually([&] {
    return ctl->request(R"({"type":"list-sessions"})").find(R"(\"clientCount\":2)") != std::string::npos;
  }));
  // 20 MB, just past the 16 MiB queue bound, in paced 1 MB bursts: the reading client keeps up even on a
  // loaded machine, while the one that never reads falls behind.
  writer->send(
      "i=0; while [ $i -lt 20 ]; do head -c 1000000 /dev/zero | tr '\\0' a; sleep 0.05; i=$((i+1)); done;"
      " echo; echo done-$((7*6))\r");
  EXPECT_TRUE(daemon.process().wait_output("Detached client 2 from session slow", 30000ms));
  // The reading client got everything, so the shell was never held up.
  EXPECT_TRUE(writer->received().wait_for("done-42", 30000ms));
  EXPECT_TRUE(eventually([&] {
    return ctl->request(R"({"type":"list-sessions"})").find(R"(\"clientCount\":1)") != std::string::npos;
  }));
  // Attaching again works and starts with the replay.
  auto again = daemon.attach("slow");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->received().wait_for("done-42", kPatience));
}

TEST(SessionCreate, RacingCreationsOfOneIdLetExactlyOneWin) {
  Daemon daemon;
  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(daemon.control());
    ASSERT_TRUE(clients.back());
  }
  std::vector<std::string> replies(clients.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = create(*clients[i], "race"); });
  }
  for (auto& t : threads) t.join();
  int wins = 0;
  for (const std::string& r : replies) {
    if (json_member(r, "success") == "true") {
      ++wins;
    } else {
      const auto error = json_member(r, "error").value_or("");
      EXPECT_TRUE(error == "PTY session already exists: race" ||
                  error == "PTY session creation already in progress: race")
          << r;
    }
  }
  EXPECT_EQ(wins, 1);
  const std::string list = clients[0]->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"sessionGeneration\")"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::pty::e2e

namespace vorlane::pty::e2e {
namespace {

// The shell floods its output with terminal queries while nobody reads its input: the answers fill the
// terminal's input side, and the output must still flow (the output thread never waits on the input).
TEST(TerminalQueries, AnswersNeverStallTheOutput) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "flood", R"("shell":"/bin/sh","autoAnswer":true)"), "success"), "true");
  auto client = attach_writer(daemon, *ctl, "flood", "w");
  ASSERT_TRUE(client);
  client->send(
      "stty raw -echo; yes \"$(printf '\\033[6n')\" | head -n 30000; stty sane; echo flood-$((6*7))\r");
  EXPECT_TRUE(client->received().wait_for("flood-42", kPatience));
  EXPECT_NE(ctl->request(R"({"type":"status"})").find("protocolVersion"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::pty::e2e
