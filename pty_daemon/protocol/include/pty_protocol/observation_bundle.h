// Commit-observation-bundle: a client's statement that it observed a stretch of a session's trace.
//
// Request members (beside "type"), all required, unknown members ignored; or an array of the four:
//   sessionId, request (TerminalObservationFactBundleRequest, snake_case members),
//   progress (RendererObservationProgressProofWire), persistence ("disabled"|"best_effort"|"required")
//
// Receipt (trace response kind "observation_bundle_committed"), members in this order, absent ones and
// empty lists left out:
//   state, failureCode?, observationId?, episodeId?, relationIds, traceId?, eventRange?, sourceRange?,
//   representation?, completeness?, gapRefs, observerAttachmentRef?
#ifndef PTY_PROTOCOL_OBSERVATION_BUNDLE_H_
#define PTY_PROTOCOL_OBSERVATION_BUNDLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty_protocol/renderer_proof.h"
#include "terminal_trace_contract/observations.h"

namespace vorlane::pty {

enum class ObservationPersistence : uint8_t { disabled, best_effort, required };
std::string_view observation_persistence_name(ObservationPersistence value);

struct CommitObservationBundleRequest {
  std::string session_id;
  trace::TerminalObservationFactBundleRequest request;
  RendererObservationProgressProofWire progress;
  ObservationPersistence persistence = ObservationPersistence::disabled;
  friend bool operator==(const CommitObservationBundleRequest&,
                         const CommitObservationBundleRequest&) = default;
};

enum class ObservationCommitState : uint8_t { inserted, already_present, best_effort_failed, not_eligible };
std::string_view observation_commit_state_name(ObservationCommitState value);

struct ObservationBundleCommitReceiptWire {
  ObservationCommitState state = ObservationCommitState::not_eligible;
  std::optional<std::string> failure_code;
  std::optional<std::string> observation_id;
  std::optional<std::string> episode_id;
  std::vector<std::string> relation_ids;
  std::optional<std::string> trace_id;
  std::optional<trace::SequenceRange> event_range;
  std::optional<trace::SequenceRange> source_range;
  std::optional<trace::ObservationRepresentation> representation;
  std::optional<trace::ObservationCompleteness> completeness;
  std::vector<std::string> gap_refs;
  std::optional<std::string> observer_attachment_ref;
  friend bool operator==(const ObservationBundleCommitReceiptWire&,
                         const ObservationBundleCommitReceiptWire&) = default;
};

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_OBSERVATION_BUNDLE_H_
