#include "pty_protocol/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace vorlane::pty {
namespace {

using testing::decoded;
using testing::with;

// A line that must fail with `message`; envelope-stage failures carry a position (whose column is the
// reader's), body failures none.
struct ErrorCase {
  std::string line;
  std::string message;
  bool positioned = false;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    auto r = decode_daemon_request(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().message, c.message) << c.line;
    EXPECT_EQ(r.error().positioned(), c.positioned) << c.line;
    if (c.positioned) {
      EXPECT_TRUE(r.error().display().starts_with(c.message + " at line 1 column ")) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

const std::string kAllTypes =
    "one of `create-session`, `attributed-write`, `observe-trace`, `commit-observation-bundle`, "
    "`remove-session`, `list-sessions`, `resize-session`, `status`, `writer-state`, `acquire-writer`, "
    "`adopt-writer-authority`, `renew-writer`, `release-writer`, `transfer-writer`, `exact-operation`, "
    "`subscribe`, `shutdown`";

TEST(RequestEnvelope, KindsWithoutMembers) {
  EXPECT_TRUE(std::holds_alternative<StatusRequest>(decoded(R"({"type":"status"})").body));
  EXPECT_TRUE(std::holds_alternative<StatusRequest>(decoded(R"(["status"])").body));
  EXPECT_TRUE(
      std::holds_alternative<ListSessionsRequest>(decoded(R"({"x":[1,{}],"type":"list-sessions"})").body));
  EXPECT_TRUE(std::holds_alternative<SubscribeRequest>(decoded(R"({"type":"subscribe","x":1,"x":2})").body));
  EXPECT_TRUE(std::holds_alternative<ShutdownRequest>(decoded(" [\"shutdown\"] \t\r\n").body));
  EXPECT_EQ(decoded(R"({"type":"shutdown"})").type(), "shutdown");
  expect_errors({{R"(["status",1])", "invalid length 1, expected 0 elements in sequence"},
                 {R"(["subscribe",null,null])", "invalid length 2, expected 0 elements in sequence"}});
}

TEST(RequestEnvelope, EnvelopeFailures) {
  std::string deep_ok = R"({"type":"status","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  std::string deep_bad = R"({"type":"status","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  expect_errors({
      {"{}", "missing field `type`", true},
      {"[]", "missing field `type`", true},
      {R"({"sessionId":"s"})", "missing field `type`", true},
      {R"({"type":"Status"})", "unknown variant `Status`, expected " + kAllTypes, true},
      {R"(["Status"])", "unknown variant `Status`, expected " + kAllTypes, true},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier", true},
      {R"({"type":null})", "invalid type: null, expected variant identifier", true},
      {R"([7])", "invalid type: integer `7`, expected variant identifier", true},
      {R"({"type":"status","type":"status"})", "duplicate field `type`", true},
      {R"("status")", "invalid type: string \"status\", expected internally tagged enum DaemonRequest", true},
      {"5", "invalid type: integer `5`, expected internally tagged enum DaemonRequest", true},
      {"null", "invalid type: null, expected internally tagged enum DaemonRequest", true},
      {"", "EOF while parsing a value", true},
      {"   ", "EOF while parsing a value", true},
      {R"({"type":"status"} x)", "trailing characters", true},
      {R"({"type":"status"}{})", "trailing characters", true},
      {R"({"type":"status",})", "trailing comma", true},
      {R"({"type":"status")", "EOF while parsing an object", true},
      {R"({"type":"status","x":tru})", "expected ident", true},
      {R"({"type":"status","x":01})", "invalid number", true},
      {R"({"type":"status","x":"\q"})", "invalid escape", true},
      {R"({"type":"status","x":1e999})", "number out of range", true},
      {deep_bad, "recursion limit exceeded", true},
      {R"(["list-sessions",)" + std::string(127, '[') + std::string(127, ']') + "]",
       "recursion limit exceeded", true},
  });
  EXPECT_TRUE(std::holds_alternative<StatusRequest>(decoded(deep_ok).body));
}

TEST(RequestEnvelope, TagMayFollowTheBody) {
  auto r = decoded(R"({"sessionId":"s1","type":"remove-session"})");
  EXPECT_EQ(std::get<RemoveSessionRequest>(r.body).session_id, "s1");
}

TEST(RequestEnvelope, RemoveSessionAndWriterState) {
  EXPECT_EQ(std::get<RemoveSessionRequest>(decoded(R"(["remove-session","s1"])").body).session_id, "s1");
  EXPECT_EQ(
      std::get<WriterStateRequest>(decoded(R"({"type":"writer-state","sessionId":""})").body).session_id, "");
  EXPECT_EQ(
      std::get<RemoveSessionRequest>(decoded(R"({"type":"remove-session","sessionId":"a","z":1,"z":2})").body)
          .session_id,
      "a");
  expect_errors({
      {R"(["remove-session"])",
       "invalid length 0, expected struct variant DaemonRequest::RemoveSession with 1 element"},
      {R"(["remove-session","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["writer-state"])",
       "invalid length 0, expected struct variant DaemonRequest::WriterState with 1 element"},
      {R"({"type":"remove-session","sessionid":"s"})", "missing field `sessionId`"},
      {R"({"type":"remove-session","sessionId":"s","sessionId":"s"})", "duplicate field `sessionId`"},
      {R"({"type":"writer-state","sessionId":null})", "invalid type: null, expected a string"},
  });
}

TEST(RequestEnvelope, CreateSession) {
  const CreateSessionRequest empty;
  EXPECT_EQ(std::get<CreateSessionRequest>(decoded(R"({"type":"create-session"})").body), empty);
  EXPECT_EQ(std::get<CreateSessionRequest>(decoded(R"(["create-session"])").body), empty);

  auto full = std::get<CreateSessionRequest>(
      decoded(
          R"({"type":"create-session","sessionId":"s","projectHash":"h","cols":0,"rows":null,)"
          R"("pixelWidth":65535,"pixelHeight":1,"shell":"bash","cwd":"/tmp","autoAnswer":true,)"
          R"("traceCapture":null,"initialTraceObserver":{"frameVersion":1},"ptyLogShadow":"legacy_write"})")
          .body);
  EXPECT_EQ(full.session_id, "s");
  EXPECT_EQ(full.project_hash, "h");
  EXPECT_EQ(full.cols, uint16_t{0});
  EXPECT_EQ(full.rows, std::nullopt);
  EXPECT_EQ(full.pixel_width, uint16_t{65535});
  EXPECT_EQ(full.shell, "bash");
  EXPECT_EQ(full.cwd, "/tmp");
  EXPECT_TRUE(full.auto_answer);
  EXPECT_EQ(full.trace_capture, std::nullopt);
  EXPECT_EQ(full.initial_trace_observer, InitialTraceObserverRequestWire{1});
  EXPECT_EQ(full.pty_log_shadow, PtyLogShadowMode::legacy_write);

  auto arr = std::get<CreateSessionRequest>(decoded(R"(["create-session",null,null,80,24])").body);
  EXPECT_EQ(arr.cols, uint16_t{80});
  EXPECT_EQ(arr.rows, uint16_t{24});
  EXPECT_FALSE(arr.auto_answer);

  EXPECT_EQ(
      std::get<CreateSessionRequest>(decoded(R"({"type":"create-session","ptyLogShadow":{"off":null}})").body)
          .pty_log_shadow,
      PtyLogShadowMode::off);

  expect_errors({
      {R"({"type":"create-session","autoAnswer":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"create-session","cols":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"create-session","cols":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"create-session","cols":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"type":"create-session","cols":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"type":"create-session","shell":5})", "invalid type: integer `5`, expected a string"},
      {R"(["create-session",null,null,null,null,null,null,null,null,false,null,null,null,null])",
       "invalid length 13, expected 12 elements in sequence"},
      {R"({"type":"create-session","ptyLogShadow":"Off"})",
       "unknown variant `Off`, expected one of `off`, `compare_only`, `legacy_write`"},
      {R"({"type":"create-session","ptyLogShadow":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"type":"create-session","initialTraceObserver":{"frameVersion":1,"x":2}})",
       "unknown field `x`, expected `frameVersion`"},
      {R"({"type":"create-session","initialTraceObserver":[]})",
       "invalid length 0, expected struct InitialTraceObserverRequestWire with 1 element"},
      {R"({"type":"create-session","initialTraceObserver":[1,2]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"create-session","initialTraceObserver":{"frameVersion":65536}})",
       "invalid value: integer `65536`, expected u16"},
  });
}

TEST(RequestEnvelope, ResizeSession) {
  auto r = std::get<ResizeSessionRequest>(
      decoded(R"({"type":"resize-session","rows":40,"sessionId":"s","cols":120})").body);
  EXPECT_EQ(r, (ResizeSessionRequest{"s", 120, 40, std::nullopt, std::nullopt}));
  auto a = std::get<ResizeSessionRequest>(decoded(R"(["resize-session","s",1,2,null,7])").body);
  EXPECT_EQ(a, (ResizeSessionRequest{"s", 1, 2, std::nullopt, 7}));
  expect_errors({
      {R"({"type":"resize-session","sessionId":"s","rows":1})", "missing field `cols`"},
      {R"({"type":"resize-session","sessionId":"s","cols":1})", "missing field `rows`"},
      {R"({"type":"resize-session"})", "missing field `sessionId`"},
      {R"({"type":"resize-session","sessionId":5,"rows":1})", "invalid type: integer `5`, expected a string"},
      {R"(["resize-session","s",1])",
       "invalid length 2, expected struct variant DaemonRequest::ResizeSession with 5 elements"},
      {R"(["resize-session","s",1,2,3,4,5])", "invalid length 6, expected 5 elements in sequence"},
  });
}

TEST(RequestEnvelope, ObserveTrace) {
  EXPECT_EQ(std::get<ObserveTraceRequest>(decoded(R"({"type":"observe-trace","sessionId":"s"})").body),
            (ObserveTraceRequest{"s", std::nullopt}));
  EXPECT_EQ(
      std::get<ObserveTraceRequest>(
          decoded(R"({"type":"observe-trace","sessionId":"s","fromEventSequence":18446744073709551615})")
              .body),
      (ObserveTraceRequest{"s", 18446744073709551615u}));
  expect_errors({
      {R"({"type":"observe-trace","sessionId":"s","fromEventSequence":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"observe-trace","sessionId":"s","fromEventSequence":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"observe-trace","sessionId":"s","fromEventSequence":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"observe-trace","sessionId":"s","fromEventSequence":-0})",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"(["observe-trace"])",
       "invalid length 0, expected struct variant DaemonRequest::ObserveTrace with 2 elements"},
  });
}

TEST(RequestEnvelope, WriterLeaseBodies) {
  EXPECT_EQ(std::get<AcquireWriterRequest>(
                decoded(R"({"type":"acquire-writer","sessionId":"s","ownerId":"o","expectedEpoch":0})").body),
            (AcquireWriterRequest{"s", "o", 0, std::nullopt}));
  EXPECT_EQ(
      std::get<AcquireWriterRequest>(
          decoded(
              R"({"leaseMs":null,"expectedEpoch":18446744073709551615,"ownerId":"","sessionId":"s","type":"acquire-writer"})")
              .body),
      (AcquireWriterRequest{"s", "", 18446744073709551615u, std::nullopt}));
  EXPECT_EQ(
      std::get<RenewWriterRequest>(
          decoded(
              R"({"type":"renew-writer","sessionId":"s","ownerId":"o","leaseEpoch":2,"leaseMs":0,"LeaseMs":[{}]})")
              .body),
      (RenewWriterRequest{"s", "o", 2, 0}));
  EXPECT_EQ(
      std::get<ReleaseWriterRequest>(
          decoded(R"({"type":"release-writer","sessionId":"s","ownerId":"o","leaseEpoch":2,"leaseMs":"x"})")
              .body),
      (ReleaseWriterRequest{"s", "o", 2}));
  EXPECT_EQ(std::get<AdoptWriterAuthorityRequest>(decoded(R"(["adopt-writer-authority","s","o",1,9])").body),
            (AdoptWriterAuthorityRequest{"s", "o", 1, 9, std::nullopt}));
  EXPECT_EQ(std::get<TransferWriterRequest>(decoded(R"(["transfer-writer","s","o",1,"n",5000])").body),
            (TransferWriterRequest{"s", "o", 1, "n", 5000}));
  EXPECT_EQ(std::get<AcquireWriterRequest>(decoded(R"(["acquire-writer","s","o",3])").body),
            (AcquireWriterRequest{"s", "o", 3, std::nullopt}));
  expect_errors({
      {R"({"type":"acquire-writer","sessionId":"s","ownerId":"o","expectedEpoch":0,"expectedEpoch":0})",
       "duplicate field `expectedEpoch`"},
      {R"({"type":"acquire-writer","sessionId":"s","ownerId":"o","expectedEpoch":0,"leaseMs":null,"leaseMs":5})",
       "duplicate field `leaseMs`"},
      {R"({"type":"acquire-writer","sessionId":"s"})", "missing field `ownerId`"},
      {R"({"type":"acquire-writer","sessionId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"acquire-writer","sessionId":"s","ownerId":"o","expectedEpoch":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"acquire-writer","sessionId":"s","ownerId":"o","expectedEpoch":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"transfer-writer","sessionId":"s","ownerId":"o","leaseEpoch":1,"nextOwnerId":null})",
       "invalid type: null, expected a string"},
      {R"(["release-writer","s","o"])",
       "invalid length 2, expected struct variant DaemonRequest::ReleaseWriter with 3 elements"},
      {R"(["renew-writer","s","o",1,2,3])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["adopt-writer-authority","s","o",1])",
       "invalid length 3, expected struct variant DaemonRequest::AdoptWriterAuthority with 5 elements"},
      {R"(["transfer-writer","s","o",1,"n",1,{}])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["release-writer","s","o",1,"x"])", "invalid length 4, expected 3 elements in sequence"},
  });
}

}  // namespace
}  // namespace vorlane::pty
