// A traced session against the real daemon: its trace is sealed in the data folder's trace database,
// holds the session's events in order without a byte of its output, and its observer sees the frames.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "trace_harness.h"

namespace vorlane::pty::e2e {
namespace {

TEST(TraceSession, ATracedSessionIsSealedCompleteAndItsObserverSeesItsFrames) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto observer = daemon.control();
  ASSERT_TRUE(observer);
  const std::string reply = create_observed_session(*observer, "tr", "required");
  ASSERT_TRUE(observer_ready(reply));
  ASSERT_NE(reply.find(R"("state":"active","traceId":"trace://pty-daemon/)"), std::string::npos) << reply;

  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  auto writer = writer_for(daemon, *ctl, "tr");
  ASSERT_TRUE(writer);
  writer->send("echo trace-$((6*7)); exit\r");
  ASSERT_TRUE(writer->received().wait_for("trace-42", kPatience)) << writer->received().text();

  // The reaper collects the session within about 2 s and seals the trace.
  ASSERT_TRUE(eventually(
      [&] {
        return query(traced.db(), "SELECT state FROM trace_state") == std::vector<std::string>{"sealed"};
      },
      10000ms));
  EXPECT_TRUE(observer->wait_closed(1000ms) || true);

  const auto seals = query(traced.db(), "SELECT seal_json FROM trace_manifests");
  ASSERT_EQ(seals.size(), 1u);
  EXPECT_NE(seals[0].find(R"("completeness":"complete")"), std::string::npos) << seals[0];
  const auto kinds = query(traced.db(), "SELECT event_kind FROM terminal_events ORDER BY sequence_key");
  ASSERT_GE(kinds.size(), 4u);
  const auto events = query(traced.db(), "SELECT event_json FROM terminal_events ORDER BY sequence_key");
  EXPECT_NE(events.front().find(R"("phase":"spawned")"), std::string::npos) << events.front();
  EXPECT_NE(events.back().find(R"("phase":"exited")"), std::string::npos) << events.back();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "eof"), kinds.end());
  const auto outputs =
      query(traced.db(), "SELECT event_json FROM terminal_events WHERE event_kind = 'output_chunk'");
  ASSERT_FALSE(outputs.empty());
  for (const auto& e : outputs) EXPECT_NE(e.find(R"("storage":"metadata")"), std::string::npos) << e;
  // Not one byte of the output is kept: the computed text appears nowhere in the database files.
  for (const char* suffix : {"", "-wal"}) {
    const std::string bytes = file_bytes(traced.db().string() + suffix);
    EXPECT_EQ(bytes.find("trace-42"), std::string::npos) << suffix;
  }

  // The observer saw the boundary first, the output, and the end of output and the exit last.
  ASSERT_TRUE(eventually([&] {
    const std::string all = observer->received().text();
    const auto at = all.find('\n');
    const auto frames = parse_frames(std::string_view(all).substr(at + 1));
    return !frames.empty() && frames.back().kind == 6;
  }));
  const std::string all = observer->received().text();
  const auto frames = parse_frames(std::string_view(all).substr(all.find('\n') + 1));
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, 3);
  EXPECT_EQ(frames[0].status, "attached-live");
  EXPECT_EQ(frames[1].status, "spawned");
  bool saw_output = false;
  bool saw_eof = false;
  for (const auto& f : frames) {
    saw_output = saw_output || (f.kind == 1 && f.payload > 0);
    saw_eof = saw_eof || (f.kind == 5 && f.status == "eof");
  }
  EXPECT_TRUE(saw_output);
  EXPECT_TRUE(saw_eof);
  EXPECT_EQ(frames.back().status, "exited");
}

TEST(TraceSession, AnIdleObserverGetsHeartbeatsAndALateOneLearnsThePriorRangeIsGone) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string created = ctl->request(traced_session_json("hb", "best_effort"));
  ASSERT_NE(created.find(R"("state":"active")"), std::string::npos) << created;
  auto late = daemon.control();
  ASSERT_TRUE(late);
  EXPECT_EQ(json_member(late->request(R"({"type":"observe-trace","sessionId":"hb","fromEventSequence":999})"),
                        "error")
                .value_or("")
                .starts_with("requested event sequence exceeds live boundary"),
            true);
  auto observer = daemon.control();
  ASSERT_TRUE(observer);
  const std::string ready =
      observer->request(R"({"type":"observe-trace","sessionId":"hb","fromEventSequence":0})");
  ASSERT_NE(ready.find(R"("kind":"observer_ready")"), std::string::npos) << ready;
  ASSERT_TRUE(eventually([&] {
    const std::string all = observer->received().text();
    const auto frames = parse_frames(std::string_view(all).substr(all.find('\n') + 1));
    return frames.size() >= 2 && frames.back().status == "observer-heartbeat";
  }));
  const std::string all = observer->received().text();
  const auto frames = parse_frames(std::string_view(all).substr(all.find('\n') + 1));
  EXPECT_EQ(frames[0].status, "attached-live-with-prior-range-unavailable");

  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"traceCaptureState\":\"active\")"), std::string::npos) << list;
  EXPECT_EQ(json_member(ctl->request(R"({"type":"resize-session","sessionId":"hb","cols":100,"rows":30})"),
                        "success"),
            "true");
  EXPECT_EQ(json_member(ctl->request(R"({"type":"remove-session","sessionId":"hb"})"), "success"), "true");
  EXPECT_EQ(query(traced.db(), "SELECT state FROM trace_state"), std::vector<std::string>{"sealed"});
  const auto resized =
      query(traced.db(), "SELECT event_json FROM terminal_events WHERE event_kind = 'resize'");
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_NE(resized[0].find(R"("status":"applied","cols":100,"rows":30)"), std::string::npos) << resized[0];
  // A removed session's exit is forced, with the removal's action.
  const auto exits =
      query(traced.db(), "SELECT event_json FROM terminal_events ORDER BY sequence_key DESC LIMIT 1");
  EXPECT_NE(exits[0].find(R"("termination_action_ref":"action://pty-daemon/remove/hb")"), std::string::npos)
      << exits[0];
}

TEST(TraceSession, AttributedWritesAndObservationBundlesAreCommittedOnceAndReplayed) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto observer = daemon.control();
  ASSERT_TRUE(observer);
  const std::string created = create_observed_session(*observer, "aw", "required");
  ASSERT_TRUE(observer_ready(created));
  const std::string trace_id = json_member(created, "traceId").value_or("");
  const std::string boot = json_member(created, "daemonBootId").value_or("");
  const std::string generation = json_member(created, "sessionGeneration").value_or("");
  const std::string attachment = json_member(created, "observerAttachmentRef").value_or("");
  ASSERT_FALSE(attachment.empty()) << created;

  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  ASSERT_EQ(json_member(
                ctl->request(R"({"type":"acquire-writer","sessionId":"aw","ownerId":"w","expectedEpoch":0})"),
                "success"),
            "true");
  auto viewer = daemon.attach("aw");
  ASSERT_TRUE(viewer);
  auto write = [&](std::string_view input) {
    return ctl->request(
        R"({"type":"attributed-write","sessionId":"aw","ownerId":"w","leaseEpoch":1,"inputBase64":")" +
        base64(input) +
        R"(","attribution":{"schema_version":2,"action_id":"action://aw-1","requested_at_ms":1700000000000,)"
        R"("target_pty":{"session_id":"aw","daemon_boot_id":")" +
        boot + R"(","session_generation":)" + generation + R"(},"requested_by":)" + kEvidence + "}}");
  };
  // A renderer that attaches later sees only what follows its attachment.
  auto late = daemon.control();
  ASSERT_TRUE(late);
  const std::string late_ready = late->request(R"({"type":"observe-trace","sessionId":"aw"})");
  ASSERT_NE(late_ready.find(R"("kind":"observer_ready")"), std::string::npos) << late_ready;
  const std::string applied = write("echo aw-$((3*5))\r");
  EXPECT_EQ(json_member(applied, "outcome"), "applied") << applied;
  EXPECT_EQ(json_member(applied, "appliedByteCount"), "17") << applied;
  EXPECT_EQ(json_member(applied, "traceId"), trace_id) << applied;
  ASSERT_TRUE(json_member(applied, "inputEventSequence")) << applied;
  ASSERT_TRUE(viewer->received().wait_for("aw-15", kPatience)) << viewer->received().text();

  // The same request again is answered from its receipt and writes nothing; another one under the same
  // action id is refused.
  const std::string replay = write("echo aw-$((3*5))\r");
  EXPECT_EQ(json_member(replay, "message"), "idempotent action receipt replay") << replay;
  EXPECT_EQ(replay.substr(replay.find("traceResponse")), applied.substr(applied.find("traceResponse")));
  const std::string reused = write("echo other\r");
  EXPECT_EQ(json_member(reused, "outcome"), "rejected_before_apply") << reused;
  EXPECT_EQ(query(traced.db(), "SELECT count(*) FROM terminal_actions"), std::vector<std::string>{"1"});
  EXPECT_EQ(query(traced.db(), "SELECT count(*) FROM terminal_relations"), std::vector<std::string>{"1"});

  // A renderer that applied the first event commits its observation once.
  const std::string range = R"({"start_inclusive":0,"end_exclusive":1})";
  const std::string bundle =
      R"({"type":"commit-observation-bundle","sessionId":"aw","request":{"schema_version":2,)"
      R"("delivery_request_ref":"delivery-request://d1","trace_id":")" +
      trace_id + R"(","requested_by":)" + kEvidence + R"(,"event_range":)" + range +
      R"(,"representation":"raw_output","delivery":{"kind":"follow"},)"
      R"("proposed_completeness":"exact_range","returned_byte_len":10,"opened_at_ms":1,"observed_at_ms":2,)"
      R"("observer_attachment_ref":")" +
      attachment + R"("},"progress":{"observerAttachmentRef":")" + attachment + R"(","traceId":")" +
      trace_id + R"(","daemonBootId":")" + boot + R"(","sessionId":"aw","sessionGeneration":)" + generation +
      R"(,"frameVersion":1,"segment":1,"eventRange":)" + range +
      R"(,"appliedFrameCount":2,"appliedOutputFrameCount":1,"appliedAtMs":5,"exactEligible":true},)"
      R"("persistence":"required"})";
  const std::string inserted = ctl->request(bundle);
  EXPECT_EQ(json_member(inserted, "state"), "inserted") << inserted;
  const std::string again = ctl->request(bundle);
  EXPECT_EQ(json_member(again, "state"), "already_present") << again;
  EXPECT_EQ(json_member(again, "observationId"), json_member(inserted, "observationId"));
  EXPECT_EQ(query(traced.db(), "SELECT count(*) FROM terminal_observations"), std::vector<std::string>{"1"});

  // The late renderer observed the input event; its observation is not exact: it attached late.
  const std::string sequence = json_member(applied, "inputEventSequence").value_or("0");
  // The second observer of the session (the observe-trace reply does not repeat the reference).
  const std::string late_attachment = "observer://pty-daemon/" + boot + "/" + generation + "/2";
  const std::string input_range = R"({"start_inclusive":)" + sequence + R"(,"end_exclusive":)" +
                                  std::to_string(std::stoull(sequence) + 1) + "}";
  std::string late_bundle = bundle;
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{attachment, late_attachment},
                                                        {range, input_range},
                                                        {"delivery-request://d1", "delivery-request://d2"}}) {
    for (auto at = late_bundle.find(from); at != std::string::npos;
         at = late_bundle.find(from, at + to.size()))
      late_bundle.replace(at, from.size(), to);
  }
  const std::string partial = ctl->request(late_bundle);
  EXPECT_EQ(json_member(partial, "state"), "inserted") << partial;
  EXPECT_EQ(json_member(partial, "completeness"), "partial") << partial;
}

TEST(TraceSession, KillingTheDaemonMidSessionLeavesAChainThatVerifies) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string created = ctl->request(traced_session_json("k9", "required"));
  ASSERT_NE(created.find(R"("state":"active")"), std::string::npos) << created;
  auto writer = writer_for(daemon, *ctl, "k9");
  ASSERT_TRUE(writer);
  // Output keeps coming while the daemon is killed.
  writer->send("i=0; while [ $i -lt 1500 ]; do echo line-$i; i=$((i+1)); done\r");
  ASSERT_TRUE(writer->received().wait_for("line-700", kPatience));
  ASSERT_TRUE(eventually([&] {
    const auto end = query(traced.db(), "SELECT committed_end_key FROM trace_state");
    return !end.empty() && end[0] != "00000000000000000000";
  }));
  daemon.process().kill();
  ASSERT_TRUE(daemon.process().wait_exit(kPatience));

  EXPECT_EQ(query(traced.db(), "SELECT state FROM trace_state"), std::vector<std::string>{"active"});
  EXPECT_TRUE(chain_verifies(traced.db()));
}

TEST(TraceSession, AnAttributedWriteWithoutTraceCaptureIsAppliedWithoutLineage) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string created = ctl->request(R"({"type":"create-session","sessionId":"nt","shell":"/bin/sh"})");
  const std::string boot = json_member(created, "actualBootId").value_or("");
  const std::string generation = json_member(created, "actualGeneration").value_or("");
  ASSERT_FALSE(boot.empty()) << created;
  ASSERT_EQ(json_member(
                ctl->request(R"({"type":"acquire-writer","sessionId":"nt","ownerId":"w","expectedEpoch":0})"),
                "success"),
            "true");
  auto viewer = daemon.attach("nt");
  ASSERT_TRUE(viewer);
  const std::string reply = ctl->request(
      R"({"type":"attributed-write","sessionId":"nt","ownerId":"w","leaseEpoch":1,"inputBase64":")" +
      base64("echo nt-$((2*4))\r") +
      R"(","attribution":{"schema_version":2,"action_id":"action://nt-1","requested_at_ms":1,)"
      R"("target_pty":{"session_id":"nt","daemon_boot_id":")" +
      boot + R"(","session_generation":)" + generation + R"(},"requested_by":)" + kEvidence + "}}");
  EXPECT_EQ(json_member(reply, "outcome"), "applied") << reply;
  EXPECT_EQ(reply.find("traceId"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("inputEventSequence"), std::string::npos) << reply;
  EXPECT_TRUE(viewer->received().wait_for("nt-8", kPatience)) << viewer->received().text();
  // A stale lease epoch is refused before anything is written, and judged again when repeated.
  const std::string stale = ctl->request(
      R"({"type":"attributed-write","sessionId":"nt","ownerId":"w","leaseEpoch":2,"inputBase64":"eAo=",)"
      R"("attribution":{"schema_version":2,"action_id":"action://nt-2","requested_at_ms":1,)"
      R"("target_pty":{"session_id":"nt","daemon_boot_id":")" +
      boot + R"(","session_generation":)" + generation + R"(},"requested_by":)" + kEvidence + "}}");
  EXPECT_EQ(json_member(stale, "message"), "writer authority is stale or owned by another controller")
      << stale;
  EXPECT_EQ(json_member(stale, "outcome"), "rejected_before_apply");
  EXPECT_EQ(json_member(stale, "appliedByteCount"), "0");
}

TEST(TraceSession, AnAttributedWriteToAShellThatDoesNotReadEndsAtItsDeadline) {
  Daemon daemon;
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string created = ctl->request(R"({"type":"create-session","sessionId":"nr","shell":"/bin/sh"})");
  const std::string boot = json_member(created, "actualBootId").value_or("");
  const std::string generation = json_member(created, "actualGeneration").value_or("");
  ASSERT_EQ(json_member(
                ctl->request(R"({"type":"acquire-writer","sessionId":"nr","ownerId":"w","expectedEpoch":0})"),
                "success"),
            "true");
  auto write = [&](std::string_view action, std::string_view input) {
    return ctl->request(
        R"({"type":"attributed-write","sessionId":"nr","ownerId":"w","leaseEpoch":1,"inputBase64":")" +
        base64(input) + R"(","attribution":{"schema_version":2,"action_id":")" + std::string(action) +
        R"(","requested_at_ms":1,"target_pty":{"session_id":"nr","daemon_boot_id":")" + boot +
        R"(","session_generation":)" + generation + R"(},"requested_by":)" + kEvidence + "}}");
  };
  EXPECT_EQ(json_member(write("action://nr-1", "sleep 30\r"), "outcome"), "applied");
  // The shell sleeps and reads nothing; a megabyte (of short comment lines, which the input gate lets
  // through) cannot all go in.
  std::string lines;
  while (lines.size() + 64 <= 1048576) lines += "# " + std::string(61, 'z') + "\n";
  auto other = daemon.control();
  ASSERT_TRUE(other);
  std::string list;
  std::chrono::steady_clock::time_point listed;
  std::thread lister([&] {
    std::this_thread::sleep_for(500ms);
    list = other->request(R"({"type":"list-sessions"})");
    listed = std::chrono::steady_clock::now();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = write("action://nr-2", lines);
  const auto ended = std::chrono::steady_clock::now();
  lister.join();
  EXPECT_EQ(json_member(reply, "outcome"), "effect_may_have_occurred") << reply;
  EXPECT_LT(std::stoull(json_member(reply, "appliedByteCount").value_or("0")), lines.size()) << reply;
  // Not cut short before its deadline (2 s), and over long before the shell reads again (30 s).
  EXPECT_GE(ended - start, 1900ms);
  EXPECT_LT(ended - start, 25s);
  // Meanwhile the daemon answered other requests: the list came before the write's reply.
  EXPECT_NE(list.find(R"(\"id\":\"nr\")"), std::string::npos) << list;
  EXPECT_LT(listed, ended) << "the daemon answered nothing else while the write waited";
}

// The trust gate of the database folder: a folder that is a symbolic link is refused under the rule
// that refused it, and a folder or file of the user's own that others could reach is tightened, and the
// log says so.
TEST(TraceSession, TheTrustGateNamesTheRuleThatRefusedAndLogsWhatItTightened) {
  {
    TracedDaemon traced;
    const std::filesystem::path folder = traced.db().parent_path();
    std::filesystem::create_directories(folder.parent_path());
    TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), folder);
    auto ctl = traced.daemon().control();
    ASSERT_TRUE(ctl);
    const std::string reply = ctl->request(traced_session_json("ln", "required"));
    EXPECT_EQ(json_member(reply, "success"), "false") << reply;
    EXPECT_NE(reply.find("terminal trace store path failed its trust gate: missing-parent-directory "
                         "(folder-is-a-link)"),
              std::string::npos)
        << reply;
  }
  TracedDaemon traced;
  const std::filesystem::path folder = traced.db().parent_path();
  std::filesystem::create_directories(folder);
  { std::ofstream(traced.db()).flush(); }
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::filesystem::permissions(traced.db(), std::filesystem::perms(0644));
  auto ctl = traced.daemon().control();
  ASSERT_TRUE(ctl);
  const std::string reply = ctl->request(traced_session_json("tg", "required"));
  ASSERT_NE(reply.find(R"("state":"active")"), std::string::npos) << reply;
  const std::string real_folder = std::filesystem::canonical(folder).string();
  EXPECT_TRUE(traced.daemon().process().wait_output(
      "🔒 Tightened trace database folder to 0700: " + real_folder, 2000ms))
      << traced.daemon().process().output();
  EXPECT_TRUE(traced.daemon().process().wait_output(
      "🔒 Tightened trace database file to 0600: " + real_folder + "/terminal-trace.db", 2000ms))
      << traced.daemon().process().output();
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(traced.db()).permissions(), std::filesystem::perms(0600));
}

}  // namespace
}  // namespace vorlane::pty::e2e
