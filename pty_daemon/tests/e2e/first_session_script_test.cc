// The README's first session by hand: scripts/first-session against a daemon, so that the example the
// README gives keeps working.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_harness.h"

namespace vorlane::pty::e2e {
namespace {

constexpr std::chrono::milliseconds kScriptLimit = 60000ms;

// Whether `lines` appear in `text` in this order.
bool in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    at = text.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

TEST(FirstSessionScript, FindsTheDaemonRunsACommandAndShutsItDown) {
  Daemon daemon;
  ASSERT_TRUE(daemon.control());  // the daemon is up
  // As a user would run it: the pipe folder from the environment, the one daemon in it found.
  ProgramRun script(build_paths::kFirstSessionScript, {"--shell", "/bin/sh"},
                    {{"VORLANE_PIPE_DIR", daemon.pipe_dir().string()}}, daemon.work_dir());
  const auto status = script.wait_exit(kScriptLimit);
  ASSERT_TRUE(status) << script.output();
  EXPECT_EQ(status->code, 0u) << script.output();
  // Its last words may still be on their way from its terminal once it has exited.
  EXPECT_TRUE(script.wait_output("== done", kPatience)) << script.output();
  const std::string out = script.output();
  const std::vector<std::string> steps = {
      "== control socket " + daemon.control_socket().string() + "\n",
      "-> {\"type\":\"status\"}\n",
      "<- {\"success\":true,\"protocolVersion\":7,",
      "-> {\"type\":\"create-session\",\"sessionId\":\"first-session\",",
      "<- {\"success\":true,\"sessionId\":\"first-session\",",
      "-> {\"type\":\"acquire-writer\",",
      "<- {\"success\":true,\"protocolVersion\":7,\"ownerId\":\"first-session\",",
      "== session socket " + daemon.session_socket("first-session").string() + "\n",
      "-> \\0VORLANE-WRITER-V1 {\"kind\":\"writer_authority_v1\",",
      "first-session-42\n",
      "-> {\"type\":\"remove-session\",\"sessionId\":\"first-session\"}\n",
      "<- {\"success\":true,\"message\":\"Session process tree terminated and reaped\"}\n",
      "-> {\"type\":\"shutdown\"}\n",
      "<- {\"success\":true,\"message\":\"Shutdown initiated\"}\n",
      "== done\n",
  };
  EXPECT_TRUE(in_order(out, steps)) << out;
  EXPECT_TRUE(daemon.process().wait_exit(kPatience)) << daemon.process().output();
}

// A step that fails ends the script with an error and no shutdown; the daemon goes on serving.
TEST(FirstSessionScript, AFailedStepExitsWithAnErrorAndLeavesTheDaemonRunning) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string pid = std::to_string(daemon.process().pid());
  struct Case {
    std::vector<std::string> args;
    std::uint32_t code;
    std::string said;
  } cases[] = {
      {{"--pid", pid, "--session", "../x"},
       1,
       "<- {\"success\":false,\"error\":\"Invalid PTY session id\"}\n"},
      {{"--pid", "1"}, 2, "first-session: no control socket of process 1 at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProgramRun script(build_paths::kFirstSessionScript, c.args,
                      {{"VORLANE_PIPE_DIR", daemon.pipe_dir().string()}}, daemon.work_dir());
    const auto status = script.wait_exit(kScriptLimit);
    ASSERT_TRUE(status) << script.output();
    EXPECT_EQ(status->code, c.code) << script.output();
    // What it said may still be on its way from its terminal once it has exited.
    const std::string_view said = std::string_view(c.said).substr(0, c.said.find_last_not_of('\n') + 1);
    EXPECT_TRUE(script.wait_output(said, kPatience)) << script.output();
    EXPECT_NE(script.output().find(c.said), std::string::npos) << script.output();
    EXPECT_EQ(script.output().find("shutdown"), std::string::npos) << script.output();
  }
  EXPECT_EQ(ctl->request(R"({"type":"list-sessions"})"), R"({"success":true,"message":"[]"})");
  EXPECT_FALSE(daemon.process().wait_exit(0ms));
}

}  // namespace
}  // namespace vorlane::pty::e2e
