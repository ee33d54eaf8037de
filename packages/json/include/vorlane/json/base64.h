// Strict Base64 (RFC 4648, standard alphabet A-Z a-z 0-9 + /, '=' padding).
//
// Decoding refuses: any other character (white space, line breaks, '-' and '_' included); a length that
// is not a multiple of 4; padding anywhere but at the end of the last group; a last group with a single
// data character; non-zero leftover bits in the last data character. The empty text decodes to nothing.
// Encoding writes padded canonical Base64.
#ifndef VORLANE_JSON_BASE64_H_
#define VORLANE_JSON_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace vorlane::json {

// The decoded bytes, or nullopt when the text is not canonical Base64. The output is reserved up front
// at three bytes per four characters.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace vorlane::json

#endif  // VORLANE_JSON_BASE64_H_
