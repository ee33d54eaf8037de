#include "pty_protocol/trace_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace vorlane::pty {
namespace {

using testing::decoded;
using testing::error_of;
using testing::kCapture;
using testing::kEvidence;
using testing::with;
using E = DaemonWireError;

std::string create_with_capture(std::string_view capture) {
  return with(R"({"type":"create-session"})", "traceCapture", capture);
}

TraceCaptureRequestWire capture_of(std::string_view capture) {
  auto create = std::get<CreateSessionRequest>(decoded(create_with_capture(capture)).body);
  EXPECT_TRUE(create.trace_capture.has_value());
  return create.trace_capture.value_or(TraceCaptureRequestWire{});
}

TEST(TraceCapture, Decodes) {
  TraceCaptureRequestWire c = capture_of(kCapture);
  EXPECT_EQ(c.schema_version, 1u);
  EXPECT_EQ(c.capture_request_ref, "capture-request://r");
  EXPECT_EQ(c.activation_ref, "capture-activation://a");
  EXPECT_EQ(c.machine_ref, "machine://m");
  EXPECT_EQ(c.retention, TraceRetentionClass::private_metadata24_hours);
  EXPECT_EQ(c.failure_policy, TraceFailurePolicy::required);
  EXPECT_EQ(c.payload_mode, TracePayloadMode::metadata_only);
  EXPECT_EQ(c.recorded_by.evidence_ref, "evidence://e1");
  EXPECT_EQ(c.heartbeat_interval_ms, 5000u);

  const std::string array = R"([1,"capture-request://r","capture-activation://a","machine://m",)"
                            R"({"scoped_replay1_hour":{}},"best_effort","metadata_only",)" +
                            kEvidence + ",1]";
  TraceCaptureRequestWire a = capture_of(array);
  EXPECT_EQ(a.retention, TraceRetentionClass::scoped_replay1_hour);
  EXPECT_EQ(a.failure_policy, TraceFailurePolicy::best_effort);
  EXPECT_EQ(a.recorded_by, c.recorded_by);
}

TEST(TraceCapture, DecodeFailuresRefuseTheWholeRequest) {
  const std::string nine =
      "one of `schemaVersion`, `captureRequestRef`, `activationRef`, `machineRef`, `retention`, "
      "`failurePolicy`, `payloadMode`, `recordedBy`, `heartbeatIntervalMs`";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with(kCapture, "payloadMode", R"("full")"), "unknown variant `full`, expected `metadata_only`"},
      {with(kCapture, "retention", R"("private_metadata_24_hours")"),
       "unknown variant `private_metadata_24_hours`, expected one of `private_metadata24_hours`, "
       "`diagnostics_metadata7_days`, `scoped_replay1_hour`"},
      {with(kCapture, "failurePolicy", R"({"required":null,"best_effort":null})"),
       "invalid value: map, expected map with a single key"},
      {with(kCapture, "failurePolicy", R"({"required":1})"), "invalid type: integer `1`, expected unit"},
      {with(kCapture, "tenth", "1"), "unknown field `tenth`, expected " + nine},
      {with(kCapture, "schemaVersion", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {with(kCapture, "schemaVersion", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with(kCapture, "heartbeatIntervalMs", "null"), "invalid type: null, expected u64"},
      {with(kCapture, "machineRef", "null"), "invalid type: null, expected a string"},
      {with(kCapture, "heartbeatIntervalMs", std::nullopt), "missing field `heartbeatIntervalMs`"},
      {with(with(kCapture, "machineRef", std::nullopt), "schemaVersion", std::nullopt),
       "missing field `schemaVersion`"},
      {R"([1,"capture-request://r","capture-activation://a","machine://m","private_metadata24_hours",)"
       R"("required","metadata_only",)" +
           kEvidence + "]",
       "invalid length 8, expected struct TraceCaptureRequestWire with 9 elements"},
      {"5", "invalid type: integer `5`, expected struct TraceCaptureRequestWire"},
  };
  for (const auto& [capture, message] : cases) {
    EXPECT_EQ(error_of(create_with_capture(capture)), message) << capture;
  }
  EXPECT_EQ(
      error_of(R"({"type":"create-session","initialTraceObserver":{"frameVersion":1,"frameversion":1}})"),
      "unknown field `frameversion`, expected `frameVersion`");
}

TEST(TraceCapture, Checks) {
  const TraceCaptureRequestWire base = capture_of(kCapture);
  struct Case {
    std::string name;
    std::function<void(TraceCaptureRequestWire&)> change;
    WireCheck expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"schema version 2 with everything else wrong",
       [](auto& c) {
         c = TraceCaptureRequestWire{};
         c.schema_version = 2;
       },
       E::UnsupportedCaptureVersion(2, 1)},
      {"bare prefix", [](auto& c) { c.capture_request_ref = "capture-request://"; },
       E::MissingPrefix("capture_request_ref", "capture-request://")},
      {"prefix and one character", [](auto& c) { c.capture_request_ref = "capture-request://x"; },
       std::nullopt},
      {"reference of 2048 bytes",
       [](auto& c) { c.activation_ref = "capture-activation://" + std::string(2027, 'a'); }, std::nullopt},
      {"reference of 2049 bytes",
       [](auto& c) { c.activation_ref = "capture-activation://" + std::string(2028, 'a'); },
       E::FieldTooLong("activation_ref", 2049, 2048)},
      {"blank reference longer than the limit", [](auto& c) { c.machine_ref = std::string(3000, ' '); },
       E::EmptyField("machine_ref")},
      {"reference of Unicode spaces", [](auto& c) { c.machine_ref = "\u3000\u2003"; },
       E::EmptyField("machine_ref")},
      {"leading space before the scheme", [](auto& c) { c.machine_ref = " machine://m"; },
       E::MissingPrefix("machine_ref", "machine://")},
      {"exact confidence without authentication",
       [](auto& c) {
         c.recorded_by.confidence = trace::EvidenceConfidence::exact;
         c.recorded_by.authentication = trace::PrincipalAuthentication::unauthenticated;
         c.heartbeat_interval_ms = 0;
       },
       E::InvalidAttribution("confidence is inconsistent: exact-requires-authentication")},
      {"heartbeat 0 after the rest passed", [](auto& c) { c.heartbeat_interval_ms = 0; },
       E::ZeroField("heartbeat_interval_ms")},
  };
  for (const Case& c : cases) {
    TraceCaptureRequestWire r = base;
    c.change(r);
    EXPECT_EQ(validate_trace_capture_request(r), c.expected) << c.name;
  }
}

TEST(TraceCapture, ObserverAttachmentChecks) {
  const TraceObserverAttachmentWire base{"observer://o", "trace://t", "boot", "s1", 1, 1, 0};
  struct Case {
    std::string name;
    std::function<void(TraceObserverAttachmentWire&)> change;
    WireCheck expected;
  };
  const std::vector<Case> cases = {
      {"valid with event sequence 0", [](auto&) {}, std::nullopt},
      {"bare observer prefix", [](auto& a) { a.observer_attachment_ref = "observer://"; },
       E::MissingPrefix("observer_attachment_ref", "observer://")},
      {"observer scheme in other case", [](auto& a) { a.observer_attachment_ref = "OBSERVER://o"; },
       E::MissingPrefix("observer_attachment_ref", "observer://")},
      {"bare trace prefix", [](auto& a) { a.trace_id = "trace://"; },
       E::MissingPrefix("trace_id", "trace://")},
      {"boot id of 257 bytes", [](auto& a) { a.daemon_boot_id = std::string(257, 'b'); },
       E::FieldTooLong("daemon_boot_id", 257, 256)},
      {"blank session id", [](auto& a) { a.session_id = ""; }, E::EmptyField("session_id")},
      {"generation 0", [](auto& a) { a.session_generation = 0; }, E::ZeroField("session_generation")},
      {"frame version 0", [](auto& a) { a.frame_version = 0; }, E::UnsupportedFrameVersion(0, 1)},
      {"frame version 2", [](auto& a) { a.frame_version = 2; }, E::UnsupportedFrameVersion(2, 1)},
  };
  for (const Case& c : cases) {
    TraceObserverAttachmentWire a = base;
    c.change(a);
    EXPECT_EQ(validate_observer_attachment(a), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorlane::pty
