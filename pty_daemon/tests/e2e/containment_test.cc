// Nothing started in a session outlives it: processes that leave the shell's session, drop their
// environment or ignore hang-ups are ended with the session, however it ends, the daemon's own death by
// any signal included. Every process is checked by its pid.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "daemon_harness.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty::e2e {
namespace {

// Generous for a loaded machine; the daemon itself ends a session's tree within 2 s.
constexpr auto kEndLimit = 3000ms;

bool gone(int pid) {
  const auto info = platform::read_process(pid);
  return !info || info->state == 'Z';
}

// Every "<tag>:<pid>:" the session printed, in order.
std::vector<int> printed_pids(const std::string& text, std::string_view tag) {
  std::vector<int> out;
  const std::regex re(fmt::format("{}:([0-9]+):", tag));
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1].str()));
  return out;
}

// Types `line` into session `id` as writer "w".
std::unique_ptr<SocketClient> type_into(Daemon& daemon, SocketClient& ctl, std::string_view id,
                                        std::string_view line) {
  auto io = daemon.attach(id);
  if (io) type_as_writer(ctl, *io, id, line);
  return io;
}

// The shell and four processes that try to get away from it: a subshell's setsid child with an empty
// environment, setsid -f, a backgrounded setsid and a nohup'd one.
constexpr std::string_view kEscapes =
    "echo sh:$$:; ( setsid env -i /bin/sh -c 'echo e:$$:; exec sleep 1000' & ); "
    "setsid -f env -i /bin/sh -c 'echo e:$$:; exec sleep 1000'; "
    "setsid env -i /bin/sh -c 'echo e:$$:; exec sleep 1000' & "
    "nohup /bin/sh -c 'echo e:$$: >/dev/tty; exec sleep 1000' >/dev/null 2>&1 & echo started";

enum class End { kRemove, kExactClose, kShellExit, kShutdown, kDaemonTerm, kDaemonHangUp, kDaemonKill };

struct EndCase {
  std::string name;
  End end;
};

class SessionContainment : public testing::TestWithParam<EndCase> {};

TEST_P(SessionContainment, NoProcessOutlivesTheSession) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string created = ctl->request(R"({"type":"create-session","sessionId":"c","shell":"/bin/sh"})");
  ASSERT_EQ(json_member(created, "success"), "true") << created;
  auto io = type_into(daemon, *ctl, "c", kEscapes);
  ASSERT_TRUE(io);
  std::vector<int> shell, escaped;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string text = io->received().text();
        shell = printed_pids(text, "sh");
        escaped = printed_pids(text, "e");
        return shell.size() == 1 && escaped.size() == 4;
      },
      8000ms))
      << io->received().text();
  for (int pid : escaped) ASSERT_FALSE(gone(pid)) << pid;

  const int daemon_pid = static_cast<int>(daemon.process().pid());
  switch (GetParam().end) {
    case End::kRemove:
      EXPECT_EQ(ctl->request(R"({"type":"remove-session","sessionId":"c"})"),
                R"({"success":true,"message":"Session process tree terminated and reaped"})");
      break;
    case End::kExactClose: {
      const std::string r = ctl->request(fmt::format(
          R"({{"type":"exact-operation","actionId":"a","actionFingerprint":"f","sessionId":"c","expectedBootId":"{}","expectedGeneration":{},"operation":{{"op":"close"}}}})",
          json_member(created, "actualBootId").value_or(""),
          json_member(created, "actualGeneration").value_or("0")));
      EXPECT_EQ(json_member(r, "success"), "true") << r;
      break;
    }
    case End::kShellExit:
      io->send("exit\r");
      EXPECT_TRUE(daemon.process().wait_output("🧹 Reaped session c (shell exited)", 8000ms));
      break;
    case End::kShutdown:
      ctl->request(R"({"type":"shutdown"})");
      EXPECT_TRUE(daemon.process().wait_exit(8000ms));
      break;
    case End::kDaemonTerm:
      ::kill(daemon_pid, SIGTERM);
      break;
    case End::kDaemonHangUp:
      ::kill(daemon_pid, SIGHUP);
      break;
    case End::kDaemonKill:
      ::kill(daemon_pid, SIGKILL);
      break;
  }
  for (int pid : shell) EXPECT_TRUE(eventually([&] { return gone(pid); }, kEndLimit)) << "shell " << pid;
  for (int pid : escaped) EXPECT_TRUE(eventually([&] { return gone(pid); }, kEndLimit)) << "escaped " << pid;
  for (int pid : escaped) ::kill(pid, SIGKILL);  // leave nothing behind even when the check failed
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, SessionContainment,
    testing::Values(EndCase{"Remove", End::kRemove}, EndCase{"ExactClose", End::kExactClose},
                    EndCase{"ShellExit", End::kShellExit}, EndCase{"Shutdown", End::kShutdown},
                    EndCase{"DaemonTerminated", End::kDaemonTerm},
                    EndCase{"DaemonHungUp", End::kDaemonHangUp}, EndCase{"DaemonKilled", End::kDaemonKill}),
    [](const auto& info) { return info.param.name; });

// The reaper polls every session, then takes the exited ones one by one. A session removed and created
// again under the same id in between is a new incarnation, alive, and must be left alone.
TEST(ReaperRace, ASessionCreatedAgainDuringAPassKeepsItsShell) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::filesystem::path go = daemon.work_dir() / "go";
  std::vector<std::string> ids;
  std::vector<std::unique_ptr<SocketClient>> writers;
  // Enough sessions that a pass lasts longer than the log line that shows it started takes to arrive.
  for (int i = 0; i < 24; ++i) {
    ids.push_back(fmt::format("r{:02}", i));
    ASSERT_EQ(
        json_member(ctl->request(fmt::format(
                        R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", ids.back())),
                    "success"),
        "true");
    writers.push_back(type_into(daemon, *ctl, ids.back(),
                                fmt::format("while [ ! -e {} ]; do sleep 0.02; done; exit", go.string())));
    ASSERT_TRUE(writers.back());
  }
  std::ofstream(go) << "go";
  // A pass is under way once its first session is reaped: take over every one it has not reached yet.
  ASSERT_TRUE(daemon.process().wait_output("🧹 Reaped session r", 8000ms));
  std::vector<std::string> recreated;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const std::string removed =
        ctl->request(fmt::format(R"({{"type":"remove-session","sessionId":"{}"}})", *it));
    if (json_member(removed, "message") != "Session process tree terminated and reaped") continue;
    const std::string created =
        ctl->request(fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", *it));
    if (json_member(created, "success") == "true") recreated.push_back(*it);
  }
  // Whether a take-over lands inside the pass is up to the scheduler; a pass that outran every one
  // proves nothing either way.
  if (recreated.empty()) GTEST_SKIP() << "the pass ended before any session was taken over";
  // Let the pass (and the next one) finish.
  std::this_thread::sleep_for(2500ms);
  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  const std::string out = daemon.process().output();
  for (const std::string& id : recreated) {
    EXPECT_NE(list.find(fmt::format(R"(\"id\":\"{}\")", id)), std::string::npos) << id << " is gone";
    EXPECT_EQ(out.find(fmt::format("🧹 Reaped session {} ", id)), std::string::npos) << id << " was reaped";
  }
}

}  // namespace
}  // namespace vorlane::pty::e2e
