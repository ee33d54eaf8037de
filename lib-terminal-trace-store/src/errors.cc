#include "terminal_trace_store/errors.h"

#include <fmt/format.h>

namespace vorlane::trace {
namespace {

struct Text {
  using E = TraceStoreError;
  std::string operator()(const E::ContractRejected& e) const {
    return "terminal trace contract rejected the value: " + e.error.message();
  }
  std::string operator()(const E::InvalidOption& e) const {
    return fmt::format("invalid store option {}: {}", e.field, e.reason);
  }
  std::string operator()(const E::InvalidReference& e) const {
    return fmt::format("invalid reference {}; expected prefix {}", e.field, e.prefix);
  }
  std::string operator()(const E::UntrustedPath& e) const {
    if (e.rule.empty()) return fmt::format("terminal trace store path failed its trust gate: {}", e.reason);
    return fmt::format("terminal trace store path failed its trust gate: {} ({})", e.reason, e.rule);
  }
  std::string operator()(const E::NonEmptyHistoryHorizon&) const {
    return "initial manifest must have an empty history horizon";
  }
  std::string operator()(const E::RetentionPolicyMismatch&) const {
    return "manifest retention policy does not equal the selected store policy";
  }
  std::string operator()(const E::SchemaTooNew& e) const {
    return fmt::format("store schema {} is newer than supported schema {}", e.found, e.supported);
  }
  std::string operator()(const E::MigrationRequired& e) const {
    return fmt::format("store schema {} requires an explicit forward migration", e.found);
  }
  std::string operator()(const E::AlreadySealed&) const { return "trace already has a final seal"; }
  std::string operator()(const E::TraceAbandoned&) const {
    return "trace is abandoned and cannot accept another writer";
  }
  std::string operator()(const E::LeaseHeld&) const { return "another live writer owns the trace lease"; }
  std::string operator()(const E::LeaseExpired&) const { return "trace writer lease expired"; }
  std::string operator()(const E::ClockEpochMismatch&) const {
    return "trace writer clock epoch does not match the stored lease";
  }
  std::string operator()(const E::NonContiguousBatch& e) const {
    return fmt::format("batch starts at {}, expected {}", e.found, e.expected);
  }
  std::string operator()(const E::BatchLimitExceeded& e) const {
    return fmt::format("batch exceeds configured {} limit {}", e.name, e.limit);
  }
  std::string operator()(const E::ConflictingCoverage&) const {
    return "same trace coverage was previously committed with different content";
  }
  std::string operator()(const E::PartialObservationBundle&) const {
    return "a prior observation bundle is only partially present";
  }
  std::string operator()(const E::NumericOverflow& e) const {
    return fmt::format("numeric value overflows while computing {}", e.what);
  }
  std::string operator()(const E::Integrity& e) const {
    return "trace store integrity violation: " + e.message;
  }
  std::string operator()(const E::Serialization& e) const {
    return "trace store serialization failed: " + e.message;
  }
  std::string operator()(const E::Io& e) const { return "trace store I/O failed: " + e.message; }
  std::string operator()(const E::Sqlite& e) const {
    return "trace store SQLite operation failed: " + e.message;
  }
};

}  // namespace

std::string TraceStoreError::message() const {
  return std::visit(Text{}, value);
}

}  // namespace vorlane::trace
