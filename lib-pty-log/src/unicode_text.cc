#include "unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vorlane/json/text.h"

namespace vorlane::pty_log {

namespace {

// White space below U+0080.
bool is_ascii_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_ascii(char c) {
  return static_cast<unsigned char>(c) < 0x80;
}

}  // namespace

// Characters are decoded only where a text begins or ends with one that is not ASCII.
std::string_view trim_start(std::string_view s) {
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < len) {
    if (is_ascii(s[static_cast<std::size_t>(begin)])) {
      if (!is_ascii_white_space(s[static_cast<std::size_t>(begin)])) break;
      ++begin;
      continue;
    }
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s.data(), next, len, c);
    if (c < 0 || !json::is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  return s.substr(static_cast<std::size_t>(begin));
}

std::string_view trim_end(std::string_view s) {
  std::int32_t end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    if (is_ascii(s[static_cast<std::size_t>(end - 1)])) {
      if (!is_ascii_white_space(s[static_cast<std::size_t>(end - 1)])) break;
      --end;
      continue;
    }
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(s.data(), 0, previous, c);
    if (c < 0 || !json::is_white_space(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

bool starts_with_white_space(std::string_view s) {
  if (s.empty()) return false;
  const auto c = static_cast<unsigned char>(s.front());
  return c < 0x80 ? json::is_white_space(c) : json::is_white_space(first_char(s));
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t pos = 0;
  for (std::size_t k = 0; k < n && pos < len; ++k) U8_FWD_1(s.data(), pos, len);
  return s.substr(0, static_cast<std::size_t>(pos));
}

char32_t first_char(std::string_view s) {
  if (s.empty()) return 0;
  std::int32_t pos = 0;
  UChar32 c = 0;
  U8_NEXT(s.data(), pos, static_cast<std::int32_t>(s.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  auto pos = static_cast<std::int32_t>(s.size());
  UChar32 c = 0;
  U8_PREV(s.data(), 0, pos, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_mark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

int char_width(char32_t c) {
  constexpr char32_t kFirstCombining = 0x300;   // nothing before it is wide or zero-width
  constexpr char32_t kFirstJungseong = 0x1160;  // Hangul medial vowels and finals: joined to the syllable
  constexpr char32_t kLastJongseong = 0x11FF;
  if (c < kFirstCombining) return 1;
  const auto cp = static_cast<UChar32>(c);
  if ((U_GET_GC_MASK(cp) & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_CF_MASK)) != 0) return 0;
  if (c >= kFirstJungseong && c <= kLastJongseong) return 0;
  const auto east_asian = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(cp, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(c));
  out.append(bytes, static_cast<std::size_t>(n));
}

void append_joined(std::string& text, std::string_view piece) {
  const char32_t last = last_char(text);
  const char32_t first = first_char(piece);
  const bool word_end = is_alphanumeric(last) || last == U'.' || last == U'_' || last == U'-';
  const bool word_start =
      is_alphanumeric(first) || first == U'.' || first == U'_' || first == U'/' || first == U'-';
  if (!(word_end && word_start)) text.push_back(' ');
  text.append(piece);
}

}  // namespace vorlane::pty_log
