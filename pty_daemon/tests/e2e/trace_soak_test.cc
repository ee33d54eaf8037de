// Traced sessions under sustained load against the real daemon, bounded by the environment: CI runs a
// few sessions for a few seconds; the soak run (VORLANE_TRACE_SOAK_SESSIONS=8 or 16,
// VORLANE_TRACE_SOAK_SECONDS=60, VORLANE_TRACE_MEMORY_SESSIONS=20) prints the figures of record.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "trace_harness.h"

namespace vorlane::pty::e2e {
namespace {

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string create_session(SocketClient& ctl, const std::string& id, bool traced) {
  return ctl.request(traced ? traced_session_json(id, "best_effort")
                            : R"({"type":"create-session","sessionId":")" + id + R"(","shell":"/bin/sh"})",
                     30000ms);
}

std::string list_state(const std::string& list, const std::string& id) {
  const auto at = list.find(R"(\"id\":\")" + id + R"(\")");
  if (at == std::string::npos) return "";
  const std::string key = R"(\"traceCaptureState\":\")";
  const auto s = list.find(key, at);
  if (s == std::string::npos) return "";
  const auto from = s + key.size();
  return list.substr(from, list.find('\\', from) - from);
}

TEST(TraceSoak, StreamingTracedSessionsStayTracedAndAreSealed) {
  const std::size_t sessions = env_count("VORLANE_TRACE_SOAK_SESSIONS", 2);
  const std::size_t seconds = env_count("VORLANE_TRACE_SOAK_SECONDS", 3);
  TempDir files;
  const auto source = files.path() / "source.txt";
  {
    std::ofstream out(source);
    for (int i = 0; i < 100000; ++i) out << "streaming line " << i << " of the traced output source file\n";
  }
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  std::vector<std::unique_ptr<SocketClient>> writers;
  for (std::size_t i = 0; i < sessions; ++i) {
    const std::string id = "soak" + std::to_string(i);
    const std::string created = create_session(*ctl, id, true);
    ASSERT_NE(created.find(R"("state":"active")"), std::string::npos) << created;
    writers.push_back(writer_for(daemon, *ctl, id));
    ASSERT_TRUE(writers.back());
    writers.back()->send("while :; do cat " + source.string() + "; done\r");
  }
  // The soak's duration (the load, not a wait for a condition).
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  std::size_t failed = 0;
  for (std::size_t i = 0; i < sessions; ++i) {
    const std::string state = list_state(list, "soak" + std::to_string(i));
    if (state != "active") ++failed;
  }
  for (std::size_t i = 0; i < sessions; ++i)
    EXPECT_EQ(json_member(
                  ctl->request(R"({"type":"remove-session","sessionId":"soak)" + std::to_string(i) + R"("})",
                               30000ms),
                  "success"),
              "true");
  std::uint64_t sequences = 0;
  std::uint64_t events = 0;
  std::size_t sealed = 0;
  for (const std::string& row : query(traced.db(),
                                      "SELECT committed_end_key || ' ' || event_count_key || ' ' || "
                                      "state FROM trace_state")) {
    std::istringstream in(row);
    std::uint64_t end = 0, count = 0;
    std::string state;
    in >> end >> count >> state;
    sequences += end;
    events += count;
    sealed += state == "sealed" ? 1 : 0;
  }
  const double gapped = sequences == 0 ? 0.0 : 100.0 * double(sequences - events) / double(sequences);
  std::cout << fmt::format(
      "trace soak: {} sessions, {} s: {} events, {} gapped ({:.2f} %), {} of {} sealed, "
      "{} failed\n",
      sessions, seconds, sequences, sequences - events, gapped, sealed, sessions, failed);
  EXPECT_EQ(failed, 0u) << list;
  EXPECT_EQ(sealed, sessions);
}

std::uint64_t resident_kib(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

TEST(TraceSoak, TracedSessionsCostAtMostTwiceTheMemoryOfUntracedOnes) {
  const std::size_t sessions = env_count("VORLANE_TRACE_MEMORY_SESSIONS", 5);
  std::uint64_t kib[2] = {0, 0};
  for (const bool with_trace : {false, true}) {
    TracedDaemon run;
    auto ctl = run.daemon().control();
    ASSERT_TRUE(ctl);
    for (std::size_t i = 0; i < sessions; ++i) {
      const std::string id = "m" + std::to_string(i);
      const std::string created = create_session(*ctl, id, with_trace);
      ASSERT_EQ(json_member(created, "success"), "true") << created;
      auto io = run.daemon().attach(id);
      ASSERT_TRUE(io);
      type_as_writer(*ctl, *io, id, "echo ready-$((20+" + std::to_string(i) + "))");
      ASSERT_TRUE(io->received().wait_for("ready-" + std::to_string(20 + i), kPatience));
    }
    kib[with_trace ? 1 : 0] = resident_kib(run.daemon().process().pid());
  }
  const double ratio = double(kib[1]) / double(kib[0]);
  std::cout << fmt::format("trace memory: {} sessions: {} KiB untraced, {} KiB traced, ratio {:.2f}\n",
                           sessions, kib[0], kib[1], ratio);
  EXPECT_LE(ratio, 2.0);
}

}  // namespace
}  // namespace vorlane::pty::e2e
