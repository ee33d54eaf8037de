// Small UTF-8 text helpers for the patch tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace glyphgraft {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Counts the non-overlapping occurrences of `pattern` (never empty), scanning from the left and resuming
// after each match's last byte.
uint64_t count_occurrences(std::string_view text, std::string_view pattern);

// Replaces every occurrence counted by count_occurrences, left to right.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

// Removes every character with the Unicode White_Space property from the end of `text`
// (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). `text` must be valid UTF-8.
void trim_end_white_space(std::string& text);

}  // namespace glyphgraft
