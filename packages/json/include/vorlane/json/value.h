// Value: the buffered JSON value tree ("content").
//
// Node kinds: null, boolean, unsigned 64-bit integer, signed 64-bit integer (always negative when read
// from text), double, string (escapes resolved, UTF-8), array, and object (members as an ordered list of
// key/value pairs: order and repeated keys stay as they stood in the text).
//
// Number kinds as the reader builds them: a number without fraction or exponent is UInt when it has no
// minus sign and fits 64 bits, Int when it has a minus sign and lies in -1 .. -9223372036854775808;
// every other number (fraction, exponent, out of those ranges, and "-0") is Double.
//
// Equality is structural and order-sensitive for object members; call sort_keys() (or build the tree
// with to_value() from record.h, which sorts) to compare records whose member order carries no meaning.
// UInt 5 and Int/Double 5 are different values.
#ifndef VORLANE_JSON_VALUE_H_
#define VORLANE_JSON_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorlane::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(std::uint64_t u);
  Value(std::int64_t i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  // Any other integer type: kept as UInt when non-negative, else Int.
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::uint64_t> &&
           !std::is_same_v<I, std::int64_t>) Value(I i);

  static Value array();
  static Value object();

  Kind kind() const;
  bool is_null() const;
  bool is_bool() const;
  bool is_uint() const;
  bool is_int() const;
  bool is_double() const;
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;

  // Accessors; the kind must match (checked by std::get).
  bool as_bool() const;
  std::uint64_t as_uint() const;
  std::int64_t as_int() const;
  double as_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object helpers. find() gives the first member of that key, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
  // Appends a member (the value must be an object).
  Value& push(std::string key, Value value);

  // Sorts the members of every object in the tree by key bytes (stable: repeated keys keep their order).
  void sort_keys();

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline Value Value::array() {
  return Value(Array{});
}
inline Value Value::object() {
  return Value(Object{});
}
inline Kind Value::kind() const {
  return static_cast<Kind>(v_.index());
}
inline bool Value::is_null() const {
  return kind() == Kind::Null;
}
inline bool Value::is_bool() const {
  return kind() == Kind::Bool;
}
inline bool Value::is_uint() const {
  return kind() == Kind::UInt;
}
inline bool Value::is_int() const {
  return kind() == Kind::Int;
}
inline bool Value::is_double() const {
  return kind() == Kind::Double;
}
inline bool Value::is_string() const {
  return kind() == Kind::String;
}
inline bool Value::is_array() const {
  return kind() == Kind::Array;
}
inline bool Value::is_object() const {
  return kind() == Kind::Object;
}
inline bool Value::as_bool() const {
  return std::get<bool>(v_);
}
inline std::uint64_t Value::as_uint() const {
  return std::get<std::uint64_t>(v_);
}
inline std::int64_t Value::as_int() const {
  return std::get<std::int64_t>(v_);
}
inline double Value::as_double() const {
  return std::get<double>(v_);
}
inline const std::string& Value::as_string() const {
  return std::get<std::string>(v_);
}
inline std::string& Value::as_string() {
  return std::get<std::string>(v_);
}
inline const Value::Array& Value::as_array() const {
  return std::get<Array>(v_);
}
inline Value::Array& Value::as_array() {
  return std::get<Array>(v_);
}
inline const Value::Object& Value::as_object() const {
  return std::get<Object>(v_);
}
inline Value::Object& Value::as_object() {
  return std::get<Object>(v_);
}
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::uint64_t u) : v_(u) {}
inline Value::Value(std::int64_t i) : v_(i) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::uint64_t> &&
         !std::is_same_v<I, std::int64_t>) Value::Value(I i) {
  if (std::is_unsigned_v<I> || i >= I{0}) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = static_cast<std::int64_t>(i);
  }
}

}  // namespace vorlane::json

#endif  // VORLANE_JSON_VALUE_H_
