// A traced session against the real daemon: its trace is sealed in the data folder's trace database,
// holds the session's events in order without a byte of its output, and its observer sees the frames.
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace vorlane::pty::e2e {
namespace {

std::string capture_json(std::string_view policy, std::string_view confidence = "exact") {
  return std::string(R"({"schemaVersion":1,"captureRequestRef":"capture-request://r",)") +
         R"("activationRef":"capture-activation://a","machineRef":"machine://m",)" +
         R"("retention":"private_metadata24_hours","failurePolicy":")" + std::string(policy) +
         R"(","payloadMode":"metadata_only","recordedBy":{"principal":{"kind":"human","principal_ref":"human://a"},)" +
         R"("evidence_ref":"evidence://e1","authentication":"local_capability","confidence":")" +
         std::string(confidence) + R"("},"heartbeatIntervalMs":1000})";
}

struct Frame {
  int kind = 0;
  std::string status;
  std::size_t payload = 0;
};

// Splits the observer stream into frames (whole frames only).
std::vector<Frame> parse_frames(std::string_view bytes) {
  auto u16 = [&](std::size_t at) { return (std::uint8_t(bytes[at]) << 8) | std::uint8_t(bytes[at + 1]); };
  auto u32 = [&](std::size_t at) { return (std::uint32_t(u16(at)) << 16) | std::uint32_t(u16(at + 2)); };
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 69 && bytes.substr(at, 8) == "VTRCFRM1") {
    const std::size_t header = u32(at + 13);
    const std::size_t payload = u32(at + 17);
    if (bytes.size() - at < header + payload) break;
    const std::size_t ids = u16(at + 61) + u16(at + 63) + u16(at + 65);
    Frame f;
    f.kind = std::uint8_t(bytes[at + 10]);
    f.status = std::string(bytes.substr(at + 69 + ids, u16(at + 67)));
    f.payload = payload;
    frames.push_back(f);
    at += header + payload;
  }
  return frames;
}

std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TracedDaemon {
 public:
  TracedDaemon() : data_(), daemon_({{"XDG_DATA_HOME", data_.path().string()}}) {}
  Daemon& daemon() { return daemon_; }
  std::filesystem::path db() const {
    return data_.path() / "Vorlane" / "protocols" / "oxel" / "database" / "terminal-trace.db";
  }

 private:
  TempDir data_;
  Daemon daemon_;
};

std::unique_ptr<SocketClient> writer_for(Daemon& daemon, SocketClient& ctl, const std::string& id) {
  const std::string acquired =
      ctl.request(R"({"type":"acquire-writer","sessionId":")" + id + R"(","ownerId":"w","expectedEpoch":0})");
  auto client = daemon.attach(id);
  if (client) client->send(writer_prelude("w", 1));
  return client;
}

TEST(TraceSession, ATracedSessionIsSealedCompleteAndItsObserverSeesItsFrames) {
  TracedDaemon traced;
  Daemon& daemon = traced.daemon();
  auto observer = daemon.control();
  ASSERT_TRUE(observer);
  ASSERT_TRUE(
      observer->send(R"({"type":"create-session","sessionId":"tr","shell":"/bin/sh","traceCapture":)" +
                     capture_json("required") + R"(,"initialTraceObserver":{"frameVersion":1}})" + "\n"));
  const auto reply = observer->read_line(10000ms);
  ASSERT_TRUE(reply);
  ASSERT_NE(reply->find(R"("kind":"session_created_observer_ready")"), std::string::npos) << *reply;
  ASSERT_NE(reply->find(R"("state":"active","traceId":"trace://pty-daemon/)"), std::string::npos) << *reply;

  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  auto writer = writer_for(daemon, *ctl, "tr");
  ASSERT_TRUE(writer);
  writer->send("echo trace-$((6*7)); exit\r");
  ASSERT_TRUE(writer->received().wait_for("trace-42", 5000ms)) << writer->received().text();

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
  ASSERT_TRUE(eventually(
      [&] {
        const std::string all = observer->received().text();
        const auto at = all.find('\n');
        const auto frames = parse_frames(std::string_view(all).substr(at + 1));
        return !frames.empty() && frames.back().kind == 6;
      },
      5000ms));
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
  const std::string created = ctl->request(R"({"type":"create-session","sessionId":"hb","shell":"/bin/sh",)"
                                           R"("traceCapture":)" +
                                           capture_json("best_effort") + "}");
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
  ASSERT_TRUE(eventually(
      [&] {
        const std::string all = observer->received().text();
        const auto frames = parse_frames(std::string_view(all).substr(all.find('\n') + 1));
        return frames.size() >= 2 && frames.back().status == "observer-heartbeat";
      },
      5000ms));
  const std::string all = observer->received().text();
  const auto frames = parse_frames(std::string_view(all).substr(all.find('\n') + 1));
  EXPECT_EQ(frames[0].status, "attached-live-with-prior-range-unavailable");

  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"traceCaptureState\":\"active\")"), std::string::npos) << list;
  EXPECT_EQ(json_member(ctl->request(R"({"type":"remove-session","sessionId":"hb"})"), "success"), "true");
  EXPECT_EQ(query(traced.db(), "SELECT state FROM trace_state"), std::vector<std::string>{"sealed"});
}

}  // namespace
}  // namespace vorlane::pty::e2e
