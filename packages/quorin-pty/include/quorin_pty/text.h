// Text helpers: the quoted form used in messages, and WTF-8 <-> UTF-16 (lossless for unpaired surrogates).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorin_pty {

// A double quote, the text with \0 \t \r \n \\ \" escapes and \u{hex} for characters that are not
// printable, combining marks or unpaired surrogates, then a closing double quote. Bytes that are not
// WTF-8 are shown as \x{hex}.
std::string quoted_form(std::string_view wtf8);

// WTF-8 (UTF-8 that may hold encoded surrogates) to UTF-16; nullopt for bytes that are not WTF-8.
std::optional<std::u16string> wtf8_to_utf16(std::string_view wtf8);

// UTF-16 (possibly with unpaired surrogates) to WTF-8; never fails.
std::string utf16_to_wtf8(std::u16string_view utf16);

// True when `wtf8` is well-formed UTF-8 (no encoded surrogates).
bool is_valid_unicode(std::string_view wtf8);

}  // namespace quorin_pty
