// Text helpers for UTF-8 texts read from JSON.
//
// White space is every character with the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Trimming stops at the
// first character that is not white space (or at a byte sequence that is not valid UTF-8).
#ifndef VORLANE_JSON_TEXT_H_
#define VORLANE_JSON_TEXT_H_

#include <string_view>

namespace vorlane::json {

bool is_white_space(char32_t c);
// The text without white space at both ends.
std::string_view trim_white_space(std::string_view s);
// True when nothing is left after trimming.
bool is_blank(std::string_view s);
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace vorlane::json

#endif  // VORLANE_JSON_TEXT_H_
