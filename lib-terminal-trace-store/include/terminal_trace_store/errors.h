// The error of every trace store operation.
//
// Variants, in this fixed order (callers map them by position), and their display texts:
//   0 ContractRejected          "terminal trace contract rejected the value: {contract error}"
//   1 InvalidOption             "invalid store option {field}: {reason}"
//   2 InvalidReference          "invalid reference {field}; expected prefix {prefix}"
//   3 UntrustedPath             "terminal trace store path failed its trust gate: {reason} ({rule})"
//   4 NonEmptyHistoryHorizon    "initial manifest must have an empty history horizon"
//   5 RetentionPolicyMismatch   "manifest retention policy does not equal the selected store policy"
//   6 SchemaTooNew              "store schema {found} is newer than supported schema {supported}"
//   7 MigrationRequired         "store schema {found} requires an explicit forward migration"
//   8 AlreadySealed             "trace already has a final seal"
//   9 TraceAbandoned            "trace is abandoned and cannot accept another writer"
//  10 LeaseHeld                 "another live writer owns the trace lease"
//  11 LeaseExpired              "trace writer lease expired"
//  12 ClockEpochMismatch        "trace writer clock epoch does not match the stored lease"
//  13 NonContiguousBatch        "batch starts at {found}, expected {expected}"
//  14 BatchLimitExceeded        "batch exceeds configured {name} limit {limit}"
//  15 ConflictingCoverage       "same trace coverage was previously committed with different content"
//  16 PartialObservationBundle  "a prior observation bundle is only partially present"
//  17 NumericOverflow           "numeric value overflows while computing {what}"
//  18 Integrity                 "trace store integrity violation: {message}"
//  19 Serialization             "trace store serialization failed: {JSON error}"
//  20 Io                        "trace store I/O failed: {system message}"
//  21 Sqlite                    "trace store SQLite operation failed: {SQLite message}"
//
// Field names, reasons and computation names are static texts; the last four carry owned messages.
#ifndef TERMINAL_TRACE_STORE_ERRORS_H_
#define TERMINAL_TRACE_STORE_ERRORS_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "terminal_trace_contract/errors.h"

namespace vorlane::trace {

struct TraceStoreError {
  struct ContractRejected {
    TraceContractError error;
    friend bool operator==(const ContractRejected&, const ContractRejected&) = default;
  };
  struct InvalidOption {
    std::string_view field;
    std::string_view reason;
    friend bool operator==(const InvalidOption&, const InvalidOption&) = default;
  };
  struct InvalidReference {
    std::string_view field;
    std::string_view prefix;
    friend bool operator==(const InvalidReference&, const InvalidReference&) = default;
  };
  struct UntrustedPath {
    std::string_view reason;  // "missing-parent-directory" or "database-is-not-a-real-file"
    // Which rule of the gate refused the path (a static text such as "folder-is-a-link"); the display
    // names it after the reason, when there is one.
    std::string_view rule = {};
    friend bool operator==(const UntrustedPath&, const UntrustedPath&) = default;
  };
  struct NonEmptyHistoryHorizon {
    friend bool operator==(const NonEmptyHistoryHorizon&, const NonEmptyHistoryHorizon&) = default;
  };
  struct RetentionPolicyMismatch {
    friend bool operator==(const RetentionPolicyMismatch&, const RetentionPolicyMismatch&) = default;
  };
  struct SchemaTooNew {
    std::uint32_t found = 0;
    std::uint32_t supported = 0;
    friend bool operator==(const SchemaTooNew&, const SchemaTooNew&) = default;
  };
  struct MigrationRequired {
    std::uint32_t found = 0;
    friend bool operator==(const MigrationRequired&, const MigrationRequired&) = default;
  };
  struct AlreadySealed {
    friend bool operator==(const AlreadySealed&, const AlreadySealed&) = default;
  };
  struct TraceAbandoned {
    friend bool operator==(const TraceAbandoned&, const TraceAbandoned&) = default;
  };
  struct LeaseHeld {
    friend bool operator==(const LeaseHeld&, const LeaseHeld&) = default;
  };
  struct LeaseExpired {
    friend bool operator==(const LeaseExpired&, const LeaseExpired&) = default;
  };
  struct ClockEpochMismatch {
    friend bool operator==(const ClockEpochMismatch&, const ClockEpochMismatch&) = default;
  };
  struct NonContiguousBatch {
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
    friend bool operator==(const NonContiguousBatch&, const NonContiguousBatch&) = default;
  };
  struct BatchLimitExceeded {
    std::uint64_t limit = 0;
    std::string_view name;
    friend bool operator==(const BatchLimitExceeded&, const BatchLimitExceeded&) = default;
  };
  struct ConflictingCoverage {
    friend bool operator==(const ConflictingCoverage&, const ConflictingCoverage&) = default;
  };
  struct PartialObservationBundle {
    friend bool operator==(const PartialObservationBundle&, const PartialObservationBundle&) = default;
  };
  struct NumericOverflow {
    std::string_view what;
    friend bool operator==(const NumericOverflow&, const NumericOverflow&) = default;
  };
  struct Integrity {
    std::string message;
    friend bool operator==(const Integrity&, const Integrity&) = default;
  };
  struct Serialization {
    std::string message;
    friend bool operator==(const Serialization&, const Serialization&) = default;
  };
  struct Io {
    std::string message;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Sqlite {
    int code = 0;  // SQLite's extended result code
    std::string message;
    friend bool operator==(const Sqlite&, const Sqlite&) = default;
  };

  using Variant =
      std::variant<ContractRejected, InvalidOption, InvalidReference, UntrustedPath, NonEmptyHistoryHorizon,
                   RetentionPolicyMismatch, SchemaTooNew, MigrationRequired, AlreadySealed, TraceAbandoned,
                   LeaseHeld, LeaseExpired, ClockEpochMismatch, NonContiguousBatch, BatchLimitExceeded,
                   ConflictingCoverage, PartialObservationBundle, NumericOverflow, Integrity, Serialization,
                   Io, Sqlite>;

  Variant value;

  template <AlternativeOf<Variant> T>
  TraceStoreError(T v) : value(std::move(v)) {}  // NOLINT: implicit from each variant

  // The position of the variant in the list above.
  std::size_t index() const { return value.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // The display text; the only rendering of the error.
  std::string message() const;

  friend bool operator==(const TraceStoreError&, const TraceStoreError&) = default;
};

template <class T>
using StoreResult = std::expected<T, TraceStoreError>;
using StoreStatus = std::expected<void, TraceStoreError>;

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_STORE_ERRORS_H_
