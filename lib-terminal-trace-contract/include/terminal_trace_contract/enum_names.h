// Name tables of the trace contract's value enums.
//
// Every value enum of the contract is an `enum class` whose enumerators stand in declaration order and
// carry the names the JSON form uses. `EnumNames<E>::names` lists those names in the same order, so the
// enumerator's numeric value is its index in the table.
#ifndef TERMINAL_TRACE_CONTRACT_ENUM_NAMES_H_
#define TERMINAL_TRACE_CONTRACT_ENUM_NAMES_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorlane::trace {

// Specialised next to each enum: `static constexpr std::array<std::string_view, N> names`.
template <class E>
struct EnumNames;

template <class E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The enumerator whose name is exactly `name` (bytewise, case-sensitive), or nothing.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_ENUM_NAMES_H_
