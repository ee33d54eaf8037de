// Reader: a strict, positioned pull reader over one JSON text (RFC 8259, UTF-8).
//
// Whitespace is space, tab, LF and CR only (no BOM skipping). At most 127 arrays/objects may be open at
// once, counted over everything read, buffered or skipped; the 128th fails "recursion limit exceeded".
// Strings: escapes \" \\ \/ \b \f \n \r \t \uXXXX (a surrogate pair forms one character); raw bytes
// 0x00-0x1F are refused, DEL is allowed; invalid UTF-8 fails "invalid unicode code point" just after the
// closing quote. Numbers follow the JSON grammar; see value.h for the kinds they become.
//
// Syntax messages (positioned; the offending byte counts as consumed):
//   "EOF while parsing a list" / "... an object" / "... a string" / "... a value", "expected `:`",
//   "expected `,` or `]`", "expected `,` or `}`", "expected ident", "expected value", "invalid escape",
//   "invalid number", "number out of range", "invalid unicode code point",
//   "control character (\u0000-\u001F) found while parsing a string", "key must be a string",
//   "lone leading surrogate in hex escape", "unexpected end of hex escape", "trailing comma",
//   "trailing characters", "recursion limit exceeded".
//
// Walking an object by hand:
//   if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
//   std::string_view key;
//   for (;;) {
//     auto more = r.next_member(key);       // separator + key; whitespace after the key is skipped
//     if (!more) return std::unexpected(more.error());
//     if (!*more) break;                    // '}' consumed
//     ... look at key (valid until the next read); errors here: r.error("...")
//     if (auto s = r.colon(); !s) ...       // then read the value: read_value / skip_value / ...
//   }
// Arrays: begin_array(), then next_element() before each element (false once ']' is consumed).
// Records read element by element use end_array() after their last field: surplus elements give
// "trailing characters" (or "trailing comma" for ",]").
#ifndef VORLANE_JSON_READER_H_
#define VORLANE_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlane/json/error.h"
#include "vorlane/json/value.h"

namespace vorlane::json {

inline constexpr int kMaxDepth = 127;  // arrays and objects open at once

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // What the next value starts with, after skipping whitespace. Consumes nothing else.
  enum class Next { End, Object, Array, String, Number, Literal, Other };
  Next peek();

  // Containers. begin_* consume '{' / '[' (skipping whitespace before), counting depth.
  Status begin_object();
  Result<bool> next_member(std::string_view& key);
  Status colon();
  Status begin_array();
  Result<bool> next_element();
  // After the last expected element of a record's array form: accepts ']' (consumed) or fails with
  // "trailing characters" / "trailing comma" / "EOF while parsing a list".
  Status end_array();

  // Values.
  Result<Value> read_value();         // any value, into a buffered tree
  Status skip_value();                // any value, checked and dropped
  Result<std::string> read_string();  // must start with '"' (callers peek first)

  // End of text: skip whitespace; any byte left fails "trailing characters".
  Status finish();

  // Positions.
  std::size_t offset() const { return pos_; }
  void skip_whitespace();
  Error error(std::string message) const { return error_at(pos_, std::move(message)); }
  Error error_at(std::size_t offset, std::string message) const;
  // Gives an unpositioned error the current position; a positioned one is returned unchanged.
  Error position(Error e) const;

 private:
  Status enter();
  Result<std::string_view> scan_string(std::string& scratch);
  Result<std::string_view> scan_number(bool& is_float);
  Status read_number(Value& out);
  Status read_literal(std::string_view rest);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = false;  // the next next_member/next_element is the first of its container
  std::string scratch_;
};

// Reads one whole text into a Value (whitespace around it allowed, nothing else).
Result<Value> parse(std::string_view text);

}  // namespace vorlane::json

#endif  // VORLANE_JSON_READER_H_
