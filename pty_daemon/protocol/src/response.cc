#include "pty_protocol/response.h"

#include <array>

#include "response_writer.h"
#include "terminal_trace_contract/enum_names.h"

namespace vorlane::pty {

using detail::write_optional_text;
using detail::write_optional_uint;
using detail::write_text;
using detail::write_uint;

namespace {

constexpr std::array<std::string_view, 4> kTraceActivationStates = {"disabled", "active", "degraded",
                                                                    "rejected"};
constexpr std::array<std::string_view, 2> kPtyLogShadowStates = {"active", "degraded"};

void write_activation_members(json::Writer& w, const TraceActivationReceiptWire& r) {
  write_text(w, "state", trace_activation_state_name(r.state));
  write_optional_text(w, "traceId", r.trace_id);
  write_optional_text(w, "failureCode", r.failure_code);
}

void write_activation(json::Writer& w, const TraceActivationReceiptWire& r) {
  w.begin_object();
  write_activation_members(w, r);
  w.end_object();
}

void write_shadow_status(json::Writer& w, const PtyLogShadowStatusWire& s) {
  w.begin_object();
  write_text(w, "mode", pty_log_shadow_mode_name(s.mode));
  write_text(w, "state", pty_log_shadow_state_name(s.state));
  write_optional_text(w, "failureCode", s.failure_code);
  w.end_object();
}

void write_runtime_activation_members(json::Writer& w, const SessionRuntimeActivationReceiptWire& r) {
  if (r.trace_capture) {
    w.key("traceCapture");
    write_activation(w, *r.trace_capture);
  }
  if (r.pty_log_shadow) {
    w.key("ptyLogShadow");
    write_shadow_status(w, *r.pty_log_shadow);
  }
}

void write_runtime_activation(json::Writer& w, const SessionRuntimeActivationReceiptWire& r) {
  w.begin_object();
  write_runtime_activation_members(w, r);
  w.end_object();
}

void write_attachment(json::Writer& w, const TraceObserverAttachmentWire& a) {
  w.begin_object();
  write_text(w, "observerAttachmentRef", a.observer_attachment_ref);
  write_text(w, "traceId", a.trace_id);
  write_text(w, "daemonBootId", a.daemon_boot_id);
  write_text(w, "sessionId", a.session_id);
  write_uint(w, "sessionGeneration", a.session_generation);
  write_uint(w, "frameVersion", a.frame_version);
  write_uint(w, "attachmentEventSequence", a.attachment_event_sequence);
  w.end_object();
}

void write_handshake_members(json::Writer& w, const TraceObserverHandshakeWire& h) {
  write_text(w, "traceId", h.trace_id);
  write_uint(w, "frameVersion", h.frame_version);
  write_uint(w, "attachmentEventSequence", h.attachment_event_sequence);
}

void write_trace_response(json::Writer& w, const TraceResponseWire& r) {
  w.begin_object();
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TraceActivationReceiptWire>) {
          write_text(w, "kind", "activation");
          write_activation_members(w, v);
        } else if constexpr (std::is_same_v<T, SessionRuntimeActivationReceiptWire>) {
          write_text(w, "kind", "session_runtime_activation");
          write_runtime_activation_members(w, v);
        } else if constexpr (std::is_same_v<T, TraceResponseWire::SessionCreatedObserverReady>) {
          write_text(w, "kind", "session_created_observer_ready");
          w.key("runtime_activation");
          write_runtime_activation(w, v.runtime_activation);
          w.key("observer_handshake");
          write_attachment(w, v.observer_handshake);
        } else if constexpr (std::is_same_v<T, TraceResponseWire::SessionCreatedObserverUnavailable>) {
          write_text(w, "kind", "session_created_observer_unavailable");
          w.key("runtime_activation");
          write_runtime_activation(w, v.runtime_activation);
          write_text(w, "reason_code", std::string_view(v.reason_code));
        } else if constexpr (std::is_same_v<T, AttributedWriteReceiptWire>) {
          write_text(w, "kind", "attributed_write");
          detail::write_attributed_write_receipt_members(w, v);
        } else if constexpr (std::is_same_v<T, TraceObserverHandshakeWire>) {
          write_text(w, "kind", "observer_ready");
          write_handshake_members(w, v);
        } else {
          write_text(w, "kind", "observation_bundle_committed");
          detail::write_observation_receipt_members(w, v);
        }
      },
      r.value);
  w.end_object();
}

// Runs `write` on a json::Writer that appends to `out`.
template <class F>
void append_with_writer(std::string& out, F&& write) {
  json::Writer w(std::move(out));
  write(w);
  out = w.take();
}

}  // namespace

std::string_view trace_activation_state_name(TraceActivationState value) {
  return kTraceActivationStates[static_cast<size_t>(value)];
}

std::string_view pty_log_shadow_state_name(PtyLogShadowState value) {
  return kPtyLogShadowStates[static_cast<size_t>(value)];
}

namespace detail {

void write_range(json::Writer& w, const trace::SequenceRange& range) {
  w.begin_object();
  write_uint(w, "start_inclusive", range.start_inclusive);
  write_uint(w, "end_exclusive", range.end_exclusive);
  w.end_object();
}

void write_action_receipt_members(json::Writer& w, const ExactActionReceipt& r) {
  write_text(w, "actionId", std::string_view(r.action_id));
  write_text(w, "actionFingerprint", std::string_view(r.action_fingerprint));
  write_text(w, "disposition", action_disposition_name(r.disposition));
  write_text(w, "sessionId", std::string_view(r.session_id));
  write_uint(w, "completedAtMs", r.completed_at_ms);
}

void write_exact_response_members(json::Writer& w, const ExactOperationResponse& r) {
  if (r.capabilities) {
    w.key("capabilities");
    w.begin_array();
    for (const std::string& c : *r.capabilities) w.string(c);
    w.end_array();
  }
  if (r.stale_target) {
    w.key("staleTarget");
    w.boolean(*r.stale_target);
  }
  write_optional_text(w, "actualBootId", r.actual_boot_id);
  write_optional_uint(w, "actualGeneration", r.actual_generation);
  if (r.action_receipt) {
    w.key("actionReceipt");
    w.begin_object();
    write_action_receipt_members(w, *r.action_receipt);
    w.end_object();
  }
}

void write_attributed_write_receipt_members(json::Writer& w, const AttributedWriteReceiptWire& r) {
  write_text(w, "actionId", std::string_view(r.action_id));
  write_text(w, "outcome", attributed_write_outcome_name(r.outcome));
  write_uint(w, "requestedByteCount", r.requested_byte_count);
  write_uint(w, "acceptedByteCount", r.accepted_byte_count);
  write_uint(w, "appliedByteCount", r.applied_byte_count);
  write_optional_text(w, "traceId", r.trace_id);
  write_optional_uint(w, "inputEventSequence", r.input_event_sequence);
}

void write_observation_receipt_members(json::Writer& w, const ObservationBundleCommitReceiptWire& r) {
  auto write_list = [&w](std::string_view name, const std::vector<std::string>& list) {
    if (list.empty()) return;
    w.key(name);
    w.begin_array();
    for (const std::string& s : list) w.string(s);
    w.end_array();
  };
  auto write_optional_range = [&w](std::string_view name, const std::optional<trace::SequenceRange>& range) {
    if (!range) return;
    w.key(name);
    write_range(w, *range);
  };
  write_text(w, "state", observation_commit_state_name(r.state));
  write_optional_text(w, "failureCode", r.failure_code);
  write_optional_text(w, "observationId", r.observation_id);
  write_optional_text(w, "episodeId", r.episode_id);
  write_list("relationIds", r.relation_ids);
  write_optional_text(w, "traceId", r.trace_id);
  write_optional_range("eventRange", r.event_range);
  write_optional_range("sourceRange", r.source_range);
  if (r.representation) write_text(w, "representation", trace::enum_name(*r.representation));
  if (r.completeness) write_text(w, "completeness", trace::enum_name(*r.completeness));
  write_list("gapRefs", r.gap_refs);
  write_optional_text(w, "observerAttachmentRef", r.observer_attachment_ref);
}

}  // namespace detail

void encode_daemon_response(const DaemonResponse& r, std::string& out) {
  append_with_writer(out, [&r](json::Writer& w) {
    w.begin_object();
    w.key("success");
    w.boolean(r.success);
    write_optional_text(w, "sessionId", r.session_id);
    write_optional_text(w, "socketPath", r.socket_path);
    write_optional_text(w, "error", r.error);
    write_optional_text(w, "message", r.message);
    if (r.protocol_version) write_uint(w, "protocolVersion", *r.protocol_version);
    write_optional_text(w, "ownerId", r.owner_id);
    write_optional_uint(w, "leaseEpoch", r.lease_epoch);
    write_optional_uint(w, "leaseUntilMs", r.lease_until_ms);
    if (r.trace_response) {
      w.key("traceResponse");
      write_trace_response(w, *r.trace_response);
    }
    if (r.exact_response) {
      w.key("exactResponse");
      w.begin_object();
      detail::write_exact_response_members(w, *r.exact_response);
      w.end_object();
    }
    w.end_object();
  });
}

void encode_trace_response(const TraceResponseWire& response, std::string& out) {
  append_with_writer(out, [&response](json::Writer& w) { write_trace_response(w, response); });
}

void encode_trace_activation_receipt(const TraceActivationReceiptWire& receipt, std::string& out) {
  append_with_writer(out, [&receipt](json::Writer& w) { write_activation(w, receipt); });
}

void encode_session_runtime_activation(const SessionRuntimeActivationReceiptWire& receipt, std::string& out) {
  append_with_writer(out, [&receipt](json::Writer& w) { write_runtime_activation(w, receipt); });
}

void encode_pty_log_shadow_status(const PtyLogShadowStatusWire& status, std::string& out) {
  append_with_writer(out, [&status](json::Writer& w) { write_shadow_status(w, status); });
}

void encode_observer_attachment(const TraceObserverAttachmentWire& attachment, std::string& out) {
  append_with_writer(out, [&attachment](json::Writer& w) { write_attachment(w, attachment); });
}

void encode_exact_response(const ExactOperationResponse& response, std::string& out) {
  append_with_writer(out, [&response](json::Writer& w) {
    w.begin_object();
    detail::write_exact_response_members(w, response);
    w.end_object();
  });
}

void encode_action_receipt(const ExactActionReceipt& receipt, std::string& out) {
  append_with_writer(out, [&receipt](json::Writer& w) {
    w.begin_object();
    detail::write_action_receipt_members(w, receipt);
    w.end_object();
  });
}

}  // namespace vorlane::pty
