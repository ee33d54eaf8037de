#include "trace_harness.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vorlane::pty::e2e {

std::string capture_json(std::string_view policy, std::string_view confidence) {
  return std::string(R"({"schemaVersion":1,"captureRequestRef":"capture-request://r",)") +
         R"("activationRef":"capture-activation://a","machineRef":"machine://m",)" +
         R"("retention":"private_metadata24_hours","failurePolicy":")" + std::string(policy) +
         R"(","payloadMode":"metadata_only","recordedBy":{"principal":{"kind":"human","principal_ref":"human://a"},)" +
         R"("evidence_ref":"evidence://e1","authentication":"local_capability","confidence":")" +
         std::string(confidence) + R"("},"heartbeatIntervalMs":1000})";
}

std::string traced_session_json(std::string_view id, std::string_view policy, std::string_view members) {
  return R"({"type":"create-session","sessionId":")" + std::string(id) +
         R"(","shell":"/bin/sh","traceCapture":)" + capture_json(policy) + std::string(members) + "}";
}

std::string create_observed_session(SocketClient& observer, std::string_view id, std::string_view policy,
                                    std::string_view members) {
  return observer.request(traced_session_json(
      id, policy, std::string(members) + R"(,"initialTraceObserver":{"frameVersion":1})"));
}

testing::AssertionResult observer_ready(std::string_view reply) {
  if (reply.find(R"("kind":"session_created_observer_ready")") != std::string_view::npos)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no ready observer in the reply: " << reply;
}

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

// The bytes of `stream` taken by whole observer frames, from its start.
std::size_t whole_frame_bytes(std::string_view stream) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | std::uint8_t(stream[at + i]);
    return n;
  };
  std::size_t at = 0;
  while (stream.size() - at >= 21 && stream.substr(at, 8) == "VTRCFRM1") {
    const std::size_t size = std::size_t(u32(at + 13)) + u32(at + 17);
    if (stream.size() - at < size) break;
    at += size;
  }
  return at;
}

std::vector<Frame> observer_frames(SocketClient& observer) {
  const std::string all = observer.received().text();
  const auto at = all.find('\n');
  if (at == std::string::npos) return {};
  return parse_frames(std::string_view(all).substr(at + 1));
}

std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, 10000);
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

bool execute(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return false;
  }
  sqlite3_busy_timeout(h, 10000);
  const bool ok = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(h);
  return ok;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::uint32_t n = (std::uint8_t(in[i]) << 16) |
                            (i + 1 < in.size() ? std::uint8_t(in[i + 1]) << 8 : 0) |
                            (i + 2 < in.size() ? std::uint8_t(in[i + 2]) : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

bool chain_verifies(const std::filesystem::path& db) {
  const std::filesystem::path script(build_paths::kVerifyChainPy);
  const std::string command =
      "python3 -c 'import sys; sys.path.insert(0, \"" + script.parent_path().string() +
      "\"); import verify_chain; r = verify_chain.verify(\"" + db.string() + "\"); sys.exit(0 if r else 1)'";
  return std::system(command.c_str()) == 0;
}

TracedDaemon::TracedDaemon(std::map<std::string, std::string> env) {
  env["XDG_DATA_HOME"] = data_.path().string();
  daemon_ = std::make_unique<Daemon>(std::move(env));
}

std::filesystem::path TracedDaemon::db() const {
  return data_.path() / "Vorlane" / "protocols" / "oxel" / "database" / "terminal-trace.db";
}

std::unique_ptr<SocketClient> writer_for(Daemon& daemon, SocketClient& ctl, const std::string& id) {
  (void)ctl.request(R"({"type":"acquire-writer","sessionId":")" + id +
                    R"(","ownerId":"w","expectedEpoch":0})");
  auto client = daemon.attach(id);
  if (client) client->send(writer_prelude("w", 1));
  return client;
}

const std::string kEvidence =
    R"({"principal":{"kind":"human","principal_ref":"human://alice"},"evidence_ref":"evidence://e1",)"
    R"("authentication":"local_capability","confidence":"exact"})";

std::string attributed_write_json(std::string_view session_id, std::string_view boot,
                                  std::string_view generation, std::string_view action_id,
                                  std::string_view input) {
  const std::string id(session_id);
  return R"({"type":"attributed-write","sessionId":")" + id +
         R"(","ownerId":"w","leaseEpoch":1,"inputBase64":")" + base64(input) +
         R"(","attribution":{"schema_version":2,"action_id":")" + std::string(action_id) +
         R"(","requested_at_ms":1700000000000,"target_pty":{"session_id":")" + id +
         R"(","daemon_boot_id":")" + std::string(boot) + R"(","session_generation":)" +
         std::string(generation) + R"(},"requested_by":)" + kEvidence + "}}";
}

testing::AssertionResult trace_active(const Created& created) {
  if (created.reply.find(R"("state":"active")") != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no active trace in the reply: " << created.reply;
}

Created created_from(std::string reply) {
  Created c;
  c.boot = json_member(reply, "actualBootId").value_or("");
  c.generation = json_member(reply, "actualGeneration").value_or("");
  c.reply = std::move(reply);
  return c;
}

Created create_traced(SocketClient& ctl, std::string_view id, std::string_view policy) {
  return created_from(ctl.request(traced_session_json(id, policy)));
}

Created create_untraced(SocketClient& ctl, std::string_view id) {
  return created_from(
      ctl.request(R"({"type":"create-session","sessionId":")" + std::string(id) + R"(","shell":"/bin/sh"})"));
}

std::string unread_input() {
  std::string lines;
  while (lines.size() + 64 <= 262144) lines += "# " + std::string(61, 'z') + "\n";
  return lines;
}

std::string trace_state_of(SocketClient& ctl, std::string_view id) {
  const std::string list = ctl.request(R"({"type":"list-sessions"})");
  const std::string key = R"(\"id\":\")" + std::string(id) + R"(\")";
  const auto at = list.find(key);
  if (at == std::string::npos) return "";
  const std::string state_key = R"(\"traceCaptureState\":\")";
  const auto s = list.find(state_key, at);
  if (s == std::string::npos) return "";
  const auto from = s + state_key.size();
  return list.substr(from, list.find('\\', from) - from);
}

bool acquire_writer(SocketClient& ctl, std::string_view id) {
  return json_member(ctl.request(R"({"type":"acquire-writer","sessionId":")" + std::string(id) +
                                 R"(","ownerId":"w","expectedEpoch":0})"),
                     "success") == "true";
}

OutsideLock::OutsideLock(const std::filesystem::path& db, std::chrono::milliseconds hold) {
  thread_ = std::thread([this, db, hold] {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(h, 10000);
      if (sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        held_.store(true);
        std::this_thread::sleep_for(hold);
        (void)sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
      }
    }
    sqlite3_close(h);
    done_.store(true);
  });
}

bool revoke_lease(const std::filesystem::path& db) {
  return execute(db, "UPDATE producer_leases SET active = 0");
}

}  // namespace vorlane::pty::e2e
