// Observation bundles: the check of a client's observation request, the content-derived ids of the
// facts it yields, and the building and link check of those facts.
//
// Fact ids are digests of the request, so a repeated delivery yields the same ids:
//
//   digest(label, parts) = hex_lower(SHA-256(lp(label) || lp(part_1) || ... || lp(part_n)))
//   lp(bytes)            = u64be(len(bytes)) || bytes
//
// The eight key parts, in order: u32be(schema_version), trace_id, u64be(event_range.start_inclusive),
// u64be(event_range.end_exclusive), the representation's JSON name, the delivery code text
// ("other:{code}" for other deliveries), the actor's evidence_ref (on_behalf_of when present, else
// requested_by) and delivery_request_ref.
//
//   observation  "observation://terminal-delivery/{digest}"   label "terminal-observation/v1"
//   episode      "episode://terminal-delivery/{digest}"       label "terminal-episode/v1"
//   relation     "relation://terminal-delivery/{kind}/{digest}", label "terminal-relation/v1", parts:
//                the eight key parts, the kind name, then the kind's extra parts.
#ifndef TERMINAL_TRACE_CONTRACT_OBSERVATION_BUNDLE_H_
#define TERMINAL_TRACE_CONTRACT_OBSERVATION_BUNDLE_H_

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "terminal_trace_contract/errors.h"
#include "terminal_trace_contract/records.h"

namespace vorlane::trace {

inline constexpr std::string_view kObservationFactLabel = "terminal-observation/v1";
inline constexpr std::string_view kEpisodeFactLabel = "terminal-episode/v1";
inline constexpr std::string_view kRelationFactLabel = "terminal-relation/v1";

// The facts built from one observation request.
struct ObservationFactBundle {
  TerminalEpisode episode;
  TerminalObservation observation;
  std::vector<TerminalRelation> relations;
  bool operator==(const ObservationFactBundle&) const = default;
};

// The eight encoded parts every id of one delivery is derived from, in hashing order.
struct DeliveryFactKey {
  std::array<std::string, 8> parts;
  bool operator==(const DeliveryFactKey&) const = default;
};

ContractResult validate_observation_discontinuity(const ObservationDiscontinuity& discontinuity);
// Blank -> Empty, above 2048 bytes -> TooLong, otherwise one of the resolution schemes followed by at
// least one byte, else Inconsistent "noncanonical-resolution-reference".
ContractResult check_resolution_reference(std::string_view field, std::string_view value);
ContractResult validate_resolution_target(const ObservationResolutionTarget& target);
ContractResult validate_observation_bundle_request(const TerminalObservationFactBundleRequest& request);

// "expect_screen", "follow", "snapshot", "tool_result", "manual_view" or "other:{code}".
std::string delivery_code_text(const ObservationDelivery& delivery);

std::string derive_fact_digest(std::string_view domain_label, std::span<const std::string_view> parts);
DeliveryFactKey derive_delivery_fact_key(const TerminalObservationFactBundleRequest& request);
std::string derive_delivery_fact_id(const DeliveryFactKey& key, std::string_view domain_label);
std::string derive_relation_id(const DeliveryFactKey& key, std::string_view kind_name,
                               std::span<const std::string_view> extra_parts);

std::expected<ObservationFactBundle, TraceContractError> build_observation_bundle(
    const TerminalObservationFactBundleRequest& request, const TraceManifest& manifest,
    const GapLedger& ledger);

ContractResult validate_observation_bundle_links(const ObservationFactBundle& bundle,
                                                 const TraceManifest& manifest, const GapLedger& ledger);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_OBSERVATION_BUNDLE_H_
