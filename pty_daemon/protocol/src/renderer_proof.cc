#include "pty_protocol/renderer_proof.h"

#include "pty_protocol/trace_capture.h"
#include "terminal_trace_contract/errors.h"

namespace vorlane::pty {

namespace {

constexpr size_t kDiscontinuityCodeLimit = 96;

bool inverted(const trace::SequenceRange& r) {
  return r.start_inclusive >= r.end_exclusive;
}

DaemonWireError inverted_range(std::string_view field) {
  return DaemonWireError::InvalidRendererProof(
      trace::trace_contract_error_message(trace::TraceContractError::InvertedRange{field}));
}

}  // namespace

WireCheck validate_renderer_observation_proof(const RendererObservationProgressProofWire& p) {
  TraceObserverAttachmentWire identity;
  identity.observer_attachment_ref = p.observer_attachment_ref;
  identity.trace_id = p.trace_id;
  identity.daemon_boot_id = p.daemon_boot_id;
  identity.session_id = p.session_id;
  identity.session_generation = p.session_generation;
  identity.frame_version = p.frame_version;
  if (WireCheck e = validate_observer_attachment(identity)) return e;
  if (WireCheck e = check_nonzero("segment", p.segment)) return e;
  if (inverted(p.event_range)) return inverted_range("renderer_progress.event_range");
  if (p.source_range && inverted(*p.source_range)) return inverted_range("renderer_progress.source_range");
  if (WireCheck e = check_nonzero("applied_frame_count", p.applied_frame_count)) return e;
  if (p.applied_output_frame_count > p.applied_frame_count) {
    return DaemonWireError::InvalidRendererProof("applied output frame count exceeds all applied frames");
  }
  if (WireCheck e = check_nonzero("applied_at_ms", p.applied_at_ms)) return e;
  if (p.discontinuity_code) {
    if (WireCheck e = check_text("discontinuity_code", *p.discontinuity_code, kDiscontinuityCodeLimit))
      return e;
  }
  if (p.exact_eligible == p.discontinuity_code.has_value()) {
    return DaemonWireError::InvalidRendererProof("exact eligibility and discontinuity disagree");
  }
  return std::nullopt;
}

}  // namespace vorlane::pty
