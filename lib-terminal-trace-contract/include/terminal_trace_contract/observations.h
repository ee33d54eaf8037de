// Observations, episodes and relations of a trace, and the observation-bundle request that a control
// request carries.
#ifndef TERMINAL_TRACE_CONTRACT_OBSERVATIONS_H_
#define TERMINAL_TRACE_CONTRACT_OBSERVATIONS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "terminal_trace_contract/enum_names.h"
#include "terminal_trace_contract/identity.h"
#include "terminal_trace_contract/payload.h"

namespace vorlane::trace {

enum class ObservationRepresentation : std::uint8_t {
  raw_output,
  rendered_diff,
  screen_snapshot,
  summary,
  exit_only,
  hash,
  replay_bundle,
};
template <>
struct EnumNames<ObservationRepresentation> {
  static constexpr std::array<std::string_view, 7> names{
      "raw_output", "rendered_diff", "screen_snapshot", "summary", "exit_only", "hash", "replay_bundle"};
};

enum class ObservationCompleteness : std::uint8_t {
  exact_range,
  partial,
  sampled,
  summary_only,
  replay_complete
};
template <>
struct EnumNames<ObservationCompleteness> {
  static constexpr std::array<std::string_view, 5> names{"exact_range", "partial", "sampled", "summary_only",
                                                         "replay_complete"};
};

// How an observation was delivered. Tag member "kind"; only `Other` carries a member.
// Variants of ObservationDelivery, in declaration order.
namespace observation_delivery_variant {
struct ExpectScreen {
  bool operator==(const ExpectScreen&) const = default;
};
struct Follow {
  bool operator==(const Follow&) const = default;
};
struct Snapshot {
  bool operator==(const Snapshot&) const = default;
};
struct ToolResult {
  bool operator==(const ToolResult&) const = default;
};
struct ManualView {
  bool operator==(const ManualView&) const = default;
};
struct Other {
  std::string code;
  bool operator==(const Other&) const = default;
};
}  // namespace observation_delivery_variant

struct ObservationDelivery {
  using ExpectScreen = observation_delivery_variant::ExpectScreen;
  using Follow = observation_delivery_variant::Follow;
  using Snapshot = observation_delivery_variant::Snapshot;
  using ToolResult = observation_delivery_variant::ToolResult;
  using ManualView = observation_delivery_variant::ManualView;
  using Other = observation_delivery_variant::Other;
  std::variant<ExpectScreen, Follow, Snapshot, ToolResult, ManualView, Other> value;
  bool operator==(const ObservationDelivery&) const = default;
};

// The break in what an observer received (read from control requests only).
struct ObservationDiscontinuity {
  std::string code;
  std::optional<SequenceRange> first_unavailable_event_range;
  std::optional<SequenceRange> first_unavailable_source_range;
  bool operator==(const ObservationDiscontinuity&) const = default;
};

// A reference as given and the reference it resolved to (read from control requests only).
struct ObservationResolutionTarget {
  std::string source_ref;
  std::string target_ref;
  bool operator==(const ObservationResolutionTarget&) const = default;
};

struct TerminalObservation {
  std::uint32_t schema_version = kTraceSchemaVersion;
  std::string observation_id;  // "observation://"
  std::string trace_id;        // "trace://"
  std::uint64_t observed_at_ms = 0;
  PrincipalEvidence observer;
  SequenceRange range;
  ObservationRepresentation representation = ObservationRepresentation::raw_output;
  ObservationDelivery delivery;
  ObservationCompleteness completeness = ObservationCompleteness::partial;
  PayloadDescriptor payload;
  std::vector<EpisodeRef> episode_refs;  // left out when empty
  std::vector<std::string> gap_refs;     // "gap://"; left out when empty
  bool operator==(const TerminalObservation&) const = default;
};

struct TerminalEpisode {
  std::uint32_t schema_version = kTraceSchemaVersion;
  EpisodeRef episode;
  std::uint64_t opened_at_ms = 0;
  std::optional<std::uint64_t> closed_at_ms;
  std::vector<PrincipalEvidence> controlled_by;  // left out when empty
  std::vector<PrincipalEvidence> observed_by;    // left out when empty
  std::vector<std::string> action_ids;           // "action://"; left out when empty
  std::vector<std::string> observation_ids;      // "observation://"; left out when empty
  bool operator==(const TerminalEpisode&) const = default;
};

// How a principal relates to the terminal. Tag member "kind".
// Variants of TerminalRelationKind, in declaration order.
namespace terminal_relation_kind_variant {
struct Spawned {
  bool operator==(const Spawned&) const = default;
};
struct Attached {
  bool operator==(const Attached&) const = default;
};
struct Controlled {
  std::string action_id;  // "action://"
  bool operator==(const Controlled&) const = default;
};
struct Observed {
  EpisodeRef episode;
  bool operator==(const Observed&) const = default;
};
struct DerivedFrom {
  EpisodeRef episode;
  std::vector<std::string> observation_ids;  // "observation://"; always written
  bool operator==(const DerivedFrom&) const = default;
};
struct ResolvedTo {
  std::string source_ref;
  std::string target_ref;
  bool operator==(const ResolvedTo&) const = default;
};
}  // namespace terminal_relation_kind_variant

struct TerminalRelationKind {
  using Spawned = terminal_relation_kind_variant::Spawned;
  using Attached = terminal_relation_kind_variant::Attached;
  using Controlled = terminal_relation_kind_variant::Controlled;
  using Observed = terminal_relation_kind_variant::Observed;
  using DerivedFrom = terminal_relation_kind_variant::DerivedFrom;
  using ResolvedTo = terminal_relation_kind_variant::ResolvedTo;
  std::variant<Spawned, Attached, Controlled, Observed, DerivedFrom, ResolvedTo> value;
  bool operator==(const TerminalRelationKind&) const = default;
};

struct TerminalRelation {
  std::uint32_t schema_version = kTraceSchemaVersion;
  std::string relation_id;  // "relation://"
  std::string trace_id;     // "trace://"
  std::uint64_t occurred_at_ms = 0;
  TerminalRef terminal;
  PrincipalEvidence subject;
  TerminalRelationKind relation;
  bool operator==(const TerminalRelation&) const = default;
};

// A request to record one observation fact (read from the control request that commits an
// observation bundle).
struct TerminalObservationFactBundleRequest {
  std::uint32_t schema_version = kTraceSchemaVersion;
  std::string delivery_request_ref;
  std::string trace_id;
  PrincipalEvidence requested_by;
  std::optional<PrincipalEvidence> on_behalf_of;
  SequenceRange event_range;
  std::optional<SequenceRange> source_range;
  ObservationRepresentation representation = ObservationRepresentation::raw_output;
  ObservationDelivery delivery;
  ObservationCompleteness proposed_completeness = ObservationCompleteness::partial;
  std::uint64_t returned_byte_len = 0;
  std::uint64_t opened_at_ms = 0;
  std::uint64_t observed_at_ms = 0;
  std::string observer_attachment_ref;
  std::optional<ObservationDiscontinuity> discontinuity;
  std::vector<std::string> derived_observation_ids;             // empty when missing
  std::vector<ObservationResolutionTarget> resolution_targets;  // empty when missing
  bool operator==(const TerminalObservationFactBundleRequest&) const = default;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_OBSERVATIONS_H_
