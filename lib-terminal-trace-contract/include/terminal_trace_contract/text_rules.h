// The text, reference, list and digest rules shared by every trace contract check.
//
// Text rule: a value is blank when trimming Unicode White_Space from both ends leaves nothing; blank
// gives Empty, otherwise a UTF-8 byte length above the limit gives TooLong. Lengths are those of the
// value as given, never of the trimmed value.
//
// Reference rule (check_contract_ref), in order: blank -> Empty; more than 2048 bytes -> TooLong;
// not beginning with the scheme prefix (byte-exact, case-sensitive, on the untrimmed value) or not
// strictly longer than it -> MissingPrefix.
//
// List rule (check_contract_ref_list): each entry in order under the reference rule with the list's
// own path; an entry byte-equal to an earlier one -> Duplicate. The count is the caller's to bound.
//
// Digest rule (check_sha256_hex): exactly 64 bytes, each one of "0123456789abcdef".
#ifndef TERMINAL_TRACE_CONTRACT_TEXT_RULES_H_
#define TERMINAL_TRACE_CONTRACT_TEXT_RULES_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "terminal_trace_contract/errors.h"

namespace vorlane::trace {

// Byte limits of texts and the item limit of bounded lists.
inline constexpr std::size_t kReferenceByteLimit = 2048;
inline constexpr std::size_t kCodeByteLimit = 96;
inline constexpr std::size_t kIdentityByteLimit = 256;
inline constexpr std::size_t kShortSessionIdByteLimit = 8;
inline constexpr std::size_t kListItemLimit = 1024;
inline constexpr std::size_t kSha256HexLength = 64;

// True when the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// True when nothing but Unicode White_Space remains after decoding the value as UTF-8. Bytes that do
// not decode count as content.
bool is_blank(std::string_view value);

// The first `count` Unicode scalar values of a UTF-8 text (all of it when it has fewer); an
// undecodable byte counts as one character.
std::string_view utf8_prefix_chars(std::string_view value, std::size_t count);

enum class TextFault { kNone, kEmpty, kTooLong };
TextFault text_fault(std::string_view value, std::size_t byte_limit);

ContractResult require_text_field(std::string_view field, std::string_view value, std::size_t byte_limit);
ContractResult check_contract_ref(std::string_view field, std::string_view value, std::string_view prefix);
ContractResult check_contract_ref_list(std::string_view field, std::span<const std::string> values,
                                       std::string_view prefix);
ContractResult check_sha256_hex(std::string_view field, std::string_view value);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_TEXT_RULES_H_
