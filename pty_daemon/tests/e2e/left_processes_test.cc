// What a session's processes leave when the daemon cannot end them itself, and what the daemon ends or
// spares: every process killed at once and the daemon started again, a create that waits on a file system
// that took its request and never answers, a steady stream of creates, and a child the daemon was handed
// by whoever launched it.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "daemon_harness.h"
#include "hung_mount.h"
#include "vorlane/platform/processes.h"
#include "vorlane/platform/stopped_processes.h"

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

// The instance file of daemon `pid` in `pipe_dir`; nullopt when there is none.
std::optional<std::filesystem::path> instance_file(const std::filesystem::path& pipe_dir, int pid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(pipe_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("vorlane-instance-") && name.find(fmt::format("-{}-", pid)) != std::string::npos &&
        !name.ends_with(".new"))
      return entry.path();
  }
  return std::nullopt;
}

// The daemon and a session's keeper killed at the same instant (as "pkill -9" of the product would):
// the session's jobs live on, and the next daemon started for the same pipe folder and application ends
// them, also when the first daemon's instance file had been removed while it ran (a clean-up of the
// runtime folder: the daemon makes it again on its reaper's tick). A daemon of the same kind still running
// (the same folder, or another) keeps its sessions' jobs.
TEST(KilledTogether, TheNextDaemonEndsWhatTheSessionsLeft) {
  const TempDir shared;
  const auto pipes = shared.path() / "pipes";
  const std::map<std::string, std::string> same{{"VORLANE_PIPE_DIR", pipes.string()}};
  Daemon live(same);  // the same identity, but alive: its jobs are not the restart's
  Daemon elsewhere;   // another pipe folder
  auto live_ctl = live.control();
  auto elsewhere_ctl = elsewhere.control();
  ASSERT_TRUE(live_ctl && elsewhere_ctl);
  JobsSession live_jobs = JobsSession::start(live, *live_ctl, "l", kJobs, kJobCount);
  JobsSession elsewhere_jobs = JobsSession::start(elsewhere, *elsewhere_ctl, "e", kJobs, kJobCount);
  ASSERT_TRUE(live_jobs.ok() && elsewhere_jobs.ok());

  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "instance file removed while it ran" : "instance file kept");
    std::unique_ptr<JobsSession> left;
    {
      Daemon first(same);
      auto ctl = first.control();
      ASSERT_TRUE(ctl);
      left = std::make_unique<JobsSession>(JobsSession::start(first, *ctl, "s", kJobs, kJobCount));
      ASSERT_TRUE(left->ok()) << first.process().output();
      const int daemon_pid = static_cast<int>(first.process().pid());
      if (removed) {
        const auto file = instance_file(pipes, daemon_pid);
        ASSERT_TRUE(file.has_value());
        struct stat st {};
        EXPECT_TRUE(::stat(file->c_str(), &st) == 0 && (st.st_mode & S_ISVTX) != 0) << "not sticky";
        std::filesystem::remove(*file);
        // The reaper's tick comes every 2 s.
        EXPECT_TRUE(eventually([&] { return instance_file(pipes, daemon_pid).has_value(); }, 20000ms))
            << "the instance file was not made again";
      }
      // The test's keeper of the daemon goes too: left standing, it would adopt the session's jobs and end
      // them, as nothing does for a daemon started by the application.
      const auto launcher = platform::read_process(daemon_pid);
      ASSERT_TRUE(launcher);
      const int together[] = {launcher->ppid, daemon_pid, left->keeper};
      ASSERT_TRUE(platform::testing::kill_together(together, kPatience));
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
  }
  for (const auto* jobs : {&live_jobs, &elsewhere_jobs}) {
    EXPECT_FALSE(gone(jobs->shell)) << "a live daemon's shell was ended";
    for (const auto& h : jobs->held) EXPECT_FALSE(h.ended()) << "a live daemon's job was ended: " << h.pid();
  }
}

// Whether this machine lets a test make a user and PID namespace of its own, with its /proc.
bool namespaces_can_be_made() {
  return std::system("unshare --user --map-current-user --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
}

// The one control socket in `pipe_dir`.
std::optional<std::filesystem::path> only_control_socket(const std::filesystem::path& pipe_dir) {
  std::optional<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(pipe_dir, ec)) {
    if (!entry.path().filename().string().starts_with("vorlane-daemon-control-")) continue;
    if (found) return std::nullopt;
    found = entry.path();
  }
  return found;
}

// A daemon in a PID namespace of its own (a sandboxed application with the same application id and pipe
// folder) runs a session with a background job; a daemon started outside it sees none of its processes'
// ids in its own /proc, yet the session, its shell and its job live on.
TEST(Sandboxed, ADaemonInItsOwnPidNamespaceKeepsItsSessionWhenAnotherStartsOutside) {
  if (!namespaces_can_be_made()) GTEST_SKIP() << "no user and PID namespaces here";
  const TempDir shared;
  const std::map<std::string, std::string> same{{"VORLANE_PIPE_DIR", (shared.path() / "pipes").string()}};
  Daemon inside(same,
                {"--user", "--map-current-user", "--pid", "--fork", "--mount-proc", "--kill-child",
                 build_paths::kPtyDaemonBin},
                "unshare");
  ASSERT_TRUE(inside.process().wait_output("Daemon ready", 10000ms)) << inside.process().output();
  const auto socket = only_control_socket(inside.pipe_dir());
  ASSERT_TRUE(socket);
  auto ctl = SocketClient::connect(*socket);
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(ctl->request(create_line("boxed")), "success"), "true");
  auto io = inside.attach("boxed");
  ASSERT_TRUE(io);
  type_as_writer(*ctl, *io, "boxed", "sleep 1000 & echo started-$((6*7))");
  ASSERT_TRUE(io->received().wait_for("started-42", 8000ms)) << io->received().text();

  Daemon outside(same);
  ASSERT_TRUE(outside.process().wait_output("Daemon ready", 10000ms)) << outside.process().output();
  EXPECT_EQ(outside.process().output().find("left by an earlier daemon"), std::string::npos)
      << outside.process().output();
  const std::size_t from = io->received().text().size();
  io->send("kill -0 $! && echo job-$((6*7))\r");
  EXPECT_TRUE(io->received().wait_for("job-42", 8000ms, from)) << io->received().text();
  EXPECT_EQ(json_member(ctl->request(R"({"type":"status"})"), "success"), "true");
  ctl->request(R"({"type":"shutdown"})", 5000ms);
  EXPECT_TRUE(inside.process().wait_exit(10000ms));
}

// A process that carries a daemon's mark without being in any of its sessions (a job that a scheduler
// started for a session, with its environment): the daemon shuts down cleanly, and the next start of the
// same daemon leaves it alone.
TEST(CleanShutdown, TheNextStartLeavesAMarkedBystanderAlone) {
  const TempDir shared;
  const std::map<std::string, std::string> same{{"VORLANE_PIPE_DIR", (shared.path() / "pipes").string()}};
  const auto pid_file = shared.path() / "bystander";
  std::optional<platform::HeldProcess> bystander;
  {
    Daemon first(same);
    auto ctl = first.control();
    ASSERT_TRUE(ctl);
    ASSERT_EQ(json_member(ctl->request(create_line("s")), "success"), "true");
    auto io = first.attach("s");
    ASSERT_TRUE(io);
    type_as_writer(*ctl, *io, "s", "echo \"ma\"\"rk=$VORLANE_STARTED_BY=\"");
    const std::regex mark_re("mark=([^=\r\n]+)=");
    std::smatch m;
    std::string text;  // what `m` points into
    ASSERT_TRUE(eventually(
        [&] {
          text = io->received().text();
          return std::regex_search(text, m, mark_re);
        },
        8000ms))
        << io->received().text();
    const std::string mark = m[1].str();
    ASSERT_EQ(
        std::system(fmt::format("env VORLANE_STARTED_BY='{}' sleep 1000 >/dev/null 2>&1 & echo $! > '{}'",
                                mark, pid_file.string())
                        .c_str()),
        0);
    int pid = 0;
    ASSERT_TRUE(eventually([&] { return bool(std::ifstream(pid_file) >> pid); }, 5000ms));
    auto held = platform::HeldProcess::hold(pid);
    ASSERT_TRUE(held);
    bystander = std::move(*held);
    EXPECT_EQ(ctl->request(R"({"type":"shutdown"})"), R"({"success":true,"message":"Shutdown initiated"})");
    const auto status = first.process().wait_exit(10000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0u) << first.process().output();
  }
  Daemon second(same);
  ASSERT_TRUE(second.process().wait_output("Daemon ready", 10000ms)) << second.process().output();
  EXPECT_EQ(second.process().output().find("left by an earlier daemon"), std::string::npos)
      << second.process().output();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(bystander->ended()) << "a bystander carrying the mark was ended";
  bystander->kill();
}

// Started by a launcher whose helper hands its own child to the daemon after the daemon started (the
// helper ends, and its child is re-parented to the daemon): a lost keeper's tree is ended without it.
TEST(AdoptedChild, IsNotEndedWithALostKeepersTree) {
  const TempDir dir;
  const auto pid_file = dir.path() / "helper-child";
  Daemon daemon({},
                {"-c", fmt::format("(sleep 300 & echo $! > '{}'; sleep 1) & exec '{}'", pid_file.string(),
                                   build_paths::kPtyDaemonBin)},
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

// A launcher's helper that hands its child to the daemon at the test's word, and a session's keeper killed
// right after the hand-over (before any orphan pass could note the child as handed over): the take-over
// spares the child, whether it was started before the session's keeper or after it, in the daemon's
// session or in one of its own (seen under the helper by an orphan pass before the hand-over, or not).
TEST(AdoptedChild, IsNotEndedByATakeOverRightAfterTheHandOver) {
  struct Case {
    std::string_view name;
    bool before_session;
    std::string_view start;  // how the helper starts it
    bool seen_by_orphan_pass;
  };
  // The daemon's orphan pass runs every 2 s.
  constexpr auto kOrphanPasses = 5000ms;
  for (const Case c :
       {Case{"started before the session", true, "sleep 300", false},
        Case{"started after the session", false, "sleep 300", false},
        Case{"started after the session in a session of its own", false, "setsid sleep 300", true},
        Case{"started after the session in a session of its own, handed over at once", false,
             "setsid sleep 300", false}}) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto pid_file = dir.path() / "helper-child";
    const auto start = dir.path() / "start";
    const auto hand = dir.path() / "hand";
    const auto wait_for = [](const std::filesystem::path& p) {
      return fmt::format("while [ ! -e '{}' ]; do sleep 0.02; done", p.string());
    };
    Daemon daemon({},
                  {"-c", fmt::format("({}; {} & echo $! > '{}'; {}) & exec '{}'", wait_for(start), c.start,
                                     pid_file.string(), wait_for(hand), build_paths::kPtyDaemonBin)},
                  "/bin/sh");
    ASSERT_TRUE(daemon.process().wait_output("Daemon ready", 10000ms)) << daemon.process().output();
    const int daemon_pid = static_cast<int>(daemon.process().pid());
    const auto start_child = [&] {
      std::ofstream{start};
      int child = 0;
      EXPECT_TRUE(eventually([&] { return bool(std::ifstream(pid_file) >> child); }, 10000ms));
      return child;
    };
    int child = c.before_session ? start_child() : 0;
    auto ctl = daemon.control();
    ASSERT_TRUE(ctl);
    JobsSession s = JobsSession::start(daemon, *ctl, "t", "sleep 1000 & echo j:$!:", 1);
    ASSERT_TRUE(s.ok()) << daemon.process().output();
    if (!c.before_session) child = start_child();
    ASSERT_GT(child, 0);
    auto held = platform::HeldProcess::hold(child);
    ASSERT_TRUE(held);
    if (c.seen_by_orphan_pass) std::this_thread::sleep_for(kOrphanPasses);
    std::ofstream{hand};
    ASSERT_TRUE(eventually(
        [&] {
          const auto info = platform::read_process(child);
          return info && info->ppid == daemon_pid;
        },
        10000ms));
    ::kill(s.keeper, SIGKILL);
    EXPECT_TRUE(daemon.process().wait_output("🧹 Reaped session t (process keeper lost)", 10000ms))
        << daemon.process().output();
    EXPECT_TRUE(eventually([&] { return s.held[0].ended(); }, kEndLimit)) << "the session's job";
    EXPECT_FALSE(held->ended()) << "the launcher's child was killed with the session";
    held->kill();
  }
}

// A steady stream of creates (and removals) from several clients: the orphan pass still runs, and a
// launcher's child that exited is collected meanwhile.
TEST(CreateStream, DoesNotStarveTheOrphanPass) {
  Daemon daemon({}, {"-c", fmt::format("sleep 1 & exec '{}'", build_paths::kPtyDaemonBin)}, "/bin/sh");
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
  // What timed out, by name.
  EXPECT_EQ(
      json_member(failed, "error"),
      fmt::format("Failed to spawn contained shell: process keeper: start a process: setting up the "
                  "process (its session, its terminal and its working folder {}) did not end within 10 s",
                  mount->folder().string()));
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

// How many processes descend from `pid`.
std::size_t descendants(int pid) {
  std::size_t n = 0;
  for (int child : children_of(pid)) n += 1 + descendants(child);
  return n;
}

// Creations on a folder the shell never manages to enter leave what waits there (the shell's set-up
// process and its keeper) for one creation at a time: while it waits, the next creation for that folder
// fails at once and starts nothing; other folders are served.
TEST(SilentFolder, FailedCreatesLeaveWaitingProcessesForOneAtATime) {
  constexpr int kCreates = 3;
  std::string why_not;
  auto mount = SilentMount::make(SilentMount::Held::kEnterFolder, why_not);
  if (!mount) GTEST_SKIP() << why_not;
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const int daemon_pid = static_cast<int>(daemon.process().pid());
  std::size_t after_first = 0;
  for (int i = 0; i < kCreates; ++i) {
    const std::string failed =
        ctl->request(create_line(fmt::format("h{}", i), "/bin/sh", mount->folder().string()), 30000ms);
    EXPECT_EQ(json_member(failed, "success"), "false") << failed;
    if (i == 0) {
      after_first = descendants(daemon_pid);
    } else {
      EXPECT_NE(failed.find("an earlier start of it there still waits on its file system"), std::string::npos)
          << failed;
    }
  }
  EXPECT_EQ(descendants(daemon_pid), after_first);
  EXPECT_EQ(json_member(ctl->request(create_line("elsewhere")), "success"), "true");
  mount.reset();
}

// Creations sent all at once for a folder the shell never manages to enter: one start waits there (its
// set-up process and its keeper), the others wait for it and then fail without starting anything.
TEST(SilentFolder, CreatesAllAtOnceLeaveWaitingProcessesForOne) {
  constexpr int kCreates = 24;
  std::string why_not;
  auto mount = SilentMount::make(SilentMount::Held::kEnterFolder, why_not);
  if (!mount) GTEST_SKIP() << why_not;
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const int daemon_pid = static_cast<int>(daemon.process().pid());
  const std::size_t before = descendants(daemon_pid);
  std::vector<std::unique_ptr<SocketClient>> creators;
  for (int i = 0; i < kCreates; ++i) {
    creators.push_back(SocketClient::connect(daemon.control_socket()));
    ASSERT_TRUE(creators.back());
  }
  for (int i = 0; i < kCreates; ++i)
    ASSERT_TRUE(
        creators[i]->send(create_line(fmt::format("a{}", i), "/bin/sh", mount->folder().string()) + "\n"));
  int refused = 0;
  for (int i = 0; i < kCreates; ++i) {
    const auto answer = creators[i]->read_line(60000ms);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(json_member(*answer, "success"), "false") << *answer;
    if (answer->find("an earlier start of it there still waits on its file system") != std::string::npos)
      ++refused;
  }
  EXPECT_EQ(refused, kCreates - 1);
  // The keeper and the shell's set-up process.
  EXPECT_LE(descendants(daemon_pid), before + 2);
  EXPECT_EQ(json_member(ctl->request(create_line("elsewhere")), "success"), "true");
  mount.reset();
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
  EXPECT_EQ(json_member(failed, "error"),
            fmt::format("Failed to spawn contained shell: process keeper: start a process: starting the "
                        "program {} did not end within 10 s",
                        mount->program().string()));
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
