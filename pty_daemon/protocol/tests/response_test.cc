#include "pty_protocol/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane::pty {
namespace {

std::string encode(const DaemonResponse& r) {
  std::string out;
  encode_daemon_response(r, out);
  return out;
}

TEST(Response, ShapesOfReplies) {
  DaemonResponse failed;
  failed.error = "Session not found: s1";

  DaemonResponse status;
  status.success = true;
  status.protocol_version = kProtocolVersion;
  status.exact_response = ExactOperationResponse{};
  status.exact_response->capabilities.emplace(kDaemonCapabilities.begin(), kDaemonCapabilities.end());

  DaemonResponse everything;
  everything.success = true;
  everything.session_id = "s";
  everything.socket_path = "p";
  everything.error = "e";
  everything.message = "";
  everything.protocol_version = 7;
  everything.owner_id = "o";
  everything.lease_epoch = 0;
  everything.lease_until_ms = 18446744073709551615u;
  everything.trace_response = TraceResponseWire{SessionRuntimeActivationReceiptWire{}};
  everything.exact_response = ExactOperationResponse{};

  DaemonResponse writer;
  writer.success = false;
  writer.error = "writer epoch conflict";
  writer.protocol_version = 7;
  writer.lease_epoch = 3;
  writer.lease_until_ms = 0;

  DaemonResponse list;
  list.success = true;
  list.message = R"([{"id":"a\b","n":1}])";

  const std::vector<std::pair<DaemonResponse, std::string>> cases = {
      {failed, R"({"success":false,"error":"Session not found: s1"})"},
      {status,
       R"({"success":true,"protocolVersion":7,"exactResponse":{"capabilities":["exact-close","exact-resize",)"
       R"("exact-writer-state","exact-writer-transfer","action-receipts"]}})"},
      {everything,
       R"({"success":true,"sessionId":"s","socketPath":"p","error":"e","message":"","protocolVersion":7,)"
       R"("ownerId":"o","leaseEpoch":0,"leaseUntilMs":18446744073709551615,)"
       R"("traceResponse":{"kind":"session_runtime_activation"},"exactResponse":{}})"},
      {writer,
       R"({"success":false,"error":"writer epoch conflict","protocolVersion":7,"leaseEpoch":3,"leaseUntilMs":0})"},
      {list, R"({"success":true,"message":"[{\"id\":\"a\\b\",\"n\":1}]"})"},
  };
  for (const auto& [response, text] : cases) EXPECT_EQ(encode(response), text);
}

TEST(Response, EscapingKeepsOneLine) {
  DaemonResponse r;
  r.error = "a\"b\\c\b\t\n\f\r\x01\x1f\x7f/\u00e9";
  const std::string text = encode(r);
  EXPECT_EQ(text, "{\"success\":false,\"error\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\u00e9\"}");
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(Response, EncoderAppendsToExistingText) {
  std::string out = "prior;";
  DaemonResponse r;
  r.success = true;
  encode_daemon_response(r, out);
  EXPECT_EQ(out, R"(prior;{"success":true})");
}

TEST(Response, TraceResponseVariants) {
  TraceActivationReceiptWire disabled;
  TraceActivationReceiptWire active{TraceActivationState::active, "trace://t", std::nullopt};
  TraceActivationReceiptWire degraded{TraceActivationState::degraded, std::nullopt, ""};
  PtyLogShadowStatusWire shadow{PtyLogShadowMode::compare_only, PtyLogShadowState::degraded, "queue-full"};
  TraceObserverAttachmentWire attachment{"observer://o", "trace://t", "boot", "s", 2, 1, 0};

  AttributedWriteReceiptWire write_receipt;
  write_receipt.action_id = "action://a";
  write_receipt.outcome = AttributedWriteOutcome::effect_may_have_occurred;
  write_receipt.requested_byte_count = 3;
  write_receipt.accepted_byte_count = 2;
  write_receipt.applied_byte_count = 1;
  AttributedWriteReceiptWire traced = write_receipt;
  traced.outcome = AttributedWriteOutcome::partially_applied;
  traced.trace_id = "trace://t";
  traced.input_event_sequence = 9;

  ObservationBundleCommitReceiptWire bare;
  bare.state = ObservationCommitState::best_effort_failed;
  bare.failure_code = "";
  ObservationBundleCommitReceiptWire full;
  full.state = ObservationCommitState::inserted;
  full.observation_id = "observation://o";
  full.episode_id = "episode://e";
  full.relation_ids = {"relation://a", "relation://b"};
  full.trace_id = "trace://t";
  full.event_range = trace::SequenceRange{1, 5};
  full.source_range = trace::SequenceRange{0, 2};
  full.representation = trace::ObservationRepresentation::screen_snapshot;
  full.completeness = trace::ObservationCompleteness::summary_only;
  full.gap_refs = {"gap://g"};
  full.observer_attachment_ref = "observer://o";

  using W = TraceResponseWire;
  const std::vector<std::pair<TraceResponseWire, std::string>> cases = {
      {W{disabled}, R"({"kind":"activation","state":"disabled"})"},
      {W{active}, R"({"kind":"activation","state":"active","traceId":"trace://t"})"},
      {W{degraded}, R"({"kind":"activation","state":"degraded","failureCode":""})"},
      {W{SessionRuntimeActivationReceiptWire{}}, R"({"kind":"session_runtime_activation"})"},
      {W{SessionRuntimeActivationReceiptWire{
           TraceActivationReceiptWire{TraceActivationState::rejected, std::nullopt, std::nullopt}, shadow}},
       R"({"kind":"session_runtime_activation","traceCapture":{"state":"rejected"},)"
       R"("ptyLogShadow":{"mode":"compare_only","state":"degraded","failureCode":"queue-full"}})"},
      {W{W::SessionCreatedObserverReady{SessionRuntimeActivationReceiptWire{active, std::nullopt},
                                        attachment}},
       R"({"kind":"session_created_observer_ready","runtime_activation":{"traceCapture":{"state":"active",)"
       R"("traceId":"trace://t"}},"observer_handshake":{"observerAttachmentRef":"observer://o",)"
       R"("traceId":"trace://t","daemonBootId":"boot","sessionId":"s","sessionGeneration":2,"frameVersion":1,)"
       R"("attachmentEventSequence":0}})"},
      {W{W::SessionCreatedObserverUnavailable{SessionRuntimeActivationReceiptWire{}, ""}},
       R"({"kind":"session_created_observer_unavailable","runtime_activation":{},"reason_code":""})"},
      {W{write_receipt},
       R"({"kind":"attributed_write","actionId":"action://a","outcome":"effect_may_have_occurred",)"
       R"("requestedByteCount":3,"acceptedByteCount":2,"appliedByteCount":1})"},
      {W{traced},
       R"({"kind":"attributed_write","actionId":"action://a","outcome":"partially_applied",)"
       R"("requestedByteCount":3,"acceptedByteCount":2,"appliedByteCount":1,"traceId":"trace://t",)"
       R"("inputEventSequence":9})"},
      {W{TraceObserverHandshakeWire{"trace://t", 1, 42}},
       R"({"kind":"observer_ready","traceId":"trace://t","frameVersion":1,"attachmentEventSequence":42})"},
      {W{bare}, R"({"kind":"observation_bundle_committed","state":"best_effort_failed","failureCode":""})"},
      {W{full},
       R"({"kind":"observation_bundle_committed","state":"inserted","observationId":"observation://o",)"
       R"("episodeId":"episode://e","relationIds":["relation://a","relation://b"],"traceId":"trace://t",)"
       R"("eventRange":{"start_inclusive":1,"end_exclusive":5},"sourceRange":{"start_inclusive":0,)"
       R"("end_exclusive":2},"representation":"screen_snapshot","completeness":"summary_only",)"
       R"("gapRefs":["gap://g"],"observerAttachmentRef":"observer://o"})"},
  };
  for (const auto& [response, text] : cases) {
    std::string out;
    encode_trace_response(response, out);
    EXPECT_EQ(out, text);
  }
}

TEST(Response, ExactResponses) {
  ExactOperationResponse only_stale;
  only_stale.stale_target = false;
  ExactOperationResponse full;
  full.stale_target = true;
  full.actual_boot_id = "b";
  full.actual_generation = 4;
  full.action_receipt =
      ExactActionReceipt{"action-1", "", ActionDisposition::duplicate_replayed, "s", 1700000000000};
  const std::vector<std::pair<ExactOperationResponse, std::string>> cases = {
      {ExactOperationResponse{}, "{}"},
      {only_stale, R"({"staleTarget":false})"},
      {full,
       R"({"staleTarget":true,"actualBootId":"b","actualGeneration":4,"actionReceipt":{"actionId":"action-1",)"
       R"("actionFingerprint":"","disposition":"duplicate-replayed","sessionId":"s","completedAtMs":1700000000000}})"},
  };
  for (const auto& [response, text] : cases) {
    std::string out;
    encode_exact_response(response, out);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace vorlane::pty
