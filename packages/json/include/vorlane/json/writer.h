// Writer: compact JSON text, appended to a string. No whitespace anywhere; members and elements are
// separated by ',' automatically.
//
// Strings: UTF-8 bytes unchanged except '"' -> \" , '\' -> \\ , 0x08 \b, 0x09 \t, 0x0A \n, 0x0C \f,
// 0x0D \r, every other byte below 0x20 -> \u00xx (lower-case hex). '/', 0x7F and non-ASCII are raw.
// Unsigned and signed integers: exact decimal. Doubles: format_double() (messages.h), so 0.0 is "0.0";
// a double that is not finite is written as null.
#ifndef VORLANE_JSON_WRITER_H_
#define VORLANE_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "vorlane/json/value.h"

namespace vorlane::json {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string initial) : out_(std::move(initial)) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);  // a member name and ':'; then write the value

  void null();
  void boolean(bool b);
  void uint(std::uint64_t u);
  void sint(std::int64_t i);
  void number(double d);
  void string(std::string_view s);
  void value(const Value& v);  // any tree, members in their order

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  int depth_ = 0;
};

// Appends the quoted, escaped form of s.
void append_escaped(std::string& out, std::string_view s);
// Compact text of a value tree.
std::string to_text(const Value& v);

}  // namespace vorlane::json

#endif  // VORLANE_JSON_WRITER_H_
