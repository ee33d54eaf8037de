// When the activity log stores a tool call, against the real daemon: a header is stored as soon as its
// row is complete, also while the session then stays quiet; one whose row is still being drawn when the
// daemon shuts down (a signal or a request) is stored before the daemon ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon_harness.h"
#include "test_support.h"

namespace vorlane::pty::e2e {
namespace {

using pty_log::testing::query;

const std::filesystem::path kDbRelative = "Vorlane/protocols/oxel/database/quorin-term.db";
// Far more than storing takes on a loaded machine; before the fix the header was not stored until more
// output came, however long the session stayed quiet.
constexpr auto kStoredWithin = 15000ms;
constexpr int kShutdownRounds = 10;

// A "shell" that runs `body` and then stays quiet.
std::filesystem::path write_script(const std::filesystem::path& dir, std::string_view name,
                                   std::string_view body) {
  const auto path = dir / (std::string(name) + ".sh");
  std::ofstream(path) << "#!/bin/sh\n" << body << "exec sleep 60\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string create_json(std::string_view id, const std::filesystem::path& script) {
  return fmt::format(
      R"({{"type":"create-session","sessionId":"{}","shell":"{}","ptyLogShadow":"legacy_write"}})", id,
      script.string());
}

std::vector<std::string> stored_targets(const std::filesystem::path& db, std::string_view id) {
  return query(db,
               fmt::format("SELECT target FROM parsed_activities WHERE session_id = '{}' ORDER BY id", id));
}

// Three tool calls, each a header, its result line and a line feed, in reads of their own; then the
// assistant waits (for a long tool run, for the user's approval).
TEST(ActivityLogTiming, ThreeCompleteHeadersAreStoredWhileTheSessionIsQuiet) {
  pty_log::testing::TempDir data;
  pty_log::testing::TempDir scripts;
  Daemon daemon({{"XDG_DATA_HOME", data.path().string()}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const auto script =
      write_script(scripts.path(), "three",
                   "for f in one two three; do\n"
                   "  printf '\\342\\217\\272 Read(docs/%s.md)\\n  \\342\\216\\277  Read 20 lines\\n' $f\n"
                   "  sleep 0.2\n"
                   "done\n"
                   "echo done > '" +
                       (scripts.path() / "printed").string() + "'\n");
  const std::string reply = ctl->request(create_json("quiet", script));
  ASSERT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"active"})"), std::string::npos)
      << reply;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(scripts.path() / "printed"); }, 20000ms));
  const std::vector<std::string> all = {"docs/one.md", "docs/two.md", "docs/three.md"};
  std::vector<std::string> got;
  EXPECT_TRUE(eventually(
      [&] {
        got = stored_targets(data.path() / kDbRelative, "quiet");
        return got == all;
      },
      kStoredWithin))
      << fmt::format("stored: {}", fmt::join(got, ", "));
}

enum class Ending { kSignal, kRequest };

// A daemon whose one session drew a header and left the cursor at its end (nothing more was drawn), ended
// by SIGTERM or by a shutdown request: the header is in the database once the daemon has ended.
class WaitingAtShutdown {
 public:
  WaitingAtShutdown(const std::filesystem::path& scripts, Ending ending)
      : ending_(ending),
        daemon_(std::make_unique<Daemon>(
            std::map<std::string, std::string>{{"XDG_DATA_HOME", data_.path().string()}})) {
    script_ = write_script(scripts, ending == Ending::kSignal ? "sigterm" : "request",
                           "printf '\\342\\217\\272 Read(docs/waiting.md)'\n");
  }
  // Starts the session and waits until its output was read.
  ::testing::AssertionResult start() {
    ctl_ = daemon_->control();
    if (!ctl_) return ::testing::AssertionFailure() << "no control connection";
    const std::string reply = ctl_->request(create_json("waiting", script_));
    if (reply.find(R"("state":"active")") == std::string::npos) return ::testing::AssertionFailure() << reply;
    if (!daemon_->process().wait_output("PTY read", 20000ms))
      return ::testing::AssertionFailure() << daemon_->process().output();
    return ::testing::AssertionSuccess();
  }
  void end() {
    if (ending_ == Ending::kSignal) {
      ::kill(static_cast<int>(daemon_->process().pid()), SIGTERM);
    } else {
      ctl_->request(R"({"type":"shutdown"})");
    }
  }
  ::testing::AssertionResult stored() {
    if (!daemon_->process().wait_exit(20000ms))
      return ::testing::AssertionFailure() << "the daemon did not end";
    const auto got = stored_targets(data_.path() / kDbRelative, "waiting");
    if (got != std::vector<std::string>{"docs/waiting.md"})
      return ::testing::AssertionFailure()
             << fmt::format("stored: [{}]\n", fmt::join(got, ", ")) << daemon_->process().output();
    return ::testing::AssertionSuccess();
  }

 private:
  Ending ending_;
  pty_log::testing::TempDir data_;
  std::unique_ptr<Daemon> daemon_;
  std::filesystem::path script_;
  std::unique_ptr<SocketClient> ctl_;
};

TEST(ActivityLogShutdown, AHeaderWaitingAtSigtermOrAShutdownRequestIsStored) {
  pty_log::testing::TempDir scripts;
  int lost_at_signal = 0;
  int lost_at_request = 0;
  for (int round = 0; round < kShutdownRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // One daemon of each ending at once, so that the rounds take half the time.
    WaitingAtShutdown signal(scripts.path(), Ending::kSignal);
    WaitingAtShutdown request(scripts.path(), Ending::kRequest);
    ASSERT_TRUE(signal.start());
    ASSERT_TRUE(request.start());
    signal.end();
    request.end();
    const auto at_signal = signal.stored();
    const auto at_request = request.stored();
    lost_at_signal += at_signal ? 0 : 1;
    lost_at_request += at_request ? 0 : 1;
    EXPECT_TRUE(at_signal) << "SIGTERM";
    EXPECT_TRUE(at_request) << "shutdown request";
  }
  EXPECT_EQ(lost_at_signal, 0);
  EXPECT_EQ(lost_at_request, 0);
}

}  // namespace
}  // namespace vorlane::pty::e2e
