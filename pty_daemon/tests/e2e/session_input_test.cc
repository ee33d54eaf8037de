// Writer lease requests over the control socket, and input through the session socket.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "daemon_harness.h"

namespace vorlane::pty::e2e {
namespace {

class LeaseTest : public testing::Test {
 protected:
  void SetUp() override {
    ctl_ = daemon_.control();
    ASSERT_TRUE(ctl_);
    ASSERT_EQ(json_member(ctl_->request(R"({"type":"create-session","sessionId":"w","shell":"/bin/sh"})"),
                          "success"),
              "true");
  }
  std::string req(std::string_view json) { return ctl_->request(json); }
  // Acquires the lease for "a" (epoch 1) and attaches a client; its prelude is the caller's to send.
  std::unique_ptr<SocketClient> attach_as_a() {
    const std::string r = req(R"({"type":"acquire-writer","sessionId":"w","ownerId":"a","expectedEpoch":0})");
    EXPECT_EQ(json_member(r, "leaseEpoch"), "1") << r;
    return daemon_.attach("w");
  }

  Daemon daemon_;
  std::unique_ptr<SocketClient> ctl_;
};

TEST_F(LeaseTest, AcquireRenewTransferReleaseAndAdopt) {
  EXPECT_EQ(req(R"({"type":"writer-state","sessionId":"w"})"),
            R"({"success":true,"protocolVersion":7,"leaseEpoch":0,"leaseUntilMs":0})");
  std::string r = req(R"({"type":"acquire-writer","sessionId":"w","ownerId":"a","expectedEpoch":0})");
  EXPECT_TRUE(
      r.starts_with(R"({"success":true,"protocolVersion":7,"ownerId":"a","leaseEpoch":1,"leaseUntilMs":)"))
      << r;

  r = req(R"({"type":"acquire-writer","sessionId":"w","ownerId":"b","expectedEpoch":1})");
  EXPECT_TRUE(r.starts_with(
      R"({"success":false,"error":"writer lease owned by another controller","protocolVersion":7,"ownerId":"a","leaseEpoch":1,)"))
      << r;
  r = req(R"({"type":"acquire-writer","sessionId":"w","ownerId":"a","expectedEpoch":0})");
  EXPECT_EQ(json_member(r, "error"), "writer epoch conflict");

  r = req(R"({"type":"renew-writer","sessionId":"w","ownerId":"a","leaseEpoch":1,"leaseMs":1})");
  EXPECT_EQ(json_member(r, "success"), "true");
  r = req(R"({"type":"renew-writer","sessionId":"w","ownerId":"b","leaseEpoch":1})");
  EXPECT_EQ(json_member(r, "error"), "writer authority no longer current");

  r = req(R"({"type":"transfer-writer","sessionId":"w","ownerId":"a","leaseEpoch":1,"nextOwnerId":"a"})");
  EXPECT_EQ(json_member(r, "error"), "invalid next writer owner id");
  r = req(R"({"type":"transfer-writer","sessionId":"w","ownerId":"a","leaseEpoch":1,"nextOwnerId":"b"})");
  EXPECT_EQ(json_member(r, "ownerId"), "b");
  EXPECT_EQ(json_member(r, "leaseEpoch"), "2");

  r = req(R"({"type":"release-writer","sessionId":"w","ownerId":"a","leaseEpoch":2})");
  EXPECT_EQ(json_member(r, "error"), "writer authority no longer current");
  r = req(R"({"type":"release-writer","sessionId":"w","ownerId":"b","leaseEpoch":2})");
  EXPECT_EQ(r, R"({"success":true,"protocolVersion":7,"leaseEpoch":3,"leaseUntilMs":0})");

  r = req(
      R"({"type":"adopt-writer-authority","sessionId":"w","ownerId":"up","expectedLocalEpoch":3,"authorityEpoch":0})");
  EXPECT_EQ(json_member(r, "error"), "writer authority epoch conflict");
  r = req(
      R"({"type":"adopt-writer-authority","sessionId":"w","ownerId":"up","expectedLocalEpoch":3,"authorityEpoch":5})");
  EXPECT_EQ(json_member(r, "leaseEpoch"), "4");
  EXPECT_EQ(json_member(r, "ownerId"), "up");
  r = req(
      R"({"type":"adopt-writer-authority","sessionId":"w","ownerId":"up","expectedLocalEpoch":4,"authorityEpoch":4})");
  EXPECT_EQ(json_member(r, "error"), "upstream writer epoch is stale");

  EXPECT_EQ(req(R"({"type":"writer-state","sessionId":"nope"})"),
            R"({"success":false,"error":"Session not found: nope"})");
}

TEST_F(LeaseTest, OnlyTheCurrentWriterReachesTheShell) {
  std::string r = req(R"({"type":"acquire-writer","sessionId":"w","ownerId":"a","expectedEpoch":0})");
  ASSERT_EQ(json_member(r, "leaseEpoch"), "1");
  auto writer = daemon_.attach("w");
  ASSERT_TRUE(writer);
  writer->send(writer_prelude("a", 1) + "echo in-$((3*3))\r");
  ASSERT_TRUE(writer->received().wait_for("in-9", kPatience)) << writer->received().text();

  // The lease moves: the old connection's chunks are dropped and counted, but it stays attached.
  r = req(R"({"type":"transfer-writer","sessionId":"w","ownerId":"a","leaseEpoch":1,"nextOwnerId":"b"})");
  ASSERT_EQ(json_member(r, "leaseEpoch"), "2");
  writer->send("echo stale-$((5*5))\r");
  EXPECT_TRUE(daemon_.process().wait_output("Rejected stale PTY writer epoch 1", kPatience));
  auto b = daemon_.attach("w");
  ASSERT_TRUE(b);
  b->send(writer_prelude("b", 2) + "echo new-$((6*6))\r");
  ASSERT_TRUE(writer->received().wait_for("new-36", kPatience));
  EXPECT_EQ(writer->received().text().find("stale-25"), std::string::npos);
  const std::string list = req(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"inputRejectionsStale\":1)"), std::string::npos) << list;
}

// A writer that sends its prelude and a paste in one write: the prelude line alone is bounded, and the
// bytes after its line feed are input.
TEST_F(LeaseTest, APreludeAndAPasteInOneWriteAreAccepted) {
  auto writer = attach_as_a();
  ASSERT_TRUE(writer);
  std::string paste;
  while (paste.size() < 4096) paste += "# " + std::string(61, 'p') + "\r";
  paste += "echo pasted-$((6*7))\r";
  ASSERT_TRUE(writer->send(writer_prelude("a", 1) + paste));
  EXPECT_TRUE(writer->received().wait_for("pasted-42", kPatience))
      << writer->received().text() << daemon_.process().output();
  EXPECT_EQ(daemon_.process().output().find("Rejected unfenced PTY input"), std::string::npos)
      << daemon_.process().output();
}

// Preludes inside one write: none of their bytes reaches the shell, and the input after each goes out
// under its claims.
TEST_F(LeaseTest, APreludeInsideAWriteIsTakenAsOneWhereverItStarts) {
  {
    SCOPED_TRACE("two preludes and input in one write");
    auto writer = attach_as_a();
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->send(writer_prelude("a", 1) + writer_prelude("a", 1) + "echo two-$((2*4))\r"));
    EXPECT_TRUE(writer->received().wait_for("two-8", kPatience)) << writer->received().text();
    EXPECT_EQ(writer->received().text().find("VORLANE-WRITER"), std::string::npos)
        << writer->received().text();
  }
  {
    SCOPED_TRACE("input, the new owner's prelude and its input in one write");
    auto writer = daemon_.attach("w");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->send(writer_prelude("a", 1) + "echo first-$((1+2))\r"));
    ASSERT_TRUE(writer->received().wait_for("first-3", kPatience));
    const std::string r =
        req(R"({"type":"transfer-writer","sessionId":"w","ownerId":"a","leaseEpoch":1,"nextOwnerId":"b"})");
    ASSERT_EQ(json_member(r, "leaseEpoch"), "2") << r;
    ASSERT_TRUE(writer->send("echo stale-$((5*5))\r" + writer_prelude("b", 2) + "echo fresh-$((7*7))\r"));
    EXPECT_TRUE(writer->received().wait_for("fresh-49", kPatience)) << writer->received().text();
    EXPECT_EQ(writer->received().text().find("stale-25"), std::string::npos) << writer->received().text();
    EXPECT_EQ(writer->received().text().find("VORLANE-WRITER"), std::string::npos)
        << writer->received().text();
  }
}

TEST_F(LeaseTest, TheGateBlocksDestructiveLinesAndASecondEnter) {
  auto writer = attach_as_a();
  ASSERT_TRUE(writer);
  // Keys arrive one read at a time, as a person types them. A busy machine may still hand the daemon
  // several keys in one read, and a blocked read is dropped whole; so each Enter and Ctrl-C is sent only
  // once the shell has echoed everything typed before it.
  auto type = [&](std::string_view keys) {
    for (char c : keys) {
      writer->send(std::string(1, c));
      std::this_thread::sleep_for(5ms);
    }
  };
  auto typed_and_echoed = [&](std::string_view keys) {
    const std::size_t from = writer->received().text().size();
    type(keys);
    return eventually([&] { return writer->received().text().find(keys, from) != std::string::npos; });
  };
  auto blocks = [&] {
    const std::string out = daemon_.process().output();
    std::size_t n = 0;
    for (std::size_t at = out.find("mkfs_device"); at != std::string::npos;
         at = out.find("mkfs_device", at + 1))
      ++n;
    return n;
  };
  writer->send(writer_prelude("a", 1));
  // Typing starts at the prompt, so that the echo is not cut by it.
  ASSERT_TRUE(eventually([&] {
    const std::string text = writer->received().text();
    return text.find("# ") != std::string::npos || text.find("$ ") != std::string::npos;
  })) << writer->received().text();
  ASSERT_TRUE(typed_and_echoed("echo mkfs $((6*7))")) << writer->received().text();
  type("\r");
  EXPECT_TRUE(daemon_.process().wait_output("Blocked high-risk input at daemon gate: mkfs_device", kPatience))
      << daemon_.process().output();
  // Enter again: the shell still holds the line, and the gate still refuses it.
  type("\r");
  EXPECT_TRUE(eventually([&] { return blocks() >= 2; })) << daemon_.process().output();
  // Ctrl-C drops the line; other input runs.
  type("\x03");
  // Typing goes on at the shell's next prompt.
  ASSERT_TRUE(eventually([&] {
    const std::string text = writer->received().text();
    const std::size_t at = text.find("^C");
    return at != std::string::npos &&
           (text.find("# ", at) != std::string::npos || text.find("$ ", at) != std::string::npos);
  })) << writer->received().text();
  ASSERT_TRUE(typed_and_echoed("echo fine $((6*7))")) << writer->received().text();
  type("\r");
  ASSERT_TRUE(writer->received().wait_for("fine 42", kPatience))
      << writer->received().text() << daemon_.process().output();
  EXPECT_EQ(writer->received().text().find("mkfs 42"), std::string::npos) << writer->received().text();
}

TEST(InputGateSwitch, OffLetsEverythingThrough) {
  Daemon daemon(std::map<std::string, std::string>{{"VORLANE_DAEMON_INPUT_GATE", " Off "}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"g","shell":"/bin/sh"})"), "success"),
      "true");
  ASSERT_EQ(json_member(
                ctl->request(R"({"type":"acquire-writer","sessionId":"g","ownerId":"a","expectedEpoch":0})"),
                "leaseEpoch"),
            "1");
  auto writer = daemon.attach("g");
  ASSERT_TRUE(writer);
  writer->send(writer_prelude("a", 1) + "echo mkfs $((6*7))\r");
  EXPECT_TRUE(writer->received().wait_for("mkfs 42", kPatience)) << writer->received().text();
}

}  // namespace
}  // namespace vorlane::pty::e2e

namespace vorlane::pty::e2e {
namespace {

TEST(SessionResize, RaisesZeroToOneAndReportsUnknownSessions) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(
      json_member(
          ctl->request(R"({"type":"create-session","sessionId":"r","shell":"/bin/sh","rows":0,"cols":0})"),
          "success"),
      "true");
  EXPECT_NE(ctl->request(R"({"type":"list-sessions"})").find(R"(\"rows\":1,\"cols\":1)"), std::string::npos);
  EXPECT_EQ(ctl->request(R"({"type":"resize-session","sessionId":"r","cols":132,"rows":43})"),
            R"({"success":true})");
  EXPECT_NE(ctl->request(R"({"type":"list-sessions"})").find(R"(\"rows\":43,\"cols\":132)"),
            std::string::npos);
  // The shell sees the new size.
  const std::string r =
      ctl->request(R"({"type":"acquire-writer","sessionId":"r","ownerId":"a","expectedEpoch":0})");
  auto writer = daemon.attach("r");
  ASSERT_TRUE(writer);
  writer->send(writer_prelude("a", 1) + "echo size-$(stty size | tr ' ' x)\r");
  EXPECT_TRUE(writer->received().wait_for("size-43x132", kPatience)) << writer->received().text();
  EXPECT_EQ(ctl->request(R"({"type":"resize-session","sessionId":"zz","cols":1,"rows":1})"),
            R"({"success":false,"error":"Session not found: zz"})");
  EXPECT_TRUE(daemon.process().wait_output("❌ Session not found: zz", kPatience));
}

TEST(KeyboardLayoutSwitch, IsReportedUnavailableOnce) {
  Daemon daemon(std::map<std::string, std::string>{{"VORLANE_IME_SWITCH", "ON"}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"k","shell":"/bin/sh"})"), "success"),
      "true");
  ctl->request(R"({"type":"acquire-writer","sessionId":"k","ownerId":"a","expectedEpoch":0})");
  auto writer = daemon.attach("k");
  ASSERT_TRUE(writer);
  writer->send(writer_prelude("a", 1) + "echo one-$((1))\r");
  ASSERT_TRUE(writer->received().wait_for("one-1", kPatience));
  writer->send("echo two-$((2))\r");
  ASSERT_TRUE(writer->received().wait_for("two-2", kPatience));
  // Log lines reach standard error in the order they were handed in, from a thread of their own: once a
  // line logged after the second Enter is out, so is anything the second Enter logged.
  ctl->request(R"({"type":"resize-session","sessionId":"zz","cols":1,"rows":1})");
  ASSERT_TRUE(daemon.process().wait_output("❌ Session not found: zz", kPatience));
  const std::string out = daemon.process().output();
  const std::size_t first = out.find("Keyboard layout switch skipped");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Keyboard layout switch skipped", first + 1), std::string::npos);
}

TEST(TraceRequests, ObservingASessionWithoutTraceIsRefused) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->request(R"({"type":"observe-trace","sessionId":"s"})"),
            R"({"success":false,"error":"PTY session not found"})");
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"s","shell":"/bin/sh"})"), "success"),
      "true");
  EXPECT_EQ(ctl->request(R"({"type":"observe-trace","sessionId":"s"})"),
            R"({"success":false,"error":"terminal trace capture is disabled"})");
}

}  // namespace
}  // namespace vorlane::pty::e2e
