// The program itself: command line, start-up, control socket framing and peer checks.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>

#include <fmt/format.h>

#include "daemon_harness.h"

namespace vorlane::pty::e2e {
namespace {

// When started as the foreign-uid helper, connect, ask for the status and report whether a reply came.
const int kConnectHelper = [] {
  const char* path = std::getenv("VORLANE_E2E_CONNECT_AS_HELPER");
  if (path == nullptr) return 0;
  auto connection = platform::connect_local(path);
  if (!connection) {
    std::printf("CONNECT-FAILED\n");
  } else {
    (void)connection->write_all(std::string_view("{\"type\":\"status\"}\n"));
    char buf[256];
    auto n = connection->read(std::as_writable_bytes(std::span(buf)));
    std::printf(n && *n > 0 ? "REPLY\n" : "NO-REPLY\n");
  }
  std::fflush(stdout);
  std::_Exit(0);
}();

constexpr std::string_view kUsage =
    "vorlane-pty-daemon 0.2.17\n"
    "\n"
    "PTY daemon for Vorlane terminal sessions.\n"
    "\n"
    "USAGE:\n"
    "  vorlane-pty-daemon [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "  -h, --help       Print help\n"
    "  -V, --version    Print version\n"
    "\n"
    "Running without options starts the daemon and binds its control socket.\n";

constexpr std::string_view kStatusReply =
    R"({"success":true,"protocolVersion":7,"exactResponse":{"capabilities":["exact-close","exact-resize",)"
    R"("exact-writer-state","exact-writer-transfer","action-receipts"]}})";

struct CliCase {
  std::string arg;
  std::string_view expected;
};

TEST(DaemonCommandLine, HelpAndVersionPrintAndExit) {
  const std::vector<CliCase> cases = {{"-h", kUsage},
                                      {"--help", kUsage},
                                      {"-V", "vorlane-pty-daemon 0.2.17\n"},
                                      {"--version", "vorlane-pty-daemon 0.2.17\n"}};
  for (const CliCase& c : cases) {
    TempDir dir;
    ProgramRun run(build_paths::kPtyDaemonBin, {c.arg}, {{"VORLANE_PIPE_DIR", (dir.path() / "p").string()}},
                   dir.path());
    auto status = run.wait_exit(5000ms);
    ASSERT_TRUE(status) << c.arg;
    EXPECT_EQ(status->code, 0u);
    run.wait_output("\n", 1000ms);
    EXPECT_TRUE(eventually([&] { return run.output() == c.expected; }, 2000ms))
        << c.arg << ": " << run.output();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "p")) << "no socket folder for " << c.arg;
  }
}

TEST(DaemonCommandLine, OtherArgumentsStartTheDaemon) {
  Daemon daemon({}, {"--bogus", "-h"});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->request(R"({"type":"status"})"), kStatusReply);
}

TEST(DaemonStartup, BannerAndStatusReply) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->request(R"({"type":"status"})"), kStatusReply);
  EXPECT_TRUE(daemon.process().wait_output(
      "[daemon] protocol 7 capabilities: exact-close exact-resize exact-writer-state exact-writer-transfer "
      "action-receipts",
      2000ms));
  EXPECT_TRUE(daemon.process().wait_output(
      fmt::format("✅ Daemon ready, accepting connections on vorlane-daemon-control-default-{}",
                  daemon.process().pid()),
      2000ms));
}

TEST(DaemonStartup, AppIdNamesTheControlSocket) {
  Daemon daemon(std::map<std::string, std::string>{{"VORLANE_APP_ID", "ide"}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl) << daemon.control_socket();
  EXPECT_EQ(ctl->request(R"({"type":"status"})"), kStatusReply);
}

// A daemon started with SIGHUP and SIGINT ignored (as `nohup` or a shell's `trap` leave them) keeps them
// ignored, and its sessions live on; SIGTERM still ends it.
TEST(DaemonStartup, SignalsIgnoredAtStartStayIgnored) {
  Daemon daemon({}, {"-c", fmt::format("trap '' HUP INT; exec '{}'", build_paths::kPtyDaemonBin)}, "/bin/sh");
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl) << daemon.process().output();
  ASSERT_EQ(
      json_member(ctl->request(R"({"type":"create-session","sessionId":"ig","shell":"/bin/sh"})"), "success"),
      "true");
  auto io = daemon.attach("ig");
  ASSERT_TRUE(io);
  EXPECT_TRUE(daemon.process().wait_output(
      "🛑 SIGTERM ends the daemon as a shutdown request does; SIGINT and SIGHUP were ignored when it "
      "started and stay ignored",
      2000ms))
      << daemon.process().output();
  const int pid = static_cast<int>(daemon.process().pid());
  for (int sig : {SIGHUP, SIGINT}) ASSERT_EQ(::kill(pid, sig), 0);
  // Well past the daemon's shutdown poll: it is still there, and so is the session.
  EXPECT_FALSE(daemon.process().wait_exit(2000ms)) << daemon.process().output();
  type_as_writer(*ctl, *io, "ig", "echo alive-$((6*7))");
  EXPECT_TRUE(io->received().wait_for("alive-42", kPatience)) << daemon.process().output();
  EXPECT_EQ(ctl->request(R"({"type":"status"})"), kStatusReply);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(daemon.process().wait_exit(kPatience));
}

TEST(DaemonStartup, TheTerminationSignalsAreNamedAtStart) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  EXPECT_TRUE(daemon.process().wait_output(
      "🛑 SIGTERM, SIGINT and SIGHUP end the daemon as a shutdown request does", 2000ms))
      << daemon.process().output();
}

TEST(ControlSocket, BadLinesGetInvalidCommandAndTheConnectionGoesOn) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  for (std::string_view bad : {"this is not json", "{}", "", "   ", R"({"type":"status"}{"type":"status"})",
                               R"({"type":"no-such-kind"})"}) {
    const std::string reply = ctl->request(bad);
    EXPECT_TRUE(reply.starts_with(R"({"success":false,"error":"Invalid command: )"))
        << bad << " -> " << reply;
  }
  EXPECT_NE(ctl->request(R"({"type":"status"}{"x":1})").find("trailing characters"), std::string::npos);
  // Several requests in one write, one ending in CR LF, are answered in order.
  ASSERT_TRUE(ctl->send("{\"type\":\"status\"}\r\n{\"type\":\"list-sessions\"}\n"));
  EXPECT_EQ(ctl->read_line(), kStatusReply);
  EXPECT_EQ(ctl->read_line(), R"({"success":true,"message":"[]"})");
}

TEST(ControlSocket, InvalidUtf8EndsTheConnectionWithoutReply) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ctl->send("{\"type\":\"st\xff\"}\n"));
  EXPECT_TRUE(ctl->wait_closed(kPatience));
  EXPECT_EQ(ctl->received().text(), "");
}

TEST(ControlSocket, ALineOver4MiBIsRefusedAndTheConnectionClosed) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  std::string huge = R"({"type":"status","pad":")";
  huge.append(4 * 1024 * 1024 + 16, 'x');
  ctl->send(huge);
  auto line = ctl->read_line(5000ms);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"success":false,"error":"Request line exceeds 4194304 bytes"})");
  EXPECT_TRUE(ctl->wait_closed(kPatience));
  // The daemon itself is fine.
  auto other = daemon.control();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->request(R"({"type":"status"})"), kStatusReply);
}

bool running_as_root() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return line.find_first_not_of("\t 0", 4) == std::string::npos;
  }
  return false;
}

TEST(ControlSocket, APeerOfAnotherUidIsRefused) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to connect as another uid";
  Daemon daemon;
  ASSERT_TRUE(daemon.control());  // the socket is up
  // This test binary, run again as another uid that can still reach the socket file (DAC override), plays
  // the foreign client.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ProgramRun helper(
      "setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override,+dac_read_search",
       "--ambient-caps=+dac_override,+dac_read_search", self},
      {{"VORLANE_E2E_CONNECT_AS_HELPER", daemon.control_socket().string()}}, daemon.work_dir());
  ASSERT_TRUE(helper.wait_exit(kPatience));
  helper.wait_output("REPLY", 2000ms);
  EXPECT_NE(helper.output().find("NO-REPLY"), std::string::npos) << helper.output();
  EXPECT_TRUE(daemon.process().wait_output("uid 65534", kPatience)) << daemon.process().output();
  // Same-uid clients are still served.
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->request(R"({"type":"status"})"), kStatusReply);
}

}  // namespace
}  // namespace vorlane::pty::e2e
