// UTF-8 text helpers of the extractor. Characters are Unicode scalar values; white space is the Unicode
// White_Space property; alphanumeric is the Alphabetic property or a numeric general category.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane::pty_log {

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Whether the first character is white space (false for an empty text).
bool starts_with_white_space(std::string_view s);

// The first `n` characters (all of the text when shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

// The first and the last character; U+FFFD stands for a malformed sequence, 0 for an empty text.
char32_t first_char(std::string_view s);
char32_t last_char(std::string_view s);

bool is_alphanumeric(char32_t c);
// A combining mark (general category Mn, Mc or Me).
bool is_mark(char32_t c);

// The cells a character takes in a terminal: 0 for combining marks and format characters (zero-width
// joiners and spaces among them), 2 for East Asian wide and fullwidth characters and emoji shown as
// emoji by default, 1 for every other character.
int char_width(char32_t c);

void append_utf8(std::string& out, char32_t c);

// Appends `piece` to `text`: directly when the last character of `text` is alphanumeric or one of "._-"
// and the first character of `piece` is alphanumeric or one of "._/-", else after one space.
void append_joined(std::string& text, std::string_view piece);

}  // namespace vorlane::pty_log
