#include "terminal_trace_contract/text_rules.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>

#include "vorlane/json/text.h"

namespace vorlane::trace {
namespace {

constexpr std::size_t kMaxWindow = INT32_MAX;

// Decodes the code point at `pos` and returns it (negative for bytes that do not decode) together
// with the position after it.
std::pair<UChar32, std::size_t> next_code_point(std::string_view value, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data()) + pos;
  const auto window = static_cast<std::int32_t>(std::min(value.size() - pos, kMaxWindow));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, window, c);
  return {c, pos + static_cast<std::size_t>(i)};
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return json::is_white_space(c);
}

bool is_blank(std::string_view value) {
  return json::is_blank(value);
}

std::string_view utf8_prefix_chars(std::string_view value, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < value.size(); ++n) pos = next_code_point(value, pos).second;
  return value.substr(0, pos);
}

TextFault text_fault(std::string_view value, std::size_t byte_limit) {
  if (is_blank(value)) return TextFault::kEmpty;
  if (value.size() > byte_limit) return TextFault::kTooLong;
  return TextFault::kNone;
}

ContractResult require_text_field(std::string_view field, std::string_view value, std::size_t byte_limit) {
  switch (text_fault(value, byte_limit)) {
    case TextFault::kEmpty:
      return std::unexpected(TraceContractError::Empty{field});
    case TextFault::kTooLong:
      return std::unexpected(TraceContractError::TooLong{field, byte_limit});
    case TextFault::kNone:
      break;
  }
  return {};
}

ContractResult check_contract_ref(std::string_view field, std::string_view value, std::string_view prefix) {
  if (auto r = require_text_field(field, value, kReferenceByteLimit); !r) return r;
  if (!value.starts_with(prefix) || value.size() <= prefix.size()) {
    return std::unexpected(TraceContractError::MissingPrefix{field, prefix});
  }
  return {};
}

ContractResult check_contract_ref_list(std::string_view field, std::span<const std::string> values,
                                       std::string_view prefix) {
  std::set<std::string_view> seen;
  for (const std::string& value : values) {
    if (auto r = check_contract_ref(field, value, prefix); !r) return r;
    if (!seen.insert(value).second) return std::unexpected(TraceContractError::Duplicate{field});
  }
  return {};
}

ContractResult check_sha256_hex(std::string_view field, std::string_view value) {
  const bool ok = value.size() == kSha256HexLength && std::all_of(value.begin(), value.end(), [](char ch) {
                    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                  });
  if (!ok) return std::unexpected(TraceContractError::NotSha256Hex{field});
  return {};
}

}  // namespace vorlane::trace
