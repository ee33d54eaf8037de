// Which keeper holds a session's tree, and what is said when it fails: the keeper program beside the
// daemon when it is there and can be run, else a forked keeper named as the program is; the choice is
// logged once at start; a keeper that fails is reported as the keeper's failure, and one that never
// answers is killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "daemon_harness.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kBuiltDaemon = build_paths::kPtyDaemonBin;
const fs::path kBuiltKeeper = kBuiltDaemon.parent_path() / "vorlane-pty-keeper";
// The keeper's name as the system shows it (15 bytes at most).
constexpr std::string_view kKeeperComm = "vorlane-pty-kee";

enum class KeeperFile { kPresent, kMissing, kNotExecutable, kHangs };

// A copy of the daemon in a folder of its own, with the keeper beside it as `keeper` says. A hanging keeper
// writes its pid to "keeper.pid" beside it, then sleeps.
struct Install {
  TempDir dir;
  fs::path daemon = dir.path() / "vorlane-pty-daemon";
  fs::path keeper = dir.path() / "vorlane-pty-keeper";
  fs::path keeper_pid = dir.path() / "keeper.pid";

  explicit Install(KeeperFile file) {
    fs::copy_file(kBuiltDaemon, daemon);
    switch (file) {
      case KeeperFile::kPresent:
        fs::copy_file(kBuiltKeeper, keeper);
        break;
      case KeeperFile::kMissing:
        break;
      case KeeperFile::kNotExecutable:
        fs::copy_file(kBuiltKeeper, keeper);
        fs::permissions(keeper, fs::perms::owner_read | fs::perms::owner_write);
        break;
      case KeeperFile::kHangs:
        std::ofstream(keeper) << fmt::format("#!/bin/sh\necho $$ > {}\nexec sleep 1000\n",
                                             keeper_pid.string());
        fs::permissions(keeper, fs::perms::owner_all);
        break;
    }
  }
};

// Creates session `id` and returns its keeper's pid (the shell's parent), 0 when that fails.
int create_and_find_keeper(Daemon& daemon, SocketClient& ctl, std::string_view id) {
  const std::string created =
      ctl.request(fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"/bin/sh"}})", id));
  EXPECT_EQ(json_member(created, "success"), "true") << created;
  auto io = daemon.attach(id);
  if (!io) return 0;
  type_as_writer(ctl, *io, id, "echo sh:$$:");
  const std::regex re("sh:([0-9]+):");
  std::string text;  // outlives the match, which points into it
  std::smatch m;
  if (!eventually(
          [&] {
            text = io->received().text();
            return std::regex_search(text, m, re);
          },
          8000ms))
    return 0;
  const auto shell = platform::read_process(std::stoi(m[1].str()));
  return shell ? shell->ppid : 0;
}

struct ChoiceCase {
  std::string name;
  KeeperFile file;
  bool forked;
};

class KeeperChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(KeeperChoice, IsLoggedAtStartAndKeepsTheSession) {
  Install install(GetParam().file);
  Daemon daemon({}, {}, install.daemon);
  ASSERT_TRUE(daemon.process().wait_output("Daemon ready", kPatience)) << daemon.process().output();
  const std::string expected = GetParam().forked
                                   ? "sessions use a forked process keeper"
                                   : fmt::format("🛡️ Process keeper: {}", install.keeper.string());
  EXPECT_NE(daemon.process().output().find(expected), std::string::npos) << daemon.process().output();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const int keeper = create_and_find_keeper(daemon, *ctl, "s");
  ASSERT_GT(keeper, 1) << daemon.process().output();
  const auto info = platform::read_process(keeper);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->comm, kKeeperComm);
  EXPECT_EQ(ctl->request(R"({"type":"remove-session","sessionId":"s"})"),
            R"({"success":true,"message":"Session process tree terminated and reaped"})");
}

INSTANTIATE_TEST_SUITE_P(EveryKeeperFile, KeeperChoice,
                         testing::Values(ChoiceCase{"Present", KeeperFile::kPresent, false},
                                         ChoiceCase{"Missing", KeeperFile::kMissing, true},
                                         ChoiceCase{"NotExecutable", KeeperFile::kNotExecutable, true}),
                         [](const auto& info) { return info.param.name; });

// The keeper program is removed while the daemon runs: sessions still start, under a forked keeper.
TEST(KeeperStart, AKeeperRemovedAfterStartFallsBackToAForkedOne) {
  Install install(KeeperFile::kPresent);
  Daemon daemon({}, {}, install.daemon);
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const int first = create_and_find_keeper(daemon, *ctl, "a");
  ASSERT_GT(first, 1) << daemon.process().output();
  ASSERT_EQ(platform::read_process(first).value_or(platform::ProcessInfo{}).exe, install.keeper);
  fs::remove(install.keeper);
  const int keeper = create_and_find_keeper(daemon, *ctl, "r");
  ASSERT_GT(keeper, 1) << daemon.process().output();
  const auto info = platform::read_process(keeper);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->comm, kKeeperComm);
}

// A keeper that never answers fails the creation as the keeper's failure, within its start limit, and is
// not left running.
TEST(KeeperStart, AKeeperThatHangsIsKilledAndReported) {
  Install install(KeeperFile::kHangs);
  Daemon daemon({}, {}, install.daemon);
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string created =
      ctl->request(R"({"type":"create-session","sessionId":"h","shell":"/bin/sh"})", 30000ms);
  EXPECT_EQ(json_member(created, "success"), "false") << created;
  EXPECT_TRUE(json_member(created, "error")
                  .value_or("")
                  .starts_with("Failed to spawn contained shell: process keeper: "))
      << created;
  int pid = 0;
  std::ifstream(install.keeper_pid) >> pid;
  ASSERT_GT(pid, 1);
  // Held, so that the clean-up kill reaches this process only; one that ended already is gone.
  const auto held = platform::HeldProcess::hold(pid);
  if (!held) return;
  EXPECT_TRUE(eventually([&] { return held->ended(); }, 5000ms));
  held->kill();  // leave nothing behind even when the check failed
}

}  // namespace
}  // namespace vorlane::pty::e2e
