#include "vorlane/json/reader.h"

#include <charconv>
#include <limits>

#include "vorlane/json/text.h"

namespace vorlane::json {
namespace {

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListComma = "expected `,` or `]`";
constexpr const char* kExpectedObjectComma = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

inline bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A number's decimal magnitude (position of its first significant digit relative to the decimal
// point, plus the exponent), saturated; used to tell overflow from underflow.
long long decimal_magnitude(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long magnitude = 0;
  bool significant = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (number[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      if (significant) continue;
      if (number[i] != '0') {
        significant = true;
      } else {
        --magnitude;
      }
    }
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    long long exponent = 0;
    for (; i < number.size(); ++i) {
      if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (number[i] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

}  // namespace

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Error Reader::error_at(std::size_t offset, std::string message) const {
  if (offset > text_.size()) offset = text_.size();
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(message), line, static_cast<std::uint32_t>(offset - line_start)};
}

Error Reader::position(Error e) const {
  if (e.positioned()) return e;
  return error_at(pos_, std::move(e.message));
}

Reader::Next Reader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return Next::End;
  switch (text_[pos_]) {
    case '{':
      return Next::Object;
    case '[':
      return Next::Array;
    case '"':
      return Next::String;
    case 't':
    case 'f':
    case 'n':
      return Next::Literal;
    default:
      return (text_[pos_] == '-' || is_digit(text_[pos_])) ? Next::Number : Next::Other;
  }
}

Status Reader::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(error_at(pos_, kRecursionLimit));
  ++depth_;
  first_ = true;
  return {};
}

Status Reader::begin_object() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofValue));
  if (text_[pos_] != '{') return std::unexpected(error_at(pos_ + 1, kExpectedValue));
  ++pos_;
  return enter();
}

Status Reader::begin_array() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofValue));
  if (text_[pos_] != '[') return std::unexpected(error_at(pos_ + 1, kExpectedValue));
  ++pos_;
  return enter();
}

Result<bool> Reader::next_member(std::string_view& key) {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofObject));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
  } else {
    if (c != ',') return std::unexpected(error_at(pos_ + 1, kExpectedObjectComma));
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofValue));
    c = text_[pos_];
    if (c == '}') return std::unexpected(error_at(pos_ + 1, kTrailingComma));
  }
  if (c != '"') return std::unexpected(error_at(pos_ + 1, kKeyMustBeString));
  auto k = scan_string(scratch_);
  if (!k) return std::unexpected(std::move(k.error()));
  key = *k;
  skip_whitespace();
  return true;
}

Status Reader::colon() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofObject));
  if (text_[pos_] != ':') return std::unexpected(error_at(pos_ + 1, kExpectedColon));
  ++pos_;
  return {};
}

Result<bool> Reader::next_element() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofList));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return std::unexpected(error_at(pos_ + 1, kExpectedListComma));
  ++pos_;
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofValue));
  if (text_[pos_] == ']') return std::unexpected(error_at(pos_ + 1, kTrailingComma));
  return true;
}

Status Reader::end_array() {
  first_ = false;
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofList));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error_at(pos_ + 1, kTrailingComma));
  }
  return std::unexpected(error_at(pos_ + 1, kTrailingCharacters));
}

Status Reader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return std::unexpected(error_at(pos_ + 1, kTrailingCharacters));
  return {};
}

// pos_ is at the opening quote. Returns the unescaped text: a view into the input when the string has no
// escapes, else into `scratch`.
Result<std::string_view> Reader::scan_string(std::string& scratch) {
  ++pos_;
  const std::size_t start = pos_;
  std::size_t segment = pos_;
  bool escaped = false;
  const char* data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    while (pos_ < size) {
      auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= size) return std::unexpected(error_at(size, kEofString));
    char c = data[pos_];
    if (c == '"') {
      std::string_view out;
      if (!escaped) {
        out = text_.substr(start, pos_ - start);
      } else {
        scratch.append(data + segment, pos_ - segment);
        out = scratch;
      }
      ++pos_;
      if (!is_valid_utf8(out)) return std::unexpected(error_at(pos_, kInvalidCodePoint));
      return out;
    }
    if (c != '\\') return std::unexpected(error_at(pos_ + 1, kControlCharacter));
    if (!escaped) {
      scratch.clear();
      escaped = true;
    }
    scratch.append(data + segment, pos_ - segment);
    ++pos_;
    if (pos_ >= size) return std::unexpected(error_at(size, kEofString));
    char e = data[pos_++];
    switch (e) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&]() -> Result<std::uint32_t> {
          if (size - pos_ < 4) return std::unexpected(error_at(size, kEofString));
          std::uint32_t n = 0;
          for (int i = 0; i < 4; ++i) {
            int d = hex_digit(data[pos_]);
            ++pos_;
            if (d < 0) return std::unexpected(error_at(pos_, kInvalidEscape));
            n = n * 16 + static_cast<std::uint32_t>(d);
          }
          return n;
        };
        auto n = hex4();
        if (!n) return std::unexpected(std::move(n.error()));
        std::uint32_t cp = *n;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_at(pos_, kLoneLeadingSurrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= size) return std::unexpected(error_at(size, kEofString));
            if (data[pos_] != want) return std::unexpected(error_at(pos_ + 1, kUnexpectedEndOfHexEscape));
            ++pos_;
          }
          auto low = hex4();
          if (!low) return std::unexpected(std::move(low.error()));
          if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error_at(pos_, kLoneLeadingSurrogate));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        return std::unexpected(error_at(pos_, kInvalidEscape));
    }
    segment = pos_;
  }
}

Result<std::string> Reader::read_string() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofValue));
  if (text_[pos_] != '"') return std::unexpected(error_at(pos_ + 1, kExpectedValue));
  auto s = scan_string(scratch_);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

// Scans one number (pos_ at '-' or a digit); `is_float` tells whether it has a fraction or exponent.
Result<std::string_view> Reader::scan_number(bool& is_float) {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  is_float = false;
  if (text_[pos_] == '-') {
    ++pos_;
    if (pos_ >= size) return std::unexpected(error_at(size, kEofValue));
  }
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, kInvalidNumber));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  } else {
    return std::unexpected(error_at(pos_ + 1, kInvalidNumber));
  }
  if (pos_ < size && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size) return std::unexpected(error_at(size, kEofValue));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, kInvalidNumber));
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return std::unexpected(error_at(size, kEofValue));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, kInvalidNumber));
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

Status Reader::read_number(Value& out) {
  bool is_float = false;
  auto scanned = scan_number(is_float);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  std::string_view number = *scanned;
  const bool negative = number.front() == '-';
  if (!is_float) {
    std::string_view digits = negative ? number.substr(1) : number;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      if (!negative) {
        out = Value(magnitude);
        return {};
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude < kMinMagnitude) {
        out = Value(-static_cast<std::int64_t>(magnitude));
        return {};
      }
      if (magnitude == kMinMagnitude) {
        out = Value(std::numeric_limits<std::int64_t>::min());
        return {};
      }
      // "-0" and integers below i64's range are floating point.
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(number) > 0) return std::unexpected(error_at(pos_, kNumberOutOfRange));
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return std::unexpected(error_at(pos_, kInvalidNumber));
  }
  out = Value(d);
  return {};
}

Status Reader::read_literal(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofValue));
    if (text_[pos_] != want) return std::unexpected(error_at(pos_ + 1, kExpectedIdent));
    ++pos_;
  }
  return {};
}

Result<Value> Reader::read_value() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofValue));
  switch (text_[pos_]) {
    case 'n':
      ++pos_;
      if (auto s = read_literal("ull"); !s) return std::unexpected(std::move(s.error()));
      return Value();
    case 't':
      ++pos_;
      if (auto s = read_literal("rue"); !s) return std::unexpected(std::move(s.error()));
      return Value(true);
    case 'f':
      ++pos_;
      if (auto s = read_literal("alse"); !s) return std::unexpected(std::move(s.error()));
      return Value(false);
    case '"': {
      auto s = scan_string(scratch_);
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::string(*s));
    }
    case '[': {
      ++pos_;
      if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
      Value::Array items;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto item = read_value();
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return Value(std::move(items));
    }
    case '{': {
      ++pos_;
      if (auto s = enter(); !s) return std::unexpected(std::move(s.error()));
      Value::Object members;
      std::string_view key;
      for (;;) {
        auto more = next_member(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        std::string owned(key);
        if (auto s = colon(); !s) return std::unexpected(std::move(s.error()));
        auto item = read_value();
        if (!item) return item;
        members.push_back(Member{std::move(owned), std::move(*item)});
      }
      return Value(std::move(members));
    }
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) {
        Value number;
        if (auto s = read_number(number); !s) return std::unexpected(std::move(s.error()));
        return number;
      }
      return std::unexpected(error_at(pos_ + 1, kExpectedValue));
  }
}

Status Reader::skip_value() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, kEofValue));
  switch (text_[pos_]) {
    case 'n':
      ++pos_;
      return read_literal("ull");
    case 't':
      ++pos_;
      return read_literal("rue");
    case 'f':
      ++pos_;
      return read_literal("alse");
    case '"': {
      auto s = scan_string(scratch_);
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case '[': {
      ++pos_;
      if (auto s = enter(); !s) return s;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto s = skip_value(); !s) return s;
      }
    }
    case '{': {
      ++pos_;
      if (auto s = enter(); !s) return s;
      std::string_view key;
      for (;;) {
        auto more = next_member(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto s = colon(); !s) return s;
        if (auto s = skip_value(); !s) return s;
      }
    }
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) {
        Value number;
        return read_number(number);
      }
      return std::unexpected(error_at(pos_ + 1, kExpectedValue));
  }
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return v;
}

}  // namespace vorlane::json
