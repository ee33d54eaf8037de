// The end of sessions: removal with its whole process tree, the reaper, shutdown, exact operations.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "daemon_harness.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty::e2e {
namespace {

// Live processes started for session `id` by the daemon whose control socket is `daemon_pipe_dir`'s
// (they carry the session's marker and that daemon's pipe folder in their environment).
std::size_t session_processes(const Daemon& daemon, std::string_view id) {
  auto all = platform::list_processes();
  if (!all) return 0;
  const std::string marker = fmt::format("VORLANE_PTY_SESSION={}", id);
  const std::string owner = fmt::format("VORLANE_PIPE_DIR={}", daemon.pipe_dir().string());
  std::size_t n = 0;
  for (const auto& p : *all) {
    if (p.state == 'Z') continue;
    std::ifstream in(fmt::format("/proc/{}/environ", p.pid), std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool has_marker = false, has_owner = false;
    std::size_t pos = 0;
    while (pos < env.size()) {
      std::size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      const std::string_view entry = std::string_view(env).substr(pos, end - pos);
      has_marker = has_marker || entry == marker;
      has_owner = has_owner || entry == owner;
      pos = end + 1;
    }
    if (has_marker && has_owner) ++n;
  }
  return n;
}

std::string create(SocketClient& ctl, std::string_view id) {
  return ctl.request(fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", id));
}

// Starts a background sleeper in its own session inside session `id`.
void start_escaped_sleeper(Daemon& daemon, SocketClient& ctl, std::string_view id, std::string_view owner) {
  const std::string r = ctl.request(fmt::format(
      R"({{"type":"acquire-writer","sessionId":"{}","ownerId":"{}","expectedEpoch":0}})", id, owner));
  auto writer = daemon.attach(id);
  ASSERT_TRUE(writer);
  writer->send(writer_prelude(owner, std::stoull(json_member(r, "leaseEpoch").value_or("0"))) +
               "setsid sleep 1000 & echo started-$((2*21))\r");
  ASSERT_TRUE(writer->received().wait_for("started-42", kPatience)) << writer->received().text();
  ASSERT_TRUE(eventually([&] { return session_processes(daemon, id) >= 2; }));
}

TEST(SessionEnd, RemoveEndsTheWholeTreeAndTheSocket) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(create(*ctl, "rm"), "success"), "true");
  start_escaped_sleeper(daemon, *ctl, "rm", "a");
  ASSERT_TRUE(std::filesystem::exists(daemon.session_socket("rm")));
  EXPECT_EQ(ctl->request(R"({"type":"remove-session","sessionId":"rm"})"),
            R"({"success":true,"message":"Session process tree terminated and reaped"})");
  EXPECT_TRUE(eventually([&] { return session_processes(daemon, "rm") == 0; }))
      << session_processes(daemon, "rm");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(daemon.session_socket("rm")); }));
  EXPECT_TRUE(
      daemon.process().wait_output("🗑️  Removed and reaped session: rm (socket file cleaned)", 2000ms));
  EXPECT_EQ(ctl->request(R"({"type":"remove-session","sessionId":"rm"})"),
            R"({"success":true,"message":"Session already absent"})");
  // The id is free again.
  EXPECT_EQ(json_member(create(*ctl, "rm"), "success"), "true");
}

TEST(SessionEnd, TheReaperCollectsAShellThatExits) {
  Daemon daemon;
  auto sub = daemon.control();
  auto ctl = daemon.control();
  ASSERT_TRUE(sub && ctl);
  ASSERT_EQ(json_member(sub->request(R"({"type":"subscribe"})"), "success"), "true");
  ASSERT_EQ(json_member(create(*ctl, "ex"), "success"), "true");
  ASSERT_TRUE(sub->read_line());  // created
  const std::string r =
      ctl->request(R"({"type":"acquire-writer","sessionId":"ex","ownerId":"a","expectedEpoch":0})");
  auto writer = daemon.attach("ex");
  ASSERT_TRUE(writer);
  writer->send(writer_prelude("a", 1) + "exit\r");
  auto closed = sub->read_line(8000ms);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->starts_with(R"({"type":"session-event","session_id":"ex","event_type":"closed",)"))
      << *closed;
  EXPECT_TRUE(daemon.process().wait_output("🧹 Reaped session ex (shell exited)", kPatience));
  EXPECT_EQ(ctl->request(R"({"type":"list-sessions"})"), R"({"success":true,"message":"[]"})");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(daemon.session_socket("ex")); }));
}

TEST(SessionEnd, ShutdownLeavesNoSessionProcessAlive) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  for (std::string id : {"d1", "d2"}) {
    ASSERT_EQ(json_member(create(*ctl, id), "success"), "true");
    start_escaped_sleeper(daemon, *ctl, id, "o");
  }
  EXPECT_EQ(ctl->request(R"({"type":"shutdown"})"), R"({"success":true,"message":"Shutdown initiated"})");
  auto status = daemon.process().wait_exit(10000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0u);
  EXPECT_EQ(session_processes(daemon, "d1"), 0u);
  EXPECT_EQ(session_processes(daemon, "d2"), 0u);
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(daemon.pipe_dir())) {
    (void)entry;
    ++left;
  }
  EXPECT_EQ(left, 0u) << "socket files left behind";
}

class ExactTest : public testing::Test {
 protected:
  void SetUp() override {
    ctl_ = daemon_.control();
    ASSERT_TRUE(ctl_);
    const std::string r = create(*ctl_, "x");
    boot_ = json_member(r, "actualBootId").value_or("");
    gen_ = std::stoull(json_member(r, "actualGeneration").value_or("0"));
    ASSERT_FALSE(boot_.empty());
  }
  std::string exact(std::string_view action, std::string_view fingerprint, std::uint64_t gen,
                    std::string_view op) {
    return ctl_->request(fmt::format(
        R"({{"type":"exact-operation","actionId":"{}",{}"sessionId":"x","expectedBootId":"{}","expectedGeneration":{},"operation":{}}})",
        action, fingerprint.empty() ? "" : fmt::format(R"("actionFingerprint":"{}",)", fingerprint), boot_,
        gen, op));
  }

  Daemon daemon_;
  std::unique_ptr<SocketClient> ctl_;
  std::string boot_;
  std::uint64_t gen_ = 0;
};

TEST_F(ExactTest, ResizeAndWriterStateHitOnlyTheNamedIncarnation) {
  std::string r = exact("a1", "", gen_ + 1, R"({"op":"resize","cols":100,"rows":30})");
  EXPECT_EQ(
      r,
      fmt::format(
          R"({{"success":false,"sessionId":"x","error":"stale-target: exact incarnation mismatch","exactResponse":{{"staleTarget":true,"actualBootId":"{}","actualGeneration":{}}}}})",
          boot_, gen_));
  r = exact("a1", "", gen_, R"({"op":"resize","cols":0,"rows":30})");
  EXPECT_TRUE(r.starts_with(R"({"success":false,"error":"invalid exact operation: )")) << r;
  EXPECT_EQ(exact("a1", "", gen_, R"({"op":"resize","cols":100,"rows":30})"), R"({"success":true})");
  const std::string list = ctl_->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"rows\":30,\"cols\":100)"), std::string::npos) << list;
  EXPECT_EQ(exact("a2", "", gen_, R"({"op":"writer-state"})"),
            R"({"success":true,"protocolVersion":7,"leaseEpoch":0,"leaseUntilMs":0})");
}

TEST_F(ExactTest, WriterTransferWithReceipts) {
  EXPECT_EQ(exact("t0", "f", gen_, R"({"op":"writer-transfer","newOwnerId":"b","expectedEpoch":1})"),
            R"({"success":false,"sessionId":"x","error":"no writer authority to transfer"})");
  ctl_->request(R"({"type":"acquire-writer","sessionId":"x","ownerId":"a","expectedEpoch":0})");
  const std::string first =
      exact("t1", "f", gen_, R"({"op":"writer-transfer","newOwnerId":"b","expectedEpoch":1})");
  EXPECT_EQ(json_member(first, "ownerId"), "b");
  EXPECT_EQ(json_member(first, "leaseEpoch"), "2");
  EXPECT_EQ(json_member(first, "disposition"), "applied");
  const std::string again =
      exact("t1", "f", gen_, R"({"op":"writer-transfer","newOwnerId":"b","expectedEpoch":1})");
  EXPECT_EQ(json_member(again, "message"), "duplicate action replayed");
  EXPECT_EQ(json_member(again, "disposition"), "duplicate-replayed");
  EXPECT_EQ(json_member(again, "completedAtMs"), json_member(first, "completedAtMs"));
  EXPECT_EQ(exact("t1", "other", gen_, R"({"op":"writer-transfer","newOwnerId":"b","expectedEpoch":1})"),
            R"({"success":false,"error":"action-conflict: action id reused with a different fingerprint"})");
  // The same action id for a different operation is refused, never answered with the transfer's success.
  EXPECT_EQ(exact("t1", "f", gen_, R"({"op":"close"})"),
            R"({"success":false,"error":"action-conflict: action id reused for a different operation"})");
  EXPECT_EQ(json_member(ctl_->request(R"({"type":"writer-state","sessionId":"x"})"), "leaseEpoch"), "2");
}

TEST_F(ExactTest, CloseOnceThenReplayAndStaleAfterANewIncarnation) {
  const std::string closed = exact("c1", "fp", gen_, R"({"op":"close"})");
  EXPECT_EQ(json_member(closed, "message"), "Session process tree terminated and reaped");
  EXPECT_EQ(json_member(closed, "disposition"), "applied");
  EXPECT_TRUE(daemon_.process().wait_output(
      "Removed and reaped session: x (exact close, socket file cleaned)", 2000ms));
  const std::string replay = exact("c1", "fp", gen_, R"({"op":"close"})");
  EXPECT_EQ(json_member(replay, "disposition"), "duplicate-replayed");
  EXPECT_EQ(json_member(replay, "success"), "true");
  // A new session under the same id is a new incarnation: an old target is stale.
  const std::string again = create(*ctl_, "x");
  ASSERT_EQ(json_member(again, "actualGeneration"), std::to_string(gen_ + 1));
  const std::string stale = exact("c2", "fp", gen_, R"({"op":"close"})");
  EXPECT_EQ(json_member(stale, "error"), "stale-target: exact incarnation mismatch");
  EXPECT_NE(ctl_->request(R"({"type":"list-sessions"})").find(R"(\"id\":\"x\")"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::pty::e2e
