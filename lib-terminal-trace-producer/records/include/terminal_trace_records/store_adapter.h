// The producer's view of the trace store: one append per pending batch, answered with a receipt or a
// reduced error kind.
//
// StoreErrorKind (one byte) and its texts:
//    0 EmptyBatch               "store batch is empty"
//    1 NonContiguousCoverage    "store batch coverage is not contiguous"
//    2 ByteCountOverflow        "store batch byte count overflowed"
//    3 LimitsExceeded           "store batch exceeds configured limits"
//    4 NotAtHorizon             "store batch does not start at horizon"
//    5 PolicyRejected           "store policy rejected the batch"
//    6 LeaseHeld                "another writer holds the trace lease"
//    7 LeaseExpired             "the trace writer lease expired"
//    8 IntegrityFailed          "trace store integrity check failed"
//    9 FactSerializationFailed  "trace fact serialization failed"
//   10 InjectedFailure          "injected atomic store failure"
//   11 Unavailable              "trace store is unavailable"
//
// A failed append also says whether retrying the same batch may succeed (StoreFailureClass): Transient
// when the database was busy or locked past the busy timeout, or an operation was interrupted; Permanent
// for everything else (integrity, contract, lease lost, limits, other I/O).
//
// AppendReceipt's debug form:
//   AppendReceipt { coverage: SequenceRange { start_inclusive: 0, end_exclusive: 3 }, item_count: 3,
//   stored_bytes: 0 }
#ifndef TERMINAL_TRACE_RECORDS_STORE_ADAPTER_H_
#define TERMINAL_TRACE_RECORDS_STORE_ADAPTER_H_

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "terminal_trace_contract/identity.h"
#include "terminal_trace_records/prepared.h"

namespace vorlane::trace {

struct AppendReceipt {
  SequenceRange coverage;
  std::uint64_t item_count = 0;
  std::uint64_t stored_bytes = 0;
  bool operator==(const AppendReceipt&) const = default;
};

std::string append_receipt_debug(const AppendReceipt& receipt);

enum class StoreErrorKind : std::uint8_t {
  EmptyBatch = 0,
  NonContiguousCoverage = 1,
  ByteCountOverflow = 2,
  LimitsExceeded = 3,
  NotAtHorizon = 4,
  PolicyRejected = 5,
  LeaseHeld = 6,
  LeaseExpired = 7,
  IntegrityFailed = 8,
  FactSerializationFailed = 9,
  InjectedFailure = 10,
  Unavailable = 11,
};

inline constexpr std::array<std::string_view, 12> kStoreErrorKindTexts{
    "store batch is empty",
    "store batch coverage is not contiguous",
    "store batch byte count overflowed",
    "store batch exceeds configured limits",
    "store batch does not start at horizon",
    "store policy rejected the batch",
    "another writer holds the trace lease",
    "the trace writer lease expired",
    "trace store integrity check failed",
    "trace fact serialization failed",
    "injected atomic store failure",
    "trace store is unavailable"};

constexpr std::string_view store_error_kind_text(StoreErrorKind kind) {
  return kStoreErrorKindTexts[static_cast<std::size_t>(kind)];
}

enum class StoreFailureClass : std::uint8_t {
  Permanent = 0,  // retrying the same append fails the same way
  Transient = 1,  // busy, locked or interrupted: the same append may succeed later
};

// A failed append: the reduced kind and whether it may be retried. Converts from a bare kind as a
// permanent failure. `cause`: what the store said where the kind alone hides it (an unavailable store:
// "database or disk is full", say); empty otherwise.
struct StoreFailure {
  StoreFailure(StoreErrorKind kind, StoreFailureClass failure_class = StoreFailureClass::Permanent)  // NOLINT
      : kind(kind), failure_class(failure_class) {}
  StoreErrorKind kind;
  StoreFailureClass failure_class;
  std::string cause;
  bool transient() const { return failure_class == StoreFailureClass::Transient; }
  bool operator==(const StoreFailure&) const = default;
};

using AppendResult = std::expected<AppendReceipt, StoreFailure>;

// What the producer's writer appends through. Used from the trace worker thread only.
class TraceStoreAdapter {
 public:
  virtual ~TraceStoreAdapter() = default;
  virtual AppendResult append_batch(const PendingBatch& batch) = 0;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_RECORDS_STORE_ADAPTER_H_
