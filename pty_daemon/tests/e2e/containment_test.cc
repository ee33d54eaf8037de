// Nothing started in a session outlives it: processes that leave the shell's session, drop their
// environment or ignore hang-ups are ended with the session, however it ends, the daemon's own death by
// any signal included. Every process is checked by its pid.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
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

// What a process that outlived its session is, and whose child, for a failure message.
std::string describe(int pid) {
  const auto info = platform::read_process(pid);
  if (!info) return fmt::format("{} (gone)", pid);
  const auto parent = platform::read_process(info->ppid);
  return fmt::format("{} {} state {} sid {}, child of {} {}", pid, info->comm, info->state, info->sid,
                     info->ppid, parent ? parent->comm : "?");
}

// Holds each of `pids` that runs now, so that the checks and the clean-up kill below reach these processes
// only, never a later one that got a recycled id.
std::vector<platform::HeldProcess> hold_all(const std::vector<int>& pids) {
  std::vector<platform::HeldProcess> held;
  for (int pid : pids)
    if (auto h = platform::HeldProcess::hold(pid)) held.push_back(std::move(*h));
  return held;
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
  const auto held = hold_all(escaped);
  ASSERT_EQ(held.size(), escaped.size()) << "an escape ended early";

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
  for (int pid : shell)
    EXPECT_TRUE(eventually([&] { return gone(pid); }, kEndLimit)) << "shell " << describe(pid);
  for (const auto& h : held)
    EXPECT_TRUE(eventually([&] { return h.ended(); }, kEndLimit)) << "escaped " << describe(h.pid());
  for (const auto& h : held) h.kill();  // leave nothing behind even when the check failed
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, SessionContainment,
    testing::Values(EndCase{"Remove", End::kRemove}, EndCase{"ExactClose", End::kExactClose},
                    EndCase{"ShellExit", End::kShellExit}, EndCase{"Shutdown", End::kShutdown},
                    EndCase{"DaemonTerminated", End::kDaemonTerm},
                    EndCase{"DaemonHungUp", End::kDaemonHangUp}, EndCase{"DaemonKilled", End::kDaemonKill}),
    [](const auto& info) { return info.param.name; });

// A session running kEscapes, with the pids of its shell, its keeper (the shell's parent) and the escapes.
struct KeptSession {
  std::unique_ptr<SocketClient> ctl;
  std::unique_ptr<SocketClient> io;
  int shell = 0;
  int keeper = 0;
  std::vector<int> escaped;
  std::vector<platform::HeldProcess> held_escapes;

  static KeptSession start(Daemon& daemon, std::string_view id) {
    KeptSession s;
    s.ctl = daemon.control();
    if (!s.ctl) return s;
    const std::string created =
        s.ctl->request(fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", id));
    if (json_member(created, "success") != "true") return s;
    s.io = type_into(daemon, *s.ctl, id, kEscapes);
    if (!s.io) return s;
    std::vector<int> shell;
    if (!eventually(
            [&] {
              const std::string text = s.io->received().text();
              shell = printed_pids(text, "sh");
              s.escaped = printed_pids(text, "e");
              return shell.size() == 1 && s.escaped.size() == 4;
            },
            8000ms))
      return s;
    s.shell = shell[0];
    s.held_escapes = hold_all(s.escaped);
    if (auto info = platform::read_process(s.shell)) s.keeper = info->ppid;
    return s;
  }
  bool ok() const { return shell > 0 && keeper > 1 && escaped.size() == 4 && held_escapes.size() == 4; }
  // Types `line` into the shell (the writer's prelude was sent already).
  void type(std::string_view line) { io->send(std::string(line) + "\r"); }
  // Every process of the session is gone (leaves none behind even when not).
  void expect_all_gone() {
    EXPECT_TRUE(eventually([&] { return gone(shell); }, kEndLimit)) << "shell " << describe(shell);
    for (const auto& h : held_escapes)
      EXPECT_TRUE(eventually([&] { return h.ended(); }, kEndLimit)) << "escaped " << describe(h.pid());
    for (const auto& h : held_escapes) h.kill();
  }
};

// After a session ended, its id can be used again and the daemon shuts down cleanly.
void expect_daemon_unharmed(Daemon& daemon, SocketClient& ctl, std::string_view id) {
  EXPECT_EQ(json_member(ctl.request(fmt::format(
                            R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", id)),
                        "success"),
            "true");
  EXPECT_EQ(ctl.request(R"({"type":"shutdown"})"), R"({"success":true,"message":"Shutdown initiated"})");
  auto status = daemon.process().wait_exit(10000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0u) << daemon.process().output();
}

// A signal typed at the session's keeper from inside the session ("kill -9 $PPID" closes a terminal).
struct KeeperSignalCase {
  std::string name;
  std::string signal;
  enum { kIgnored, kEndsTree, kKills } effect;
};

class KeeperSignal : public testing::TestWithParam<KeeperSignalCase> {};

TEST_P(KeeperSignal, TheSessionEndsCleanlyOrGoesOn) {
  Daemon daemon;
  KeptSession s = KeptSession::start(daemon, "k");
  ASSERT_TRUE(s.ok()) << daemon.process().output();
  s.type(fmt::format("kill -{} $PPID; echo alive-$((6*7))", GetParam().signal));
  if (GetParam().effect == KeeperSignalCase::kIgnored) {
    // The signal was discarded when sent, so the keeper is untouched once the shell goes on.
    ASSERT_TRUE(s.io->received().wait_for("alive-42", 5000ms)) << s.io->received().text();
    ASSERT_FALSE(gone(s.keeper));
    EXPECT_EQ(s.ctl->request(R"({"type":"remove-session","sessionId":"k"})"),
              R"({"success":true,"message":"Session process tree terminated and reaped"})");
  } else {
    EXPECT_TRUE(daemon.process().wait_output("🧹 Reaped session k (shell exited)", 10000ms))
        << daemon.process().output();
    // Log lines may trail the standard output's.
    if (GetParam().effect == KeeperSignalCase::kKills) {
      EXPECT_TRUE(daemon.process().wait_output("Process keeper of session k ended unexpectedly", 5000ms))
          << daemon.process().output();
    } else {
      EXPECT_EQ(daemon.process().output().find("ended unexpectedly"), std::string::npos)
          << daemon.process().output();
    }
    EXPECT_EQ(s.ctl->request(R"({"type":"remove-session","sessionId":"k"})"),
              R"({"success":true,"message":"Session already absent"})");
  }
  s.expect_all_gone();
  EXPECT_TRUE(eventually([&] { return gone(s.keeper); }, kEndLimit));
  expect_daemon_unharmed(daemon, *s.ctl, "k");
}

INSTANTIATE_TEST_SUITE_P(EverySignal, KeeperSignal,
                         testing::Values(KeeperSignalCase{"Kill", "KILL", KeeperSignalCase::kKills},
                                         KeeperSignalCase{"Term", "TERM", KeeperSignalCase::kEndsTree},
                                         KeeperSignalCase{"User1", "USR1", KeeperSignalCase::kEndsTree},
                                         KeeperSignalCase{"Alarm", "ALRM", KeeperSignalCase::kEndsTree},
                                         KeeperSignalCase{"HangUp", "HUP", KeeperSignalCase::kIgnored},
                                         KeeperSignalCase{"Interrupt", "INT", KeeperSignalCase::kIgnored},
                                         KeeperSignalCase{"Quit", "QUIT", KeeperSignalCase::kIgnored}),
                         [](const auto& info) { return info.param.name; });

bool stopped(int pid) {
  const auto info = platform::read_process(pid);
  return info && (info->state == 'T' || info->state == 't');
}

enum class StoppedEnd { kRemove, kShutdown, kDaemonKilled };

class StoppedKeeper : public testing::TestWithParam<StoppedEnd> {};

// "kill -STOP $PPID" from the shell: the session still ends, with everything in it, however it ends.
TEST_P(StoppedKeeper, DoesNotKeepTheTreeAlive) {
  Daemon daemon;
  KeptSession s = KeptSession::start(daemon, "st");
  ASSERT_TRUE(s.ok()) << daemon.process().output();
  s.type("kill -STOP $PPID");
  ASSERT_TRUE(eventually([&] { return stopped(s.keeper); }, 5000ms));
  switch (GetParam()) {
    case StoppedEnd::kRemove:
      EXPECT_EQ(s.ctl->request(R"({"type":"remove-session","sessionId":"st"})"),
                R"({"success":true,"message":"Session process tree terminated and reaped"})");
      s.expect_all_gone();
      expect_daemon_unharmed(daemon, *s.ctl, "st");
      break;
    case StoppedEnd::kShutdown: {
      s.ctl->request(R"({"type":"shutdown"})");
      auto status = daemon.process().wait_exit(10000ms);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 0u) << daemon.process().output();
      s.expect_all_gone();
      break;
    }
    case StoppedEnd::kDaemonKilled:
      ::kill(static_cast<int>(daemon.process().pid()), SIGKILL);
      s.expect_all_gone();
      break;
  }
  EXPECT_TRUE(eventually([&] { return gone(s.keeper); }, kEndLimit));
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, StoppedKeeper,
                         testing::Values(StoppedEnd::kRemove, StoppedEnd::kShutdown,
                                         StoppedEnd::kDaemonKilled),
                         [](const auto& info) {
                           switch (info.param) {
                             case StoppedEnd::kRemove:
                               return "Remove";
                             case StoppedEnd::kShutdown:
                               return "Shutdown";
                             case StoppedEnd::kDaemonKilled:
                               return "DaemonKilled";
                           }
                           return "";
                         });

// Traces `pid` from this thread; false where tracing is not permitted (fails the test on other errors).
bool seize(int pid) {
  if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) return true;
  EXPECT_EQ(errno, EPERM) << std::strerror(errno);
  return false;
}

// A keeper that cannot be woken (held by a tracer here, so SIGCONT leaves it stopped) is killed once
// removal's limit has passed, and its tree is ended by the daemon itself.
TEST(HeldKeeper, RemovalKillsItAndEndsItsTree) {
  Daemon daemon;
  KeptSession s = KeptSession::start(daemon, "h");
  ASSERT_TRUE(s.ok()) << daemon.process().output();
  if (!seize(s.keeper)) GTEST_SKIP() << "tracing is not allowed here";
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, s.keeper, nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(s.keeper, &status, __WALL), s.keeper);
  const std::string removed = s.ctl->request(R"({"type":"remove-session","sessionId":"h"})", 20000ms);
  // The tracer collects the killed keeper, which then goes back to the daemon.
  EXPECT_TRUE(
      eventually([&] { return ::waitpid(s.keeper, &status, __WALL | WNOHANG) == s.keeper; }, 10000ms));
  EXPECT_EQ(removed, R"({"success":true,"message":"Session process tree terminated and reaped"})");
  EXPECT_TRUE(daemon.process().wait_output(
      "Process keeper of session h did not end its tree in time; killed it", 5000ms))
      << daemon.process().output();
  s.expect_all_gone();
  expect_daemon_unharmed(daemon, *s.ctl, "h");
}

// A member the keeper cannot reap (a zombie only its tracer may collect, here) keeps the tree from being
// empty: removal fails with the text for a tree not reaped in time, the session stays, and it is removed
// once the member is gone.
TEST(UnreapedMember, FailsRemovalAsNotReapedWithin2s) {
  Daemon daemon;
  KeptSession s = KeptSession::start(daemon, "t");
  ASSERT_TRUE(s.ok()) << daemon.process().output();
  const int member = s.escaped[0];
  if (!seize(member)) GTEST_SKIP() << "tracing is not allowed here";
  EXPECT_EQ(
      s.ctl->request(R"({"type":"remove-session","sessionId":"t"})", 20000ms),
      R"({"success":false,"sessionId":"t","error":"Failed to terminate PTY process tree: PTY session t Job Object terminated but its child was not reaped within 2s"})");
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(member, &status, __WALL | WNOHANG) == member; }, 10000ms));
  EXPECT_NE(s.ctl->request(R"({"type":"list-sessions"})").find(R"(\"id\":\"t\")"), std::string::npos);
  EXPECT_EQ(s.ctl->request(R"({"type":"remove-session","sessionId":"t"})", 20000ms),
            R"({"success":true,"message":"Session process tree terminated and reaped"})");
  s.expect_all_gone();
  expect_daemon_unharmed(daemon, *s.ctl, "t");
}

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
