// The error of the producer's record builders and text rules, and the writer's own references.
//
// TraceRecordError holds either a contract error (tags 0..11, texts as the contract gives them) or
// one of the producer's own variants:
//   12 Empty          "{field} must not be empty"
//   13 TooLong        "{field} exceeds {limit} bytes"
//   14 MissingPrefix  "{field} must begin with {prefix}"
//   15 Zero           "{field} must be nonzero"
//   16 Invalid        "{field} is invalid: {code}"
// Field names and codes are static texts given by the caller.
//
// Text rules: a value is blank when nothing but white space is left after trimming; lengths are the
// raw byte lengths of the untrimmed value.
//   check_short_text:     blank -> Empty; more than 96 bytes -> TooLong(96)
//   check_prefixed_field: blank -> Empty; more than `limit` bytes -> TooLong(limit); not starting with
//                         the prefix, or not strictly longer than it -> MissingPrefix
#ifndef TERMINAL_TRACE_RECORDS_RECORD_ERROR_H_
#define TERMINAL_TRACE_RECORDS_RECORD_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "terminal_trace_contract/errors.h"

namespace vorlane::trace {

struct TraceRecordError {
  struct Empty {
    std::string_view field;
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct TooLong {
    std::string_view field;
    std::size_t limit = 0;
    friend bool operator==(const TooLong&, const TooLong&) = default;
  };
  struct MissingPrefix {
    std::string_view field;
    std::string_view prefix;
    friend bool operator==(const MissingPrefix&, const MissingPrefix&) = default;
  };
  struct Zero {
    std::string_view field;
    friend bool operator==(const Zero&, const Zero&) = default;
  };
  struct Invalid {
    std::string_view field;
    std::string_view code;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };

  using Variant = std::variant<TraceContractError, Empty, TooLong, MissingPrefix, Zero, Invalid>;
  Variant value;

  template <AlternativeOf<Variant> T>
  TraceRecordError(T v) : value(std::move(v)) {}  // NOLINT: implicit from each variant

  // 0..11 for a contract error (its variant's index), 12..16 for the variants above.
  std::size_t tag() const;
  std::string message() const;

  friend bool operator==(const TraceRecordError&, const TraceRecordError&) = default;
};

template <class T>
using RecordResult = std::expected<T, TraceRecordError>;

inline constexpr std::size_t kShortTextByteLimit = 96;

RecordResult<void> check_short_text(std::string_view field, std::string_view value);
RecordResult<void> check_prefixed_field(std::string_view field, std::string_view value,
                                        std::string_view prefix, std::size_t limit);

// The references every record of one trace is written with.
struct WriterRefs {
  std::string trace_id;         // "trace://", at most 256 bytes
  std::string event_id_prefix;  // "event://", at most 236 bytes
  std::string gap_id_prefix;    // "gap://", at most 213 bytes
  bool operator==(const WriterRefs&) const = default;
};

// ("activation_ref", "capture-activation://", 2048); gives the text back unchanged.
RecordResult<std::string> validate_writer_activation(std::string activation_ref);

// trace_id, then event_id_prefix, then gap_id_prefix.
RecordResult<WriterRefs> validate_writer_refs(std::string trace_id, std::string event_id_prefix,
                                              std::string gap_id_prefix);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_RECORDS_RECORD_ERROR_H_
