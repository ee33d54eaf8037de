// The texts of decoding errors, shared by the generic record code and hand-written readers.
//
// Found values (the first placeholder of "invalid type"/"invalid value" messages):
//   null -> null             boolean -> boolean `true`      integer -> integer `-1`
//   double -> floating point `80.0`                         string -> string "a\"b"
//   array -> sequence        object -> map
// Doubles: shortest round-trip digits; plain form with ".0" appended when it has no '.' ("80.0",
// "-0.0", "0.00001") while the decimal exponent lies in -5..16, else exponent form without '+' and
// without ".0" ("1e300", "1.8446744073709552e19", "1e-7").
// Found strings: between double quotes; '"' -> \" , '\' -> \\ , TAB \t, CR \r, LF \n, NUL \0, other
// bytes below 0x20 and 0x7F -> \u{hex} (lower case, no padding); everything else raw.
//
// Name lists: `a` | `a` or `b` | one of `a`, `b`, `c`.
#ifndef VORLANE_JSON_MESSAGES_H_
#define VORLANE_JSON_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorlane/json/error.h"
#include "vorlane/json/value.h"

namespace vorlane::json {

// Shortest round-trip text of a double by the rule above (NaN/infinity: "NaN", "inf", "-inf").
std::string format_double(double d);
// The found-value description of a value, and of a string alone.
std::string describe(const Value& v);
std::string describe_string(std::string_view s);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (empty list: "").
std::string name_list(std::span<const std::string_view> names);

// Message builders (unpositioned errors).
// "invalid type: {}, expected {}" and "invalid value: {}, expected {}", describing the value found, or
// with a found text given as is (the _text forms, e.g. invalid_value_text("map", "map with a single key")).
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_type_text(std::string_view found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_value_text(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);  // "invalid length {}, expected {}"
Error missing_field(std::string_view name);                           // "missing field `{}`"
Error duplicate_field(std::string_view name);                         // "duplicate field `{}`"
Error unknown_field(std::string_view key, std::span<const std::string_view> names);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

// "{n} elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t n);
// "{expecting} with {n} elements" / "{expecting} with 1 element".
std::string with_elements(std::string_view expecting, std::size_t n);

}  // namespace vorlane::json

#endif  // VORLANE_JSON_MESSAGES_H_
