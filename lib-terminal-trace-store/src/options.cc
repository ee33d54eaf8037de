#include "terminal_trace_store/options.h"

#include "terminal_trace_contract/text_rules.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

RetentionPolicy class_policy(RetentionClass c) {
  switch (c) {
    case RetentionClass::PrivateMetadata24h:
      return RetentionPolicy{"retention-policy://terminal-trace/private-metadata-24h/v1", 86400,
                             PayloadRetention{PayloadRetention::Disabled{}}, TombstonePolicy::minimal_audit,
                             ReplayPolicy::disabled};
    case RetentionClass::DiagnosticsMetadata7d:
      return RetentionPolicy{"retention-policy://terminal-trace/diagnostics-metadata-7d/v1", 604800,
                             PayloadRetention{PayloadRetention::Disabled{}},
                             TombstonePolicy::metadata_and_hash, ReplayPolicy::disabled};
    case RetentionClass::ScopedReplay1h:
      return RetentionPolicy{"retention-policy://terminal-trace/scoped-replay-1h/v1", 604800,
                             PayloadRetention{PayloadRetention::ForSeconds{3600}},
                             TombstonePolicy::metadata_and_hash, ReplayPolicy::scoped_grant};
  }
  return {};
}

}  // namespace

StoreResult<RetentionPolicy> select_retention_policy(const TraceStoreOptions& options) {
  RetentionPolicy policy = std::holds_alternative<RetentionClass>(options.retention.value)
                               ? class_policy(std::get<RetentionClass>(options.retention.value))
                               : std::get<RetentionPolicy>(options.retention.value);
  if (auto ok = validate_retention_policy(policy); !ok) {
    return std::unexpected(TraceStoreError::ContractRejected{ok.error()});
  }
  if (policy.metadata_seconds > kMaxRetentionSeconds) {
    return std::unexpected(TraceStoreError::NumericOverflow{"retention.metadata_seconds"});
  }
  if (const auto* kept = std::get_if<PayloadRetention::ForSeconds>(&policy.payload.value)) {
    if (kept->seconds > kMaxRetentionSeconds) {
      return std::unexpected(TraceStoreError::NumericOverflow{"retention.payload.seconds"});
    }
    if (kept->seconds > policy.metadata_seconds) {
      return std::unexpected(
          TraceStoreError::InvalidOption{"retention.payload.seconds", "must-not-outlive-trace-metadata"});
    }
  }
  return policy;
}

StoreResult<RetentionPolicy> validate_store_options(const TraceStoreOptions& options) {
  const std::pair<std::string_view, std::uint64_t> nonzero[] = {
      {"busy_timeout_ms", options.busy_timeout_ms},       {"lease_duration_ms", options.lease_duration_ms},
      {"max_batch_items", options.max_batch_items},       {"max_batch_bytes", options.max_batch_bytes},
      {"max_retention_rows", options.max_retention_rows},
  };
  for (const auto& [field, value] : nonzero) {
    if (value == 0) return std::unexpected(TraceStoreError::InvalidOption{field, "must-be-nonzero"});
  }
  if (options.busy_timeout_ms > kMaxBusyTimeoutMs) {
    return std::unexpected(TraceStoreError::InvalidOption{"busy_timeout_ms", "exceeds-60-second-bound"});
  }
  return select_retention_policy(options);
}

StoreStatus validate_prefixed_ref(std::string_view field, std::string_view value, std::string_view prefix) {
  if (is_blank(value)) return std::unexpected(TraceStoreError::InvalidOption{field, "must-not-be-empty"});
  if (value.size() > kMaxReferenceBytes) {
    return std::unexpected(TraceStoreError::InvalidOption{field, "exceeds-length-bound"});
  }
  if (value.size() <= prefix.size() || !value.starts_with(prefix)) {
    return std::unexpected(TraceStoreError::InvalidReference{field, prefix});
  }
  return {};
}

StoreStatus validate_lease_refs(std::string_view lease_ref, std::string_view producer_authority_ref) {
  if (auto ok = validate_prefixed_ref("lease_ref", lease_ref, kLeaseRefPrefix); !ok) return ok;
  return validate_prefixed_ref("producer_authority_ref", producer_authority_ref, kProducerAuthorityPrefix);
}

}  // namespace vorlane::trace
