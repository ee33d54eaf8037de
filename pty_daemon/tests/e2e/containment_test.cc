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
#include "hung_mount.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty::e2e {
namespace {

// Generous for a loaded machine; the daemon itself ends a session's tree within 2 s.
constexpr auto kEndLimit = 3000ms;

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
      EXPECT_TRUE(daemon.process().wait_output("🧹 Reaped session c (shell exited)", kPatience));
      break;
    case End::kShutdown:
      ctl->request(R"({"type":"shutdown"})");
      EXPECT_TRUE(daemon.process().wait_exit(kPatience));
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

// A keeper that ends its tree on a signal reports the shell's end; one killed outright is lost.
constexpr std::string_view kReapedShellExited = "🧹 Reaped session k (shell exited)";
constexpr std::string_view kReapedKeeperLost = "🧹 Reaped session k (process keeper lost)";

class KeeperSignal : public testing::TestWithParam<KeeperSignalCase> {};

TEST_P(KeeperSignal, TheSessionEndsCleanlyOrGoesOn) {
  Daemon daemon;
  KeptSession s = KeptSession::start(daemon, "k");
  ASSERT_TRUE(s.ok()) << daemon.process().output();
  s.type(fmt::format("kill -{} $PPID; echo alive-$((6*7))", GetParam().signal));
  if (GetParam().effect == KeeperSignalCase::kIgnored) {
    // The signal was discarded when sent, so the keeper is untouched once the shell goes on.
    ASSERT_TRUE(s.io->received().wait_for("alive-42", kPatience)) << s.io->received().text();
    ASSERT_FALSE(gone(s.keeper));
    EXPECT_EQ(s.ctl->request(R"({"type":"remove-session","sessionId":"k"})"),
              R"({"success":true,"message":"Session process tree terminated and reaped"})");
  } else {
    const bool lost = GetParam().effect == KeeperSignalCase::kKills;
    EXPECT_TRUE(daemon.process().wait_output(lost ? kReapedKeeperLost : kReapedShellExited, kPatience))
        << daemon.process().output();
    // Log lines may trail the standard output's.
    if (lost) {
      EXPECT_TRUE(daemon.process().wait_output("Process keeper of session k ended unexpectedly", kPatience))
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
  ASSERT_TRUE(daemon.process().wait_output("🧹 Reaped session r", kPatience));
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

// Collects `pid`, a process this thread traces, once it has ended (within `limit`).
bool collect_traced(int pid, std::chrono::milliseconds limit) {
  int status = 0;
  return eventually([&] { return ::waitpid(pid, &status, __WALL | WNOHANG) == pid; }, limit);
}

// Holds `pid` in a tracing stop (SIGCONT does not wake it); false where tracing is not permitted.
bool hold_traced(int pid) {
  if (!seize(pid)) return false;
  EXPECT_EQ(::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, __WALL), pid);
  return true;
}

enum class KeeperHold { kStopped, kTraced };

class HeldKeeperShellExit : public testing::TestWithParam<KeeperHold> {};

// A keeper held stopped, by a stop signal or by a tracer, cannot collect its shell: the shell's exit still
// ends the session, with everything in it.
TEST_P(HeldKeeperShellExit, StillEndsTheSession) {
  Daemon daemon;
  KeptSession s = KeptSession::start(daemon, "z");
  ASSERT_TRUE(s.ok()) << daemon.process().output();
  const bool traced = GetParam() == KeeperHold::kTraced;
  if (traced) {
    if (!hold_traced(s.keeper)) GTEST_SKIP() << "tracing is not allowed here";
    s.type("exit");
  } else {
    s.type("kill -STOP $PPID; exit");
  }
  EXPECT_TRUE(daemon.process().wait_output("🧹 Reaped session z (shell exited)", kPatience))
      << daemon.process().output();
  if (traced) {
    EXPECT_TRUE(collect_traced(s.keeper, 10000ms));
  }
  s.expect_all_gone();
  EXPECT_EQ(s.ctl->request(R"({"type":"remove-session","sessionId":"z"})"),
            R"({"success":true,"message":"Session already absent"})");
}

INSTANTIATE_TEST_SUITE_P(EveryHold, HeldKeeperShellExit,
                         testing::Values(KeeperHold::kStopped, KeeperHold::kTraced), [](const auto& info) {
                           return info.param == KeeperHold::kTraced ? "Traced" : "Stopped";
                         });

// Whether signal `sig` waits to be taken by process `pid` (sent to it, not yet delivered).
bool signal_pending(int pid, int sig) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
  }
  return false;
}

// A keeper that dies while a removal waits for it to end its tree (killed here while a tracer holds it)
// leaves the tree to the daemon, which ends it and says so.
TEST(LostKeeper, DuringARemovalIsTakenOverAndLogged) {
  Daemon daemon;
  KeptSession s = KeptSession::start(daemon, "d");
  ASSERT_TRUE(s.ok()) << daemon.process().output();
  if (!hold_traced(s.keeper)) GTEST_SKIP() << "tracing is not allowed here";
  ASSERT_TRUE(s.ctl->send(R"({"type":"remove-session","sessionId":"d"})"
                          "\n"));
  // The removal wakes the keeper before it asks it to end the tree; a traced keeper stays held.
  ASSERT_TRUE(eventually([&] { return signal_pending(s.keeper, SIGCONT); }, 5000ms));
  ASSERT_EQ(::kill(s.keeper, SIGKILL), 0);
  EXPECT_TRUE(collect_traced(s.keeper, 10000ms));
  EXPECT_EQ(s.ctl->read_line(10000ms),
            R"({"success":true,"message":"Session process tree terminated and reaped"})");
  EXPECT_TRUE(daemon.process().wait_output("Process keeper of session d ended unexpectedly", kPatience))
      << daemon.process().output();
  s.expect_all_gone();
  EXPECT_EQ(daemon.process().output().find("did not end its tree in time"), std::string::npos);
}

// Started by a launcher that leaves a child of its own behind, the daemon has a child it never started:
// ending a lost keeper's tree leaves that child alone.
TEST(LostKeeper, ItsTreeIsEndedWithoutTheDaemonsOtherChildren) {
  Daemon daemon({}, {"-c", fmt::format("sleep 300 & exec '{}'", build_paths::kPtyDaemonBin)}, "/bin/sh");
  ASSERT_TRUE(daemon.process().wait_output("Daemon ready", kPatience)) << daemon.process().output();
  std::vector<platform::HeldProcess> launched;
  for (int pid : children_of(static_cast<int>(daemon.process().pid()))) {
    const auto info = platform::read_process(pid);
    if (info && info->comm == "sleep")
      if (auto held = platform::HeldProcess::hold(pid)) launched.push_back(std::move(*held));
  }
  ASSERT_EQ(launched.size(), 1u);
  KeptSession s = KeptSession::start(daemon, "o");
  ASSERT_TRUE(s.ok()) << daemon.process().output();
  s.type("kill -9 $PPID");
  EXPECT_TRUE(daemon.process().wait_output("🧹 Reaped session o", kPatience)) << daemon.process().output();
  s.expect_all_gone();
  EXPECT_FALSE(launched[0].ended()) << "the launcher's child was killed with the session";
  launched[0].kill();
}

// Whether a thread of `pid` waits in the kernel where no signal but a fatal one wakes it (state D): here,
// for a file system that does not answer.
bool waits_on_file_system(int pid) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto info = platform::read_process(std::stoi(it->path().filename().string()));
    if (info && info->state == 'D') return true;
  }
  return false;
}

// A session whose shell a writer client can make exit later.
std::unique_ptr<SocketClient> ready_to_exit(Daemon& daemon, SocketClient& ctl, std::string_view id) {
  const std::string created =
      ctl.request(fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", id));
  EXPECT_EQ(json_member(created, "success"), "true") << created;
  return type_into(daemon, ctl, id, "true");
}

// A creation whose folder never answers (a network mount whose server went away) holds up its own
// request only: meanwhile every shell that exits is reaped and a killed keeper's tree is ended.
TEST(HungFolder, ACreationWaitingOnItDoesNotStopTheReaper) {
  Daemon daemon;
  std::string why_not;
  const auto mount = HungMount::make(why_not);
  if (!mount) GTEST_SKIP() << why_not;
  KeptSession k = KeptSession::start(daemon, "k");
  ASSERT_TRUE(k.ok()) << daemon.process().output();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  auto first = ready_to_exit(daemon, *ctl, "x1");
  auto second = ready_to_exit(daemon, *ctl, "x2");
  ASSERT_TRUE(first && second);

  auto hung = daemon.control();
  ASSERT_TRUE(hung);
  ASSERT_TRUE(
      hung->send(fmt::format(R"({{"type":"create-session","sessionId":"h","shell":"/bin/sh","cwd":"{}"}})"
                             "\n",
                             mount->folder().string())));
  ASSERT_TRUE(
      eventually([&] { return waits_on_file_system(static_cast<int>(daemon.process().pid())); }, 10000ms));
  // The reaper pass that collects this shell starts after the creation began to wait; the next ones must
  // still come.
  first->send("exit\r");
  EXPECT_TRUE(daemon.process().wait_output("🧹 Reaped session x1 (shell exited)", kPatience));
  second->send("exit\r");
  k.type("kill -9 $PPID");
  EXPECT_TRUE(daemon.process().wait_output("🧹 Reaped session x2 (shell exited)", kPatience))
      << daemon.process().output();
  EXPECT_TRUE(eventually([&] { return gone(k.shell); }, 10000ms)) << "shell " << describe(k.shell);
  k.expect_all_gone();
  EXPECT_FALSE(hung->read_line(0ms)) << "the creation did not wait on its folder";
}

// A shell whose folder was looked at, but whose file system stopped answering before the shell could
// enter it, fails to start within the keeper's start limit, and nothing of it is left.
TEST(HungFolder, AShellThatCannotEnterItFailsToStartInTime) {
  const TempDir dir;
  auto opened = quorin_pty::new_conpty_backend()->open_pty({24, 80, 0, 0});
  ASSERT_TRUE(opened);
  auto cmd = quorin_pty::CmdBuilder::create("/bin/sh");
  cmd.cwd(dir.path().string());
  cmd.resolve_current_directory();
  std::string why_not;
  const auto mount = HungMount::make_over(dir.path(), why_not);
  if (!mount) GTEST_SKIP() << why_not;
  const auto before = children_of(::getpid());
  const auto started = std::chrono::steady_clock::now();
  auto child = opened->slave->spawn(std::move(cmd));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message().find("process keeper: start a process"), std::string::npos)
      << child.error().message();
  EXPECT_TRUE(eventually([&] { return children_of(::getpid()).size() <= before.size(); }, 10000ms));
}

}  // namespace
}  // namespace vorlane::pty::e2e
