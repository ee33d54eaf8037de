// UTF-8 helpers of the session host.
//
// Decoding follows the Unicode "maximal subpart" rule: each ill-formed subsequence becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::pty {

// Result of decoding one code point at the front of a byte range.
struct Utf8Step {
  enum class Kind { kValid, kInvalid, kTruncated } kind;
  char32_t code_point;  // valid only for kValid
  std::size_t length;   // bytes consumed (kValid, kInvalid) or bytes present (kTruncated)
};

// kTruncated means the range ends inside a sequence that is well formed so far.
Utf8Step decode_utf8_step(std::string_view bytes);

// Lossy decoding: every ill-formed subsequence (also a truncated one at the end) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// The value of environment variable `name`; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// The longest prefix of valid UTF-8 text that holds at most max_chars code points.
std::string_view first_code_points(std::string_view text, std::size_t max_chars);

// The longest prefix of valid UTF-8 text that fits max_bytes and ends at a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Turns raw pseudo-terminal output into frames of valid UTF-8. A sequence cut short by the end of a
// read (at most 3 bytes) is carried into the next read; other ill-formed bytes become U+FFFD, so they
// never hold back later output.
class Utf8Framer {
 public:
  // Returns the frame text for carry + chunk (possibly empty).
  std::string feed(std::string_view chunk);
  std::size_t carried() const { return carry_.size(); }

 private:
  std::string carry_;
};

}  // namespace vorlane::pty
