// The renderer's progress proof carried in "progress" of a commit-observation-bundle request: how far it
// applied the observer frames of one attachment. Members, in declaration order (camelCase, unknown members
// refused; or an array of 13 or 14 elements):
//   observerAttachmentRef, traceId, daemonBootId, sessionId, sessionGeneration (u64), frameVersion (u16),
//   segment (u64), eventRange, sourceRange?, appliedFrameCount, appliedOutputFrameCount, appliedAtMs (u64),
//   exactEligible (bool), discontinuityCode?
#ifndef PTY_PROTOCOL_RENDERER_PROOF_H_
#define PTY_PROTOCOL_RENDERER_PROOF_H_

#include <cstdint>
#include <optional>
#include <string>

#include "pty_protocol/wire_error.h"
#include "terminal_trace_contract/identity.h"

namespace vorlane::pty {

struct RendererObservationProgressProofWire {
  std::string observer_attachment_ref;
  std::string trace_id;
  std::string daemon_boot_id;
  std::string session_id;
  uint64_t session_generation = 0;
  uint16_t frame_version = 0;
  uint64_t segment = 0;
  trace::SequenceRange event_range;
  std::optional<trace::SequenceRange> source_range;
  uint64_t applied_frame_count = 0;
  uint64_t applied_output_frame_count = 0;
  uint64_t applied_at_ms = 0;
  bool exact_eligible = false;
  std::optional<std::string> discontinuity_code;
  friend bool operator==(const RendererObservationProgressProofWire&,
                         const RendererObservationProgressProofWire&) = default;
};

// The attachment identity (as validate_observer_attachment), segment nonzero, ranges not inverted,
// applied counts nonzero and consistent, appliedAtMs nonzero, discontinuity code (96 bytes) present exactly
// when exactEligible is false.
WireCheck validate_renderer_observation_proof(const RendererObservationProgressProofWire& proof);

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_RENDERER_PROOF_H_
