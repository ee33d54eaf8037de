// What a session's processes leave when the daemon cannot end them itself, and what the daemon ends or
// spares: every process killed at once and the daemon started again, a create that waits on a file system
// that took its request and never answers, a steady stream of creates, and a child the daemon was handed
// by whoever launched it.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "daemon_harness.h"
#include "hung_mount.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty::e2e {
namespace {

// Generous for a loaded machine; a restarted daemon ends what was left before it says it is ready.
constexpr auto kEndLimit = 60000ms;
// The keeper's start limit, which bounds every step of a spawn, and what a loaded machine may add to it.
constexpr auto kCreateAnswerLimit = 10000ms + 15000ms;

std::vector<int> printed_pids(const std::string& text, std::string_view tag) {
  std::vector<int> out;
  const std::regex re(fmt::format("{}:([0-9]+):", tag));
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1].str()));
  return out;
}

std::string create_line(std::string_view id, std::string_view shell = "/bin/sh", std::string_view cwd = {}) {
  if (cwd.empty())
    return fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"{}"}})", id, shell);
  return fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"{}","cwd":"{}"}})", id, shell,
                     cwd);
}

// A session whose shell started `jobs` (shell text that prints "<tag>:<pid>:" for each process it
// starts); the shell, its keeper and the printed processes, held.
struct JobsSession {
  std::unique_ptr<SocketClient> io;
  int shell = 0;
  int keeper = 0;
  std::vector<platform::HeldProcess> held;

  static JobsSession start(Daemon& daemon, SocketClient& ctl, std::string_view id, std::string_view jobs,
                           std::size_t count) {
    JobsSession s;
    if (json_member(ctl.request(create_line(id)), "success") != "true") return s;
    s.io = daemon.attach(id);
    if (!s.io) return s;
    type_as_writer(ctl, *s.io, id, fmt::format("echo sh:$$:; {}", jobs));
    std::vector<int> shell, jobs_seen;
    if (!eventually(
            [&] {
              const std::string text = s.io->received().text();
              shell = printed_pids(text, "sh");
              jobs_seen = printed_pids(text, "j");
              return shell.size() == 1 && jobs_seen.size() == count;
            },
            8000ms))
      return s;
    s.shell = shell[0];
    if (auto info = platform::read_process(s.shell)) s.keeper = info->ppid;
    for (int pid : jobs_seen)
      if (auto h = platform::HeldProcess::hold(pid)) s.held.push_back(std::move(*h));
    if (s.held.size() != count) s.shell = 0;
    return s;
  }
  bool ok() const { return shell > 0 && keeper > 1; }
  JobsSession() = default;
  JobsSession(JobsSession&&) = default;
  JobsSession& operator=(JobsSession&&) = default;
  ~JobsSession() {
    for (const auto& h : held) h.kill();  // nothing is left behind, whatever the test found
  }
};

// Starts session `id` with one job, kills its keeper outright, and expects the daemon to take the tree
// over: the session reaped as keeper-lost and its job ended.
void lose_keeper(Daemon& daemon, SocketClient& ctl, std::string_view id, std::string_view job) {
  JobsSession s = JobsSession::start(daemon, ctl, id, job, 1);
  EXPECT_TRUE(s.ok()) << daemon.process().output();
  if (!s.ok()) return;
  ::kill(s.keeper, SIGKILL);
  EXPECT_TRUE(
      daemon.process().wait_output(fmt::format("🧹 Reaped session {} (process keeper lost)", id), 10000ms))
      << daemon.process().output();
  EXPECT_TRUE(eventually([&] { return s.held[0].ended(); }, kEndLimit)) << "job of " << id;
}

// A plain background job, a grandchild orphaned by its parent, and a job in a session of its own.
constexpr std::string_view kJobs =
    "sleep 1000 & echo j:$!:; sh -c 'sleep 1000 & echo j:$!:'; "
    "setsid sh -c 'echo j:$$:; exec sleep 1000' &";
constexpr std::size_t kJobCount = 3;

// Stops `pids`, then kills them: none of them can act on another's death.
void kill_together(const std::vector<int>& pids) {
  for (int pid : pids) ::kill(pid, SIGSTOP);
  for (int pid : pids) ::kill(pid, SIGKILL);
}

// The daemon and a session's keeper killed at the same instant (as "pkill -9" of the product would):
// the session's jobs live on, and the next daemon started for the same pipe folder and application ends
// them. A daemon of the same kind still running (the same folder, or another) keeps its sessions' jobs.
TEST(KilledTogether, TheNextDaemonEndsWhatTheSessionsLeft) {
  const TempDir shared;
  const std::map<std::string, std::string> same{{"VORLANE_PIPE_DIR", (shared.path() / "pipes").string()}};
  Daemon live(same);  // the same identity, but alive: its jobs are not the restart's
  Daemon elsewhere;   // another pipe folder
  auto live_ctl = live.control();
  auto elsewhere_ctl = elsewhere.control();
  ASSERT_TRUE(live_ctl && elsewhere_ctl);
  JobsSession live_jobs = JobsSession::start(live, *live_ctl, "l", kJobs, kJobCount);
  JobsSession elsewhere_jobs = JobsSession::start(elsewhere, *elsewhere_ctl, "e", kJobs, kJobCount);
  ASSERT_TRUE(live_jobs.ok() && elsewhere_jobs.ok());

  std::unique_ptr<JobsSession> left;
  {
    Daemon first(same);
    auto ctl = first.control();
    ASSERT_TRUE(ctl);
    left = std::make_unique<JobsSession>(JobsSession::start(first, *ctl, "s", kJobs, kJobCount));
    ASSERT_TRUE(left->ok()) << first.process().output();
    // The test's keeper of the daemon goes too: left standing, it would adopt the session's jobs and end
    // them, as nothing does for a daemon started by the application.
    const int daemon_pid = static_cast<int>(first.process().pid());
    const auto launcher = platform::read_process(daemon_pid);
    ASSERT_TRUE(launcher);
    kill_together({launcher->ppid, daemon_pid, left->keeper});
    ASSERT_TRUE(eventually([&] { return gone(daemon_pid) && gone(left->keeper); }, 5000ms));
    std::this_thread::sleep_for(500ms);
    for (const auto& h : left->held) ASSERT_FALSE(h.ended()) << "nothing is left to end: " << h.pid();
  }
  Daemon second(same);
  ASSERT_TRUE(second.process().wait_output("Daemon ready", kPatience)) << second.process().output();
  for (const auto& h : left->held)
    EXPECT_TRUE(eventually([&] { return h.ended(); }, kEndLimit)) << h.pid() << " outlived its daemon";
  EXPECT_TRUE(std::regex_search(second.process().output(),
                                std::regex("🧹 Ended [0-9]+ processes? left by an earlier daemon")))
      << second.process().output();
  for (const auto* jobs : {&live_jobs, &elsewhere_jobs}) {
    EXPECT_FALSE(gone(jobs->shell)) << "a live daemon's shell was ended";
    for (const auto& h : jobs->held) EXPECT_FALSE(h.ended()) << "a live daemon's job was ended: " << h.pid();
  }
}

// Started by a launcher whose helper hands its own child to the daemon after the daemon started (the
// helper ends, and its child is re-parented to the daemon): a lost keeper's tree is ended without it.
TEST(AdoptedChild, IsNotEndedWithALostKeepersTree) {
  const TempDir dir;
  const auto pid_file = dir.path() / "helper-child";
  Daemon daemon({},
                {"-c", fmt::format("(sleep 300 & echo $! > '{}'; sleep 1) & exec '{}'", pid_file.string(),
                                   VORLANE_PTY_DAEMON_BIN)},
                "/bin/sh");
  ASSERT_TRUE(daemon.process().wait_output("Daemon ready", kPatience)) << daemon.process().output();
  const int daemon_pid = static_cast<int>(daemon.process().pid());
  int handed = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(pid_file);
        if (!(in >> handed)) return false;
        const auto info = platform::read_process(handed);
        return info && info->ppid == daemon_pid;
      },
      10000ms));
  auto held = platform::HeldProcess::hold(handed);
  ASSERT_TRUE(held);
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  for (int round = 0; round < 3; ++round) {
    lose_keeper(daemon, *ctl, fmt::format("o{}", round), "sleep 1000 & echo j:$!:");
    EXPECT_FALSE(held->ended()) << "the launcher's child was killed with a session (round " << round << ")";
  }
  held->kill();
}

// A steady stream of creates (and removals) from several clients: the orphan pass still runs, and a
// launcher's child that exited is collected meanwhile.
TEST(CreateStream, DoesNotStarveTheOrphanPass) {
  Daemon daemon({}, {"-c", fmt::format("sleep 1 & exec '{}'", VORLANE_PTY_DAEMON_BIN)}, "/bin/sh");
  ASSERT_TRUE(daemon.process().wait_output("Daemon ready", kPatience)) << daemon.process().output();
  const int daemon_pid = static_cast<int>(daemon.process().pid());
  const auto children = children_of(daemon_pid);
  ASSERT_EQ(children.size(), 1u);
  const int exiting = children[0];
  constexpr int kClients = 4;
  constexpr auto kStreamLimit = 60000ms;
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto ctl = daemon.control();
      if (!ctl) return;
      for (int i = 0; !stop.load(); ++i) {
        const std::string id = fmt::format("c{}-{}", c, i);
        if (json_member(ctl->request(create_line(id)), "success") == "true") created.fetch_add(1);
        ctl->request(fmt::format(R"({{"type":"remove-session","sessionId":"{}"}})", id));
      }
    });
  }
  const auto started = std::chrono::steady_clock::now();
  // It exits after a second; the daemon's reaper runs several times a second.
  const bool reaped = eventually([&] { return !platform::read_process(exiting); }, kStreamLimit);
  const auto took = std::chrono::steady_clock::now() - started;
  stop.store(true);
  for (auto& t : clients) t.join();
  // Reaped while the creates went on, not only once they stopped.
  EXPECT_TRUE(reaped) << "a zombie stayed through " << created.load() << " creates";
  std::printf("reaped after %lld ms, %d creates meanwhile\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              created.load());
  EXPECT_GT(created.load(), 0);
}

// A create whose folder is on a file system that took the request and never answers: the create fails
// within its limit, the shell's set-up process cannot be killed (it waits on the file system), and it
// spoils nothing later: sessions whose keepers are killed are each ended and reaped whole.
TEST(SilentFolder, AFailedCreateAnswersInTimeAndLaterTakeOversSucceed) {
  std::string why_not;
  auto mount = SilentMount::make(SilentMount::Held::kEnterFolder, why_not);
  if (!mount) GTEST_SKIP() << why_not;
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const auto started = std::chrono::steady_clock::now();
  const std::string failed = ctl->request(create_line("h", "/bin/sh", mount->folder().string()), 30000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCreateAnswerLimit);
  EXPECT_EQ(json_member(failed, "success"), "false") << failed;
  EXPECT_NE(failed.find("process keeper: start a process"), std::string::npos) << failed;
  EXPECT_GT(mount->held_requests(), 0) << "the fixture took no request";
  for (int round = 0; round < 3; ++round) {
    lose_keeper(daemon, *ctl, fmt::format("k{}", round), "setsid sh -c 'echo j:$$:; exec sleep 1000' &");
  }
  EXPECT_EQ(daemon.process().output().find("not reaped within 2s"), std::string::npos)
      << daemon.process().output();
  // The same id is free again.
  EXPECT_EQ(json_member(ctl->request(create_line("h")), "success"), "true");
  mount.reset();  // the set-up process goes on (and fails) once the connection is aborted
  EXPECT_EQ(ctl->request(R"({"type":"shutdown"})"), R"({"success":true,"message":"Shutdown initiated"})");
  const auto status = daemon.process().wait_exit(10000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0u) << daemon.process().output();
}

// A shell program on a file system that answers its look-up and access check but never its opening:
// the create fails within its limit and frees its connection and its session id.
TEST(SilentProgram, ACreateWhoseShellNeverOpensFailsInTimeAndAStuckMemberSpoilsNoOtherTakeOver) {
  std::string why_not;
  auto mount = SilentMount::make(SilentMount::Held::kOpenFile, why_not);
  if (!mount) GTEST_SKIP() << why_not;
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const auto started = std::chrono::steady_clock::now();
  const std::string failed = ctl->request(create_line("p", mount->program().string()), 30000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCreateAnswerLimit);
  EXPECT_EQ(json_member(failed, "success"), "false") << failed;
  EXPECT_GT(mount->held_requests(), 0) << "the fixture took no request";
  EXPECT_EQ(json_member(ctl->request(create_line("p")), "success"), "true");
  EXPECT_EQ(ctl->request(R"({"type":"remove-session","sessionId":"p"})"),
            R"({"success":true,"message":"Session process tree terminated and reaped"})");

  // A session's process that waits on the mount cannot be ended: the take-over of its own tree fails,
  // and no other's does.
  const int held_before = mount->held_requests();
  JobsSession stuck =
      JobsSession::start(daemon, *ctl, "a", fmt::format("cat {} & echo j:$!:", mount->program().string()), 1);
  ASSERT_TRUE(stuck.ok()) << daemon.process().output();
  ASSERT_TRUE(eventually([&] { return mount->held_requests() > held_before; }, 5000ms));
  ::kill(stuck.keeper, SIGKILL);
  EXPECT_TRUE(daemon.process().wait_output("Reaper straggler cleanup for a:", kPatience))
      << daemon.process().output();
  lose_keeper(daemon, *ctl, "b", "sleep 1000 & echo j:$!:");
  EXPECT_EQ(daemon.process().output().find("Reaper straggler cleanup for b"), std::string::npos)
      << daemon.process().output();
  mount.reset();
  EXPECT_TRUE(eventually([&] { return stuck.held[0].ended(); }, kEndLimit)) << "killed once it could be";
  EXPECT_EQ(ctl->request(R"({"type":"shutdown"})"), R"({"success":true,"message":"Shutdown initiated"})");
  const auto status = daemon.process().wait_exit(10000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0u) << daemon.process().output();
}

}  // namespace
}  // namespace vorlane::pty::e2e
