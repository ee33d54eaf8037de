// Decodes a corpus of control-request lines and trace-event texts with the JSON module (straight into
// typed records) and with nlohmann-json (into its document tree only), in the same run, and prints
// the throughput of both and their ratio (module / baseline; >= 1.0 means at least as fast).
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "vorlane/json/base64.h"
#include "vorlane/json/record.h"

namespace vj = vorlane::json;

namespace bench {

// Control requests shaped like the daemon's: "type" tag, camelCase members, unknown members ignored.
struct PtySessionRef {
  std::string session_id;
  std::optional<std::string> daemon_boot_id;
  std::optional<std::uint64_t> session_generation;
};
struct HumanPrincipal {
  std::string principal_ref;
};
struct UnknownPrincipal {
  std::string local_ref;
};
using PrincipalRef = std::variant<HumanPrincipal, UnknownPrincipal>;
enum class Authentication { Authenticated, Unauthenticated, Unknown };
struct PrincipalEvidence {
  PrincipalRef principal;
  std::string evidence_ref;
  Authentication authentication = Authentication::Unknown;
};
struct Attribution {
  std::uint32_t schema_version = 0;
  std::string action_id;
  std::uint64_t requested_at_ms = 0;
  PtySessionRef target_pty;
  PrincipalEvidence requested_by;
};
struct CreateSession {
  std::optional<std::string> session_id;
  std::optional<std::string> project_hash;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  bool auto_answer = false;
};
struct ResizeSession {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct AttributedWrite {
  std::string session_id;
  std::string owner_id;
  std::uint64_t lease_epoch = 0;
  std::string input_base64;
  Attribution attribution;
};
struct Status {};
using Request = std::variant<CreateSession, ResizeSession, AttributedWrite, Status>;

}  // namespace bench

namespace vorlane::json {
using namespace bench;
template <>
struct EnumNames<Authentication> {
  static constexpr std::array<std::string_view, 3> names = {"authenticated", "unauthenticated", "unknown"};
};
template <>
struct Fields<PtySessionRef> {
  static constexpr std::string_view expecting = "struct PtySessionRef";
  static constexpr auto list = std::tuple{field("session_id", &PtySessionRef::session_id),
                                          field("daemon_boot_id", &PtySessionRef::daemon_boot_id),
                                          field("session_generation", &PtySessionRef::session_generation)};
};
template <>
struct Fields<HumanPrincipal> {
  static constexpr std::string_view expecting = "struct variant PrincipalRef::Human";
  static constexpr auto list = std::tuple{field("principal_ref", &HumanPrincipal::principal_ref)};
};
template <>
struct Fields<UnknownPrincipal> {
  static constexpr std::string_view expecting = "struct variant PrincipalRef::Unknown";
  static constexpr auto list = std::tuple{field("local_ref", &UnknownPrincipal::local_ref)};
};
template <>
struct Variants<PrincipalRef> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum PrincipalRef";
  static constexpr std::array<std::string_view, 2> names = {"human", "unknown"};
};
template <>
struct Fields<PrincipalEvidence> {
  static constexpr std::string_view expecting = "struct PrincipalEvidence";
  static constexpr auto list = std::tuple{field("principal", &PrincipalEvidence::principal),
                                          field("evidence_ref", &PrincipalEvidence::evidence_ref),
                                          field("authentication", &PrincipalEvidence::authentication)};
};
template <>
struct Fields<Attribution> {
  static constexpr std::string_view expecting = "struct TerminalControlAttribution";
  static constexpr auto list = std::tuple{
      field("schema_version", &Attribution::schema_version), field("action_id", &Attribution::action_id),
      field("requested_at_ms", &Attribution::requested_at_ms), field("target_pty", &Attribution::target_pty),
      field("requested_by", &Attribution::requested_by)};
};
template <>
struct Fields<CreateSession> {
  static constexpr std::string_view expecting = "struct variant DaemonRequest::CreateSession";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("sessionId", &CreateSession::session_id),
                                          field("projectHash", &CreateSession::project_hash),
                                          field("cols", &CreateSession::cols),
                                          field("rows", &CreateSession::rows),
                                          field("shell", &CreateSession::shell),
                                          field("cwd", &CreateSession::cwd),
                                          defaulted_field("autoAnswer", &CreateSession::auto_answer)};
};
template <>
struct Fields<ResizeSession> {
  static constexpr std::string_view expecting = "struct variant DaemonRequest::ResizeSession";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list =
      std::tuple{field("sessionId", &ResizeSession::session_id), field("cols", &ResizeSession::cols),
                 field("rows", &ResizeSession::rows)};
};
template <>
struct Fields<AttributedWrite> {
  static constexpr std::string_view expecting = "struct variant DaemonRequest::AttributedWrite";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr bool array_form = false;
  static constexpr auto list = std::tuple{field("sessionId", &AttributedWrite::session_id),
                                          field("ownerId", &AttributedWrite::owner_id),
                                          field("leaseEpoch", &AttributedWrite::lease_epoch),
                                          field("inputBase64", &AttributedWrite::input_base64),
                                          field("attribution", &AttributedWrite::attribution)};
};
template <>
struct Variants<Request> {
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view expecting = "internally tagged enum DaemonRequest";
  static constexpr bool position_body_errors = false;
  static constexpr std::array<std::string_view, 4> names = {"create-session", "resize-session",
                                                            "attributed-write", "status"};
};
}  // namespace vorlane::json

namespace {

std::vector<std::string> control_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    std::string id = "session-" + std::to_string(i * 7919);
    lines.push_back(
        R"({"type":"create-session","sessionId":")" + id +
        R"(","projectHash":"9f86d081884c7d659a2feaa0c55ad015","cols":120,"rows":40,)"
        R"("shell":"C:\\Program Files\\PowerShell\\7\\pwsh.exe","cwd":"C:\\Users\\dev\\src\\project",)"
        R"("autoAnswer":true})");
    lines.push_back(R"({"type":"resize-session","sessionId":")" + id + R"(","cols":)" +
                    std::to_string(80 + i % 100) + R"(,"rows":24})");
    std::string input = vj::encode_base64("echo hello world " + std::to_string(i) + "\r\n");
    lines.push_back(R"({"type":"attributed-write","sessionId":")" + id +
                    R"(","ownerId":"owner-1","leaseEpoch":3,"inputBase64":")" + input +
                    R"(","attribution":{"schema_version":2,"action_id":"action://pty-daemon/write/)" +
                    std::to_string(i) + R"(","requested_at_ms":1765843200000,"target_pty":{"session_id":")" +
                    id +
                    R"(","daemon_boot_id":"6f1c2e9a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","session_generation":4},)"
                    R"("requested_by":{"principal":{"kind":"human","principal_ref":"human://dev"},)"
                    R"("evidence_ref":"evidence://login/1","authentication":"authenticated"}}})");
    lines.push_back(R"({"type":"status"})");
  }
  return lines;
}

std::vector<std::string> event_texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    fixtures::TerminalEvent e{2,
                              "event://pty-daemon/trace-1/" + std::to_string(i),
                              "trace://pty-daemon/trace-1",
                              static_cast<std::uint64_t>(i),
                              1765843200000u + static_cast<std::uint64_t>(i),
                              fixtures::Eof{}};
    switch (i % 5) {
      case 0:
        e.body = fixtures::Resize{120, 40, fixtures::ResizeApplied{120, 40}};
        break;
      case 1:
        e.body = fixtures::Process{4242, "executable://bin/bash"};
        break;
      case 2:
        e.body = fixtures::Gap{fixtures::TraceGap{
            "gap://trace-1/1", "trace://pty-daemon/trace-1", {10, 20}, "queue-full", 10, 4096, std::nullopt}};
        break;
      case 3:
        e.body = fixtures::Lifecycle{
            fixtures::Phase::Exited,
            fixtures::ProcessExit{fixtures::Disposition::Natural, 0, std::nullopt, false, std::nullopt,
                                  fixtures::ObservedBy::Waited, std::nullopt}};
        break;
      default:
        e.body = fixtures::ErrorBody{"read-failed"};
    }
    texts.push_back(vj::to_text(e));
  }
  return texts;
}

template <class F>
double seconds_for(int rounds, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
  double ours = 0;
  double baseline = 0;
};

template <class Ours, class Baseline>
Figures measure(const char* name, const std::vector<std::string>& corpus, Ours&& ours, Baseline&& baseline) {
  std::size_t bytes = 0;
  for (const auto& s : corpus) bytes += s.size();
  constexpr int kRounds = 40;
  std::size_t sink = 0;
  // Warm up both, then take the best of three runs each.
  for (const auto& s : corpus) sink += ours(s) + baseline(s);
  double best_ours = 1e9;
  double best_base = 1e9;
  for (int run = 0; run < 3; ++run) {
    best_ours = std::min(best_ours, seconds_for(kRounds, [&] {
                           for (const auto& s : corpus) sink += ours(s);
                         }));
    best_base = std::min(best_base, seconds_for(kRounds, [&] {
                           for (const auto& s : corpus) sink += baseline(s);
                         }));
  }
  double mb = static_cast<double>(bytes) * kRounds / 1e6;
  std::printf("%-16s %6zu docs  json module %8.1f MB/s  nlohmann-json %8.1f MB/s  ratio %.2f  (%zu)\n", name,
              corpus.size(), mb / best_ours, mb / best_base, best_base / best_ours, sink % 10);
  return {best_ours, best_base};
}

}  // namespace

int main() {
  const auto lines = control_lines();
  const auto events = event_texts();
  auto ours_request = [](const std::string& s) -> std::size_t {
    auto r = vj::from_text<bench::Request>(s);
    if (!r) {
      std::fprintf(stderr, "decode failed: %s\n", r.error().display().c_str());
      std::abort();
    }
    return r->index();
  };
  auto ours_event = [](const std::string& s) -> std::size_t {
    auto r = vj::from_text<fixtures::TerminalEvent>(s);
    if (!r) {
      std::fprintf(stderr, "decode failed: %s\n", r.error().display().c_str());
      std::abort();
    }
    return r->body.index();
  };
  auto nlohmann_parse = [](const std::string& s) -> std::size_t { return nlohmann::json::parse(s).size(); };
  Figures a = measure("control requests", lines, ours_request, nlohmann_parse);
  Figures b = measure("trace events", events, ours_event, nlohmann_parse);
  std::printf("overall ratio %.2f (target >= 1.0)\n", (a.baseline + b.baseline) / (a.ours + b.ours));
  return 0;
}
