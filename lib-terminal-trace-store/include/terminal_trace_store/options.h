// Store options, retention classes and the reference rule for lease and clock names.
//
// Retention classes (policy_ref, metadata seconds, payload, tombstone, replay):
//   PrivateMetadata24h     retention-policy://terminal-trace/private-metadata-24h/v1      86400  disabled
//   minimal_audit      disabled DiagnosticsMetadata7d
//   retention-policy://terminal-trace/diagnostics-metadata-7d/v1   604800 disabled  metadata_and_hash
//   disabled ScopedReplay1h         retention-policy://terminal-trace/scoped-replay-1h/v1          604800
//   3600 s    metadata_and_hash  scoped_grant
#ifndef TERMINAL_TRACE_STORE_OPTIONS_H_
#define TERMINAL_TRACE_STORE_OPTIONS_H_

#include <cstdint>
#include <string_view>
#include <variant>

#include "terminal_trace_contract/manifest.h"
#include "terminal_trace_store/errors.h"

namespace vorlane::trace {

enum class RetentionClass : std::uint8_t { PrivateMetadata24h, DiagnosticsMetadata7d, ScopedReplay1h };

// A named class, or a complete custom policy.
struct RetentionSelection {
  std::variant<RetentionClass, RetentionPolicy> value = RetentionClass::PrivateMetadata24h;
  bool operator==(const RetentionSelection&) const = default;
};

struct TraceStoreOptions {
  RetentionSelection retention;
  std::uint64_t busy_timeout_ms = 5000;     // nonzero, at most 60000
  std::uint64_t lease_duration_ms = 30000;  // nonzero
  std::uint64_t max_batch_items = 256;      // nonzero
  std::uint64_t max_batch_bytes = 8388608;  // nonzero
  std::uint64_t max_retention_rows = 256;   // nonzero
  bool operator==(const TraceStoreOptions&) const = default;
};

inline constexpr std::uint64_t kMaxBusyTimeoutMs = 60000;
// The largest number of seconds whose millisecond value fits in 64 bits.
inline constexpr std::uint64_t kMaxRetentionSeconds = 18446744073709551ULL;
// The longest reference text the store accepts.
inline constexpr std::size_t kMaxReferenceBytes = 2048;

inline constexpr std::string_view kLeaseRefPrefix = "producer-lease://";
inline constexpr std::string_view kProducerAuthorityPrefix = "trace-producer://";
inline constexpr std::string_view kClockEpochPrefix = "clock-epoch://";
inline constexpr std::string_view kKeyEpochPrefix = "key-epoch://";

// The numbers first (zero, then the busy bound), then the retention policy.
StoreResult<RetentionPolicy> validate_store_options(const TraceStoreOptions& options);
StoreResult<RetentionPolicy> select_retention_policy(const TraceStoreOptions& options);

// Blank -> InvalidOption "must-not-be-empty"; above 2048 bytes -> "exceeds-length-bound"; not the
// prefix followed by at least one byte -> InvalidReference.
StoreStatus validate_prefixed_ref(std::string_view field, std::string_view value, std::string_view prefix);
// "lease_ref" with "producer-lease://", then "producer_authority_ref" with "trace-producer://".
StoreStatus validate_lease_refs(std::string_view lease_ref, std::string_view producer_authority_ref);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_STORE_OPTIONS_H_
