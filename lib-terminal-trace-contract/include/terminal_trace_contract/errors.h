// Errors of the trace contract checks.
//
// A check returns the first violation it finds as one TraceContractError. Every error carries only
// static texts (field paths, scheme prefixes, kebab-case violation codes) and numbers, never the
// offending value, so its message can be logged and returned to clients as it stands.
//
// Variants, in this fixed order (other layers wrap them in the same order), and their texts:
//   0 UnsupportedSchemaVersion  "unsupported terminal-trace schema version {found}; expected 2"
//   1 Empty                     "{field} must not be empty"
//   2 TooLong                   "{field} exceeds its {limit}-byte limit"
//   3 TooManyItems              "{field} exceeds its {limit}-item limit"
//   4 Zero                      "{field} must be nonzero"
//   5 MissingPrefix             "{field} must begin with {prefix}"
//   6 NotSha256Hex              "{field} must be a lowercase 64-character SHA-256 digest"
//   7 InvertedRange             "{field} is inverted or empty"
//   8 OutsideHorizon            "{field} is outside the trace horizon"
//   9 Duplicate                 "{field} contains a duplicate"
//  10 GapReferenceMismatch      "declared gap references do not match the range"
//  11 Inconsistent              "{field} is inconsistent: {code}"
//
// LiveSessionContractError is the error of the live-session identity check, with the variants
// UnsupportedSchemaVersion ("unsupported live-session schema version {found}; expected 1"), Empty,
// TooLong, TooManyItems, Zero and Inconsistent, whose texts are those above.
#ifndef TERMINAL_TRACE_CONTRACT_ERRORS_H_
#define TERMINAL_TRACE_CONTRACT_ERRORS_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorlane::trace {

// The version of the live-session records (the trace records' version is kTraceSchemaVersion).
inline constexpr std::uint32_t kLiveSessionSchemaVersion = 1;

template <class T, class V>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::same_as<T, Ts> || ...)> {};
// T is one of the alternatives of the variant V.
template <class T, class V>
concept AlternativeOf = IsAlternative<T, V>::value;

struct TraceContractError {
  struct UnsupportedSchemaVersion {
    std::uint32_t found = 0;
    friend bool operator==(const UnsupportedSchemaVersion&, const UnsupportedSchemaVersion&) = default;
  };
  struct Empty {
    std::string_view field;
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct TooLong {
    std::string_view field;
    std::size_t limit = 0;
    friend bool operator==(const TooLong&, const TooLong&) = default;
  };
  struct TooManyItems {
    std::string_view field;
    std::size_t limit = 0;
    friend bool operator==(const TooManyItems&, const TooManyItems&) = default;
  };
  struct Zero {
    std::string_view field;
    friend bool operator==(const Zero&, const Zero&) = default;
  };
  struct MissingPrefix {
    std::string_view field;
    std::string_view prefix;
    friend bool operator==(const MissingPrefix&, const MissingPrefix&) = default;
  };
  struct NotSha256Hex {
    std::string_view field;
    friend bool operator==(const NotSha256Hex&, const NotSha256Hex&) = default;
  };
  struct InvertedRange {
    std::string_view field;
    friend bool operator==(const InvertedRange&, const InvertedRange&) = default;
  };
  struct OutsideHorizon {
    std::string_view field;
    friend bool operator==(const OutsideHorizon&, const OutsideHorizon&) = default;
  };
  struct Duplicate {
    std::string_view field;
    friend bool operator==(const Duplicate&, const Duplicate&) = default;
  };
  struct GapReferenceMismatch {
    friend bool operator==(const GapReferenceMismatch&, const GapReferenceMismatch&) = default;
  };
  struct Inconsistent {
    std::string_view field;
    std::string_view code;
    friend bool operator==(const Inconsistent&, const Inconsistent&) = default;
  };

  using Variant =
      std::variant<UnsupportedSchemaVersion, Empty, TooLong, TooManyItems, Zero, MissingPrefix, NotSha256Hex,
                   InvertedRange, OutsideHorizon, Duplicate, GapReferenceMismatch, Inconsistent>;

  Variant value;

  template <AlternativeOf<Variant> T>
  TraceContractError(T v) : value(std::move(v)) {}  // NOLINT: implicit from each variant

  // The message text; the only rendering of the error.
  std::string message() const;

  friend bool operator==(const TraceContractError&, const TraceContractError&) = default;
};

std::string trace_contract_error_message(const TraceContractError& error);

struct LiveSessionContractError {
  using UnsupportedSchemaVersion = TraceContractError::UnsupportedSchemaVersion;
  using Empty = TraceContractError::Empty;
  using TooLong = TraceContractError::TooLong;
  using TooManyItems = TraceContractError::TooManyItems;
  using Zero = TraceContractError::Zero;
  using Inconsistent = TraceContractError::Inconsistent;

  using Variant = std::variant<UnsupportedSchemaVersion, Empty, TooLong, TooManyItems, Zero, Inconsistent>;

  Variant value;

  template <AlternativeOf<Variant> T>
  LiveSessionContractError(T v) : value(std::move(v)) {}  // NOLINT: implicit from each variant

  std::string message() const;

  friend bool operator==(const LiveSessionContractError&, const LiveSessionContractError&) = default;
};

std::string live_session_contract_error_message(const LiveSessionContractError& error);

// What every check returns: nothing, or the first violation.
using ContractResult = std::expected<void, TraceContractError>;

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_ERRORS_H_
