#include "pty_host/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorlane/json/text.h"

namespace vorlane::pty {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the run of ASCII bytes at the front, checked eight bytes at a time.
std::size_t ascii_prefix(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

Utf8Step decode_utf8_step(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {Utf8Step::Kind::kValid, b0, 1};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Step::Kind::kInvalid, 0, 1};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= n) return {Utf8Step::Kind::kTruncated, 0, i};
    const unsigned char b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return {Utf8Step::Kind::kInvalid, 0, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Utf8Step::Kind::kValid, cp, need};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<std::string> env_utf8(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!json::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step s = decode_utf8_step(bytes.substr(i));
    if (s.kind == Utf8Step::Kind::kValid) {
      out.append(bytes.substr(i, s.length));
    } else {
      append_utf8(out, kReplacement);
    }
    i += s.length;
  }
  return out;
}

std::string_view first_code_points(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < max_chars && i < text.size(); ++count) {
    i += decode_utf8_step(text.substr(i)).length;
  }
  return text.substr(0, i);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string Utf8Framer::feed(std::string_view chunk) {
  std::string joined;
  std::string_view rest = chunk;
  if (!carry_.empty()) {
    joined.reserve(carry_.size() + chunk.size());
    joined.append(carry_).append(chunk);
    carry_.clear();
    rest = joined;
  }
  std::string out;
  out.reserve(rest.size());
  std::size_t i = 0;
  // Runs of valid text are copied whole; only ill-formed bytes break a run.
  std::size_t run_start = 0;
  while (i < rest.size()) {
    i += ascii_prefix(rest.substr(i));
    if (i == rest.size()) break;
    const Utf8Step s = decode_utf8_step(rest.substr(i));
    if (s.kind == Utf8Step::Kind::kValid) {
      i += s.length;
      continue;
    }
    out.append(rest.substr(run_start, i - run_start));
    if (s.kind == Utf8Step::Kind::kTruncated) {
      carry_.assign(rest.substr(i));
      return out;
    }
    append_utf8(out, kReplacement);
    i += s.length;
    run_start = i;
  }
  out.append(rest.substr(run_start));
  return out;
}

}  // namespace vorlane::pty
