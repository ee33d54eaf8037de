// Payload records: what a trace record keeps of the terminal bytes it describes.
//
// The JSON form writes every member of these records; none is optional. The retained descriptor's
// authorization and a content digest's accepting principal are held by value: the records are not
// recursive, so a value member gives the same ownership with plain copies and comparison.
#ifndef TERMINAL_TRACE_CONTRACT_PAYLOAD_H_
#define TERMINAL_TRACE_CONTRACT_PAYLOAD_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "terminal_trace_contract/enum_names.h"
#include "terminal_trace_contract/identity.h"

namespace vorlane::trace {

// Why a descriptor gives no digest.
enum class DigestOmissionReason : std::uint8_t {
  sensitive_without_grant,
  metadata_only_policy,
  redacted_payload,
  tombstone_policy,
  unknown,
};
template <>
struct EnumNames<DigestOmissionReason> {
  static constexpr std::array<std::string_view, 5> names{"sensitive_without_grant", "metadata_only_policy",
                                                         "redacted_payload", "tombstone_policy", "unknown"};
};

// What a retained copy holds ("redacted" comes first).
enum class PayloadRepresentation : std::uint8_t { redacted, exact };
template <>
struct EnumNames<PayloadRepresentation> {
  static constexpr std::array<std::string_view, 2> names{"redacted", "exact"};
};

// Tag member "kind".
// Variants of PayloadDigest, in declaration order.
namespace payload_digest_variant {
struct Omitted {
  DigestOmissionReason reason = DigestOmissionReason::unknown;
  bool operator==(const Omitted&) const = default;
};
struct KeyedHmacSha256 {
  std::string key_epoch_ref;  // "key-epoch://"
  std::string digest;         // 64 lower-case hex digits
  bool operator==(const KeyedHmacSha256&) const = default;
};
struct ContentSha256 {
  std::string digest;  // 64 lower-case hex digits
  PrincipalEvidence disclosure_accepted_by;
  bool operator==(const ContentSha256&) const = default;
};
}  // namespace payload_digest_variant

struct PayloadDigest {
  using Omitted = payload_digest_variant::Omitted;
  using KeyedHmacSha256 = payload_digest_variant::KeyedHmacSha256;
  using ContentSha256 = payload_digest_variant::ContentSha256;
  std::variant<Omitted, KeyedHmacSha256, ContentSha256> value;
  bool operator==(const PayloadDigest&) const = default;
};

// Tag member "status". The two unit variants are not adjacent.
// Variants of SensitivityDisposition, in declaration order.
namespace sensitivity_disposition_variant {
struct NotDetected {
  bool operator==(const NotDetected&) const = default;
};
struct Redacted {
  std::string evidence_ref;  // "evidence://"
  bool operator==(const Redacted&) const = default;
};
struct ApprovedSensitive {
  std::string approval_ref;  // "approval://"
  bool operator==(const ApprovedSensitive&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace sensitivity_disposition_variant

struct SensitivityDisposition {
  using NotDetected = sensitivity_disposition_variant::NotDetected;
  using Redacted = sensitivity_disposition_variant::Redacted;
  using ApprovedSensitive = sensitivity_disposition_variant::ApprovedSensitive;
  using Unknown = sensitivity_disposition_variant::Unknown;
  std::variant<NotDetected, Redacted, ApprovedSensitive, Unknown> value;
  bool operator==(const SensitivityDisposition&) const = default;
};

// What a payload grant covers. Tag member "kind".
// Variants of PayloadScope, in declaration order.
namespace payload_scope_variant {
struct Action {
  std::string trace_id;   // "trace://"
  std::string action_id;  // "action://"
  bool operator==(const Action&) const = default;
};
struct Episode {
  EpisodeRef episode;
  bool operator==(const Episode&) const = default;
};
}  // namespace payload_scope_variant

struct PayloadScope {
  using Action = payload_scope_variant::Action;
  using Episode = payload_scope_variant::Episode;
  std::variant<Action, Episode> value;
  bool operator==(const PayloadScope&) const = default;
};

// The grant under which a payload copy is retained.
struct PayloadAuthorization {
  std::string grant_ref;  // "grant://"
  PayloadScope scope;
  PrincipalEvidence granted_by;
  std::uint64_t granted_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const PayloadAuthorization&) const = default;
};

// What is kept of a payload. Tag member "storage".
// Variants of PayloadDescriptor, in declaration order.
namespace payload_descriptor_variant {
struct Metadata {
  PayloadDigest digest;
  std::uint64_t byte_len = 0;
  SensitivityDisposition sensitivity;
  bool operator==(const Metadata&) const = default;
};
struct Retained {
  std::string payload_ref;  // "payload://"
  PayloadDigest digest;
  std::uint64_t byte_len = 0;
  PayloadRepresentation representation = PayloadRepresentation::redacted;
  SensitivityDisposition sensitivity;
  PayloadAuthorization authorization;
  bool operator==(const Retained&) const = default;
};
struct Tombstoned {
  std::string tombstone_ref;  // "tombstone://"
  PayloadDigest digest;
  std::uint64_t byte_len = 0;
  bool operator==(const Tombstoned&) const = default;
};
}  // namespace payload_descriptor_variant

struct PayloadDescriptor {
  using Metadata = payload_descriptor_variant::Metadata;
  using Retained = payload_descriptor_variant::Retained;
  using Tombstoned = payload_descriptor_variant::Tombstoned;
  std::variant<Metadata, Retained, Tombstoned> value;
  bool operator==(const PayloadDescriptor&) const = default;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_PAYLOAD_H_
