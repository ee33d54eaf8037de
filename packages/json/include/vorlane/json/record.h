// Records, value enums and tagged unions: each declared once, as a table; reading (from text and from a
// buffered Value), writing (compact text) and the value-tree form all come from that table.
//
// ---------------------------------------------------------------------------------------------------
// Worked example
//
//   #include "vorlane/json/record.h"
//   namespace vj = vorlane::json;
//
//   enum class Phase { Spawned, Exited };                       // value enum: names in declaration order
//   template <> struct vj::EnumNames<Phase> {
//     static constexpr std::array<std::string_view, 2> names = {"spawned", "exited"};
//   };
//
//   struct Range { std::uint64_t start_inclusive = 0; std::uint64_t end_exclusive = 0; };
//   template <> struct vj::Fields<Range> {
//     static constexpr std::string_view expecting = "struct SequenceRange";   // "... with 2 elements"
//     static constexpr auto list = std::tuple{
//         vj::field("start_inclusive", &Range::start_inclusive),
//         vj::field("end_exclusive", &Range::end_exclusive)};
//   };
//
//   struct Applied { std::uint16_t cols = 0; std::uint16_t rows = 0; };   // struct variant
//   template <> struct vj::Fields<Applied> {
//     static constexpr std::string_view expecting = "struct variant ResizeResult::Applied";
//     static constexpr auto list = std::tuple{vj::field("cols", &Applied::cols),
//                                             vj::field("rows", &Applied::rows)};
//   };
//   struct Requested {};                                         // unit variant: empty, no Fields
//   using ResizeResult = std::variant<Requested, Applied>;       // a tagged union is a std::variant
//   template <> struct vj::Variants<ResizeResult> {
//     static constexpr std::string_view tag = "status";
//     static constexpr std::string_view expecting = "internally tagged enum ResizeResult";
//     static constexpr std::array<std::string_view, 2> names = {"requested", "applied"};  // index order
//   };
//
//   struct Event {
//     std::uint32_t schema_version = 0;             // required
//     std::string event_id;                         // required
//     std::optional<std::uint64_t> sequence;        // optional: absent or null reads as nullopt
//     Phase phase = Phase::Spawned;                 // enum
//     ResizeResult result;                          // tagged union
//     bool auto_answer = false;                     // may be absent (stays false); null is refused
//     std::vector<Range> ranges;                    // list, left out when empty
//   };
//   template <> struct vj::Fields<Event> {
//     static constexpr std::string_view expecting = "struct Event";
//     static constexpr auto list = std::tuple{
//         vj::field("schema_version", &Event::schema_version),
//         vj::field("event_id", &Event::event_id),
//         vj::field("sequence", &Event::sequence),                  // absent -> left out when writing
//         vj::field("phase", &Event::phase),
//         vj::field("result", &Event::result),
//         vj::defaulted_field("autoAnswer", &Event::auto_answer),
//         vj::defaulted_field("ranges", &Event::ranges, vj::Omit::WhenEmpty)};
//   };
//
//   vj::Result<Event> a = vj::from_text<Event>(text);     // positioned errors: e.display() is
//                                                         //   "missing field `event_id` at line 1 column 9"
//   vj::Result<vj::Value> tree = vj::parse(text);
//   vj::Result<Event> b = vj::from_value<Event>(*tree);   // unpositioned errors
//   std::string out = vj::to_text(*a);                    // {"schema_version":2,"event_id":"e",...}
//   vj::Value cmp = vj::to_value(*a);                     // keys byte-sorted, for == comparisons
//
// ---------------------------------------------------------------------------------------------------
// Reading rules (object and array form; text and buffered Value alike unless noted)
//
// Records (Fields<T>; T is default-constructible, and a field left out keeps T's default):
//  - Anything but an object or an array: "invalid type: {found}, expected {expecting}".
//  - Object: each key is looked up before its value is read (keys compared after unescaping, bytes,
//    case-sensitive). Unknown key: "unknown field `k`, expected {all names}" (or ignored, whatever its
//    value, when Fields<T>::unknown is Unknown::Ignore); a key seen before: "duplicate field `k`".
//    At the close, the first required field not seen, in declaration order: "missing field `f`".
//  - Array: elements are the fields in declaration order; null in an optional slot is absent. When it
//    ends early, remaining optional/defaulted fields are absent/default and the first remaining required
//    one fails "invalid length {its index}, expected {expecting} with N elements" (1 element).
//    Surplus elements: from text "trailing characters" (or "trailing comma"); from a Value
//    "invalid length {total}, expected N elements in sequence". Fields<T>::array_form = false refuses
//    arrays ("invalid type: sequence, expected {expecting}").
// Fields: std::string "a string"; uint16_t/uint32_t/uint64_t "u16"/"u32"/"u64" (negative or too large
//  integer: invalid value; double, "-0", other kinds: invalid type); int32_t/int64_t "i32"/"i64";
//  double "f64" (any number); bool "a boolean"; std::vector<T> "a sequence"; std::optional<T> (null is
//  nullopt); Value (anything, kept as is).
// Value enums (EnumNames<E>; E's values are 0..n-1): a string naming the value, or a one-key object
//  {name: null} / {name: {}}. Checks in order: not string/object -> "invalid type: {found}, expected
//  string or map"; object with 0 or 2+ keys -> "invalid value: map, expected map with a single key";
//  unknown name -> "unknown variant `n`, expected {names}"; member value neither null nor {} ->
//  "invalid type: {found}, expected unit".
// Tagged unions (Variants<U>, U a std::variant whose alternative i is named names[i]):
//  - Neither object nor array: "invalid type: {found}, expected {expecting}".
//  - Object: the tag may stand anywhere; it is identified the moment it is read (unknown name:
//    "unknown variant `v`, expected {names}"); a second tag key: "duplicate field `tag`"; no tag at the
//    close: "missing field `tag`". The other members (buffered when read from text, in their order)
//    are the variant's fields. Array: element 0 is the tag, the rest are the variant's fields in array
//    form; [] is "missing field `tag`".
//  - Tag value: a string. Read from a Value, a non-negative integer also selects the variant by index
//    (when Variants<U>::by_index, default true; >= count: "invalid value: integer `n`, expected variant
//    index 0 <= i < count"). Anything else: "invalid type: {found}, expected variant identifier".
//  - Struct variants (alternatives with Fields) read their fields by the record rules from the rest.
//    Unit variants (empty alternatives without Fields, or Fields with no field): object form ignores
//    every other key; array form must hold the tag alone, else "invalid length n, expected 0 elements
//    in sequence".
//  - From text, errors of the variant's fields (read from the buffered rest) are positioned just after
//    the union's closing bracket or brace; Variants<U>::position_body_errors = false leaves them
//    unpositioned (a control-line envelope does that).
//
// Writing: compact, members in declaration order; absent optional fields left out (Omit::WhenAbsent,
// the default), or written as null (Omit::Never); Omit::WhenEmpty also leaves out empty lists/strings
// (pair it with defaulted_field so that the reader accepts the left-out member).
// Unions: the tag member first, then the variant's fields; a unit variant is {"tag":"name"}. Enums: the
// name as a string. to_value(): the same members as a Value tree, every object's keys byte-sorted.
//
// Special cases: a type may have a hand-written codec instead of a table, by specialising Codec<T>:
//   template <> struct vj::Codec<Foo> {
//     static vj::Result<Foo> from_value(const vj::Value& v);           // unpositioned errors
//     static vj::Result<Foo> from_text(vj::Reader& r) { return vj::read_via_value<Foo>(r); }
//     static void write(vj::Writer& w, const Foo& f);
//     static vj::Value to_value(const Foo& f) { return vj::to_value_via_text(f); }
//   };
// and a single field may use its own codec: vj::field<MyCodec>("name", &C::member) (MyCodec has the same
// four functions for the member's type, or for the type inside an optional member; its from_text may be
// vj::read_via_value<Type, MyCodec>(r)).
#ifndef VORLANE_JSON_RECORD_H_
#define VORLANE_JSON_RECORD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorlane/json/error.h"
#include "vorlane/json/messages.h"
#include "vorlane/json/reader.h"
#include "vorlane/json/value.h"
#include "vorlane/json/writer.h"

namespace vorlane::json {

// ---- Tables that records, unions and enums specialise -------------------------------------------
template <class T>
struct Fields;  // expecting, list; optional: unknown, array_form
template <class U>
struct Variants;  // tag, expecting, names; optional: by_index, position_body_errors
template <class E>
struct EnumNames;  // names

enum class Unknown { Refuse, Ignore };
enum class Omit { WhenAbsent, Never, WhenEmpty };
enum class Presence { Required, Optional, Defaulted };

template <class T>
struct Codec;  // reading and writing of one C++ type; see the specialisations below

template <class T>
concept HasFields = requires {
  Fields<T>::list;
};
template <class U>
concept HasVariants = requires {
  Variants<U>::names;
};
template <class E>
concept HasEnumNames = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class FieldCodec>
struct OptionalCodec;

// One field of a record table.
template <class C, class M, class FieldCodec>
struct FieldSpec {
  using Class = C;
  using Member = M;
  using CodecType = FieldCodec;
  std::string_view name;
  M C::*member;
  Presence presence;
  Omit omit;
};

namespace detail {
struct UseDefaultCodec {};
template <class FC, class M>
struct FieldCodecFor {
  using type = std::conditional_t<kIsOptional<M>, OptionalCodec<FC>, FC>;
};
template <class M>
struct FieldCodecFor<UseDefaultCodec, M> {
  using type = Codec<M>;
};
}  // namespace detail

// A field: required, or optional when the member is a std::optional (absent and null read as nullopt).
template <class FC = detail::UseDefaultCodec, class C, class M>
constexpr auto field(std::string_view name, M C::*member, Omit omit = Omit::WhenAbsent) {
  return FieldSpec<C, M, typename detail::FieldCodecFor<FC, M>::type>{
      name, member, kIsOptional<M> ? Presence::Optional : Presence::Required, omit};
}
// The same, insisting that the member is a std::optional.
template <class FC = detail::UseDefaultCodec, class C, class M>
constexpr auto optional_field(std::string_view name, M C::*member, Omit omit = Omit::WhenAbsent) {
  static_assert(kIsOptional<M>, "optional_field needs a std::optional member");
  return field<FC>(name, member, omit);
}
// A field that may be left out (the member keeps its default); a present value is read by its codec
// (so null is refused unless the member is a std::optional).
template <class FC = detail::UseDefaultCodec, class C, class M>
constexpr auto defaulted_field(std::string_view name, M C::*member, Omit omit = Omit::WhenAbsent) {
  return FieldSpec<C, M, typename detail::FieldCodecFor<FC, M>::type>{name, member, Presence::Defaulted,
                                                                      omit};
}

// ---- Entry points ---------------------------------------------------------------------------------
// One whole text: whitespace, the value, whitespace, end. Errors are positioned.
template <class T>
Result<T> from_text(std::string_view text);
// A buffered value. Errors are unpositioned.
template <class T>
Result<T> from_value(const Value& v);
// Compact text.
template <class T>
std::string to_text(const T& t);
template <class T>
void write(Writer& w, const T& t);
// Value-tree form, every object's keys byte-sorted.
template <class T>
Value to_value(const T& t);

// Building blocks for hand-written readers and envelopes.
// A record from an object's members (members whose key equals skip_key are passed over), or from the
// elements of its array form (surplus: "invalid length {total}, expected N elements in sequence").
template <class T>
Result<T> record_from_members(std::span<const Member> members, std::string_view skip_key = {});
template <class T>
Result<T> record_from_elements(std::span<const Value> elements);
// A record's members without the braces, continuing an object already begun.
template <class T>
void write_members(Writer& w, const T& t);
// Reads one whole value from the reader, then decodes it from the buffer with C::from_value (a field
// codec passes itself as C); errors positioned after the value.
template <class T, class C = Codec<T>>
Result<T> read_via_value(Reader& r);
// The value form of t, by writing and re-reading its text (for hand-written codecs); keys sorted.
template <class T>
Value to_value_via_text(const T& t);
// Name of an enum value, and the value of a name.
template <HasEnumNames E>
constexpr std::string_view enum_name(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}
template <HasEnumNames E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A tagged object or array read from text, with the tag identified as it is read (strings only; see
// the union rules above). members: the object's other members in order; elements: the array's
// elements after the tag. Used by Codec<U> for unions and by envelopes written by hand.
struct TaggedText {
  std::size_t variant = 0;
  bool array = false;
  Value::Object members;
  Value::Array elements;
};
Result<TaggedText> read_tagged(Reader& r, std::string_view tag, std::span<const std::string_view> names,
                               std::string_view expecting);
// The variant index named by a tag value held in a Value (string, or integer when by_index).
Result<std::size_t> identify_variant(const Value& tag, std::span<const std::string_view> names,
                                     bool by_index);

// =================================================================================================
// Implementation
// =================================================================================================
namespace detail {

Error type_error_at_container(Reader& r, Reader::Next next, std::string_view expected);
Result<Value> read_scalar_for(Reader& r, std::string_view expected);
Status check_enum_object(const Value& v, std::string_view& name);
Status unit_member_value(const Value& v);
Error unknown_variant_error(std::string_view name, std::span<const std::string_view> names);

template <class T, class C = Codec<T>>
Result<T> via_value(Reader& r) {
  auto v = r.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  auto t = C::from_value(*v);
  if (!t) return std::unexpected(r.position(std::move(t.error())));
  return t;
}

// Scalars read from text: arrays/objects are refused before their bracket; other values are read whole,
// then converted (errors positioned after the value).
template <class T>
Result<T> scalar_from_text(Reader& r, std::string_view expected) {
  auto v = read_scalar_for(r, expected);
  if (!v) return std::unexpected(std::move(v.error()));
  auto t = Codec<T>::from_value(*v);
  if (!t) return std::unexpected(r.position(std::move(t.error())));
  return t;
}

template <class I>
Result<I> unsigned_from_value(const Value& v, std::string_view expected) {
  switch (v.kind()) {
    case Kind::UInt:
      if (v.as_uint() > std::numeric_limits<I>::max()) return std::unexpected(invalid_value(v, expected));
      return static_cast<I>(v.as_uint());
    case Kind::Int:
      return std::unexpected(invalid_value(v, expected));
    default:
      return std::unexpected(invalid_type(v, expected));
  }
}

template <class I>
Result<I> signed_from_value(const Value& v, std::string_view expected) {
  switch (v.kind()) {
    case Kind::UInt:
      if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected(invalid_value(v, expected));
      }
      return static_cast<I>(v.as_uint());
    case Kind::Int:
      if (v.as_int() < std::numeric_limits<I>::min()) return std::unexpected(invalid_value(v, expected));
      return static_cast<I>(v.as_int());
    default:
      return std::unexpected(invalid_type(v, expected));
  }
}

template <class T>
bool is_empty_member(const T& t) {
  if constexpr (kIsOptional<T>) {
    if (!t.has_value()) return true;
    if constexpr (requires { t->empty(); }) return t->empty();
    return false;
  } else if constexpr (requires { t.empty(); }) {
    return t.empty();
  } else {
    return false;
  }
}

template <class T>
bool is_absent_member(const T& t) {
  if constexpr (kIsOptional<T>) {
    return !t.has_value();
  } else {
    return false;
  }
}

}  // namespace detail

// ---- Scalar codecs ----------------------------------------------------------------------------------
template <>
struct Codec<std::string> {
  static constexpr std::string_view kExpected = "a string";
  static Result<std::string> from_value(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, kExpected));
    return v.as_string();
  }
  static Result<std::string> from_text(Reader& r) {
    if (r.peek() == Reader::Next::String) return r.read_string();
    return detail::scalar_from_text<std::string>(r, kExpected);
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kExpected = "a boolean";
  static Result<bool> from_value(const Value& v) {
    if (!v.is_bool()) return std::unexpected(invalid_type(v, kExpected));
    return v.as_bool();
  }
  static Result<bool> from_text(Reader& r) { return detail::scalar_from_text<bool>(r, kExpected); }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Value to_value(bool b) { return Value(b); }
};

template <class I, const char* kName>
struct UnsignedCodec {
  static Result<I> from_value(const Value& v) { return detail::unsigned_from_value<I>(v, kName); }
  static Result<I> from_text(Reader& r) { return detail::scalar_from_text<I>(r, kName); }
  static void write(Writer& w, I i) { w.uint(i); }
  static Value to_value(I i) { return Value(static_cast<std::uint64_t>(i)); }
};
template <class I, const char* kName>
struct SignedCodec {
  static Result<I> from_value(const Value& v) { return detail::signed_from_value<I>(v, kName); }
  static Result<I> from_text(Reader& r) { return detail::scalar_from_text<I>(r, kName); }
  static void write(Writer& w, I i) { w.sint(i); }
  static Value to_value(I i) { return Value(i); }
};
inline constexpr char kU8Name[] = "u8";
inline constexpr char kU16Name[] = "u16";
inline constexpr char kU32Name[] = "u32";
inline constexpr char kU64Name[] = "u64";
inline constexpr char kI32Name[] = "i32";
inline constexpr char kI64Name[] = "i64";
template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, kU8Name> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, kU16Name> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, kU32Name> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, kU64Name> {};
template <>
struct Codec<std::int32_t> : SignedCodec<std::int32_t, kI32Name> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t, kI64Name> {};

template <>
struct Codec<double> {
  static constexpr std::string_view kExpected = "f64";
  static Result<double> from_value(const Value& v) {
    switch (v.kind()) {
      case Kind::UInt:
        return static_cast<double>(v.as_uint());
      case Kind::Int:
        return static_cast<double>(v.as_int());
      case Kind::Double:
        return v.as_double();
      default:
        return std::unexpected(invalid_type(v, kExpected));
    }
  }
  static Result<double> from_text(Reader& r) { return detail::scalar_from_text<double>(r, kExpected); }
  static void write(Writer& w, double d) { w.number(d); }
  static Value to_value(double d) { return Value(d); }
};

template <>
struct Codec<Value> {
  static Result<Value> from_value(const Value& v) { return v; }
  static Result<Value> from_text(Reader& r) { return r.read_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) {
    Value copy = v;
    copy.sort_keys();
    return copy;
  }
};

// ---- Optional and list codecs -------------------------------------------------------------------
template <class FieldCodec>
struct OptionalCodec {
  using Inner = std::remove_cvref_t<decltype(*FieldCodec::from_value(Value{}))>;
  using Type = std::optional<Inner>;
  static Result<Type> from_value(const Value& v) {
    if (v.is_null()) return Type{};
    auto r = FieldCodec::from_value(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return Type{std::move(*r)};
  }
  static Result<Type> from_text(Reader& r) {
    if (r.peek() == Reader::Next::Literal) {
      auto v = r.read_value();
      if (!v) return std::unexpected(std::move(v.error()));
      if (v->is_null()) return Type{};
      auto t = FieldCodec::from_value(*v);
      if (!t) return std::unexpected(r.position(std::move(t.error())));
      return Type{std::move(*t)};
    }
    auto t = FieldCodec::from_text(r);
    if (!t) return std::unexpected(std::move(t.error()));
    return Type{std::move(*t)};
  }
  static void write(Writer& w, const Type& t) {
    if (t) {
      FieldCodec::write(w, *t);
    } else {
      w.null();
    }
  }
  static Value to_value(const Type& t) { return t ? FieldCodec::to_value(*t) : Value(); }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kExpected = "a sequence";
  static Result<std::vector<T>> from_value(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, kExpected));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      auto t = Codec<T>::from_value(e);
      if (!t) return std::unexpected(std::move(t.error()));
      out.push_back(std::move(*t));
    }
    return out;
  }
  static Result<std::vector<T>> from_text(Reader& r) {
    if (r.peek() != Reader::Next::Array) return detail::via_value<std::vector<T>>(r);
    if (auto s = r.begin_array(); !s) return std::unexpected(std::move(s.error()));
    std::vector<T> out;
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto t = Codec<T>::from_text(r);
      if (!t) return std::unexpected(std::move(t.error()));
      out.push_back(std::move(*t));
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& t : list) Codec<T>::write(w, t);
    w.end_array();
  }
  static Value to_value(const std::vector<T>& list) {
    Value::Array out;
    out.reserve(list.size());
    for (const T& t : list) out.push_back(Codec<T>::to_value(t));
    return Value(std::move(out));
  }
};

// ---- Value enums --------------------------------------------------------------------------------
template <HasEnumNames E>
struct Codec<E> {
  static constexpr std::string_view kExpected = "string or map";
  static Result<E> from_value(const Value& v) {
    std::string_view name;
    if (v.is_string()) {
      name = v.as_string();
    } else if (v.is_object()) {
      if (auto s = detail::check_enum_object(v, name); !s) return std::unexpected(std::move(s.error()));
    } else {
      return std::unexpected(invalid_type(v, kExpected));
    }
    auto e = enum_from_name<E>(name);
    if (!e) return std::unexpected(detail::unknown_variant_error(name, EnumNames<E>::names));
    if (v.is_object()) {
      if (auto s = detail::unit_member_value(v.as_object().front().value); !s) {
        return std::unexpected(std::move(s.error()));
      }
    }
    return *e;
  }
  static Result<E> from_text(Reader& r) { return detail::via_value<E>(r); }
  static void write(Writer& w, E e) { w.string(enum_name(e)); }
  static Value to_value(E e) { return Value(enum_name(e)); }
};

// ---- Records ------------------------------------------------------------------------------------
template <HasFields T>
struct Codec<T> {
  using F = Fields<T>;
  using List = std::remove_cvref_t<decltype(F::list)>;
  static constexpr std::size_t kCount = std::tuple_size_v<List>;
  static constexpr Unknown kUnknown = [] {
    if constexpr (requires { F::unknown; }) {
      return F::unknown;
    } else {
      return Unknown::Refuse;
    }
  }();
  static constexpr bool kArrayForm = [] {
    if constexpr (requires { F::array_form; }) {
      return static_cast<bool>(F::array_form);
    } else {
      return true;
    }
  }();
  static constexpr std::array<std::string_view, kCount> kNames =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kCount>{std::get<I>(F::list).name...};
  }
  (std::make_index_sequence<kCount>{});
  static constexpr std::array<Presence, kCount> kPresence = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Presence, kCount>{std::get<I>(F::list).presence...};
  }
  (std::make_index_sequence<kCount>{});

  template <std::size_t I>
  using FieldCodec = typename std::tuple_element_t<I, List>::CodecType;

  template <std::size_t I>
  static Status read_value_at(T& out, const Value& v) {
    auto r = FieldCodec<I>::from_value(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out.*(std::get<I>(F::list).member) = std::move(*r);
    return {};
  }
  template <std::size_t I>
  static Status read_text_at(T& out, Reader& reader) {
    auto r = FieldCodec<I>::from_text(reader);
    if (!r) return std::unexpected(std::move(r.error()));
    out.*(std::get<I>(F::list).member) = std::move(*r);
    return {};
  }
  using ValueReader = Status (*)(T&, const Value&);
  using TextReader = Status (*)(T&, Reader&);
  static constexpr std::array<ValueReader, kCount> kValueReaders =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ValueReader, kCount>{&read_value_at<I>...};
  }
  (std::make_index_sequence<kCount>{});
  static constexpr std::array<TextReader, kCount> kTextReaders =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<TextReader, kCount>{&read_text_at<I>...};
  }
  (std::make_index_sequence<kCount>{});

  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kNames[i] == key) return i;
    }
    return kCount;
  }
  static std::string array_expecting() { return with_elements(F::expecting, kCount); }
  // After an object closed: the first required field not seen.
  static Status check_missing(const std::array<bool, kCount>& seen) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!seen[i] && kPresence[i] == Presence::Required) return std::unexpected(missing_field(kNames[i]));
    }
    return {};
  }
  // After an array ended at element `given`: the first remaining required field.
  static Status check_short(std::size_t given) {
    for (std::size_t i = given; i < kCount; ++i) {
      if (kPresence[i] == Presence::Required) return std::unexpected(invalid_length(i, array_expecting()));
    }
    return {};
  }

  static Result<T> from_members(std::span<const Member> members, std::string_view skip_key) {
    T out{};
    std::array<bool, kCount> seen{};
    for (const Member& m : members) {
      if (!skip_key.empty() && m.key == skip_key) continue;
      std::size_t i = index_of(m.key);
      if (i == kCount) {
        if (kUnknown == Unknown::Ignore) continue;
        return std::unexpected(unknown_field(m.key, kNames));
      }
      if (seen[i]) return std::unexpected(duplicate_field(m.key));
      seen[i] = true;
      if (auto s = kValueReaders[i](out, m.value); !s) return std::unexpected(std::move(s.error()));
    }
    if (auto s = check_missing(seen); !s) return std::unexpected(std::move(s.error()));
    return out;
  }

  static Result<T> from_elements(std::span<const Value> elements) {
    if (!kArrayForm) return std::unexpected(invalid_type_text("sequence", F::expecting));
    T out{};
    std::size_t n = std::min(elements.size(), kCount);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto s = kValueReaders[i](out, elements[i]); !s) return std::unexpected(std::move(s.error()));
    }
    if (elements.size() < kCount) {
      if (auto s = check_short(elements.size()); !s) return std::unexpected(std::move(s.error()));
    } else if (elements.size() > kCount) {
      return std::unexpected(invalid_length(elements.size(), elements_in_sequence(kCount)));
    }
    return out;
  }

  static Result<T> from_value(const Value& v) {
    if (v.is_object()) return from_members(v.as_object(), {});
    if (v.is_array() && kArrayForm) return from_elements(v.as_array());
    return std::unexpected(invalid_type(v, F::expecting));
  }

  static Result<T> from_text(Reader& r) {
    Reader::Next next = r.peek();
    if (next == Reader::Next::Object) return object_from_text(r);
    if (next == Reader::Next::Array) {
      if (!kArrayForm) return std::unexpected(detail::type_error_at_container(r, next, F::expecting));
      return array_from_text(r);
    }
    auto v = r.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::unexpected(r.position(invalid_type(*v, F::expecting)));
  }

  static Result<T> object_from_text(Reader& r) {
    if (auto s = r.begin_object(); !s) return std::unexpected(std::move(s.error()));
    T out{};
    std::array<bool, kCount> seen{};
    std::string_view key;
    for (;;) {
      auto more = r.next_member(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::size_t i = index_of(key);
      if (i == kCount) {
        if (kUnknown == Unknown::Refuse) return std::unexpected(r.position(unknown_field(key, kNames)));
        if (auto s = r.colon(); !s) return std::unexpected(std::move(s.error()));
        if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
        continue;
      }
      if (seen[i]) return std::unexpected(r.position(duplicate_field(key)));
      seen[i] = true;
      if (auto s = r.colon(); !s) return std::unexpected(std::move(s.error()));
      if (auto s = kTextReaders[i](out, r); !s) return std::unexpected(std::move(s.error()));
    }
    if (auto s = check_missing(seen); !s) return std::unexpected(r.position(std::move(s.error())));
    return out;
  }

  static Result<T> array_from_text(Reader& r) {
    if (auto s = r.begin_array(); !s) return std::unexpected(std::move(s.error()));
    T out{};
    for (std::size_t i = 0; i < kCount; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (auto s = check_short(i); !s) return std::unexpected(r.position(std::move(s.error())));
        return out;
      }
      if (auto s = kTextReaders[i](out, r); !s) return std::unexpected(std::move(s.error()));
    }
    if (auto s = r.end_array(); !s) return std::unexpected(std::move(s.error()));
    return out;
  }

  template <std::size_t I>
  static void write_at(Writer& w, const T& t) {
    const auto& f = std::get<I>(F::list);
    const auto& m = t.*(f.member);
    if (f.omit == Omit::WhenEmpty && detail::is_empty_member(m)) return;
    if (f.omit != Omit::Never && detail::is_absent_member(m)) return;
    w.key(f.name);
    FieldCodec<I>::write(w, m);
  }
  static void write_members(Writer& w, const T& t) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_at<I>(w, t), ...);
    }
    (std::make_index_sequence<kCount>{});
  }
  static void write(Writer& w, const T& t) {
    w.begin_object();
    write_members(w, t);
    w.end_object();
  }

  template <std::size_t I>
  static void append_at(Value::Object& out, const T& t) {
    const auto& f = std::get<I>(F::list);
    const auto& m = t.*(f.member);
    if (f.omit == Omit::WhenEmpty && detail::is_empty_member(m)) return;
    if (f.omit != Omit::Never && detail::is_absent_member(m)) return;
    out.push_back(Member{std::string(f.name), FieldCodec<I>::to_value(m)});
  }
  // Members in declaration order (unsorted).
  static void append_members(Value::Object& out, const T& t) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (append_at<I>(out, t), ...);
    }
    (std::make_index_sequence<kCount>{});
  }
  static Value to_value(const T& t) {
    Value::Object members;
    members.reserve(kCount);
    append_members(members, t);
    Value v(std::move(members));
    v.sort_keys();
    return v;
  }
};

// ---- Tagged unions ------------------------------------------------------------------------------
template <HasVariants U>
struct Codec<U> {
  using V = Variants<U>;
  static constexpr std::size_t kCount = std::variant_size_v<U>;
  static_assert(std::size(V::names) == kCount, "one name per alternative, in index order");
  static constexpr bool kByIndex = [] {
    if constexpr (requires { V::by_index; }) {
      return static_cast<bool>(V::by_index);
    } else {
      return true;
    }
  }();
  static constexpr bool kPositionBody = [] {
    if constexpr (requires { V::position_body_errors; }) {
      return static_cast<bool>(V::position_body_errors);
    } else {
      return true;
    }
  }();
  static constexpr std::span<const std::string_view> names() { return std::span(V::names); }

  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, U>;
  template <class A>
  static constexpr bool kIsUnit = [] {
    if constexpr (HasFields<A>) {
      return Codec<A>::kCount == 0;
    } else {
      static_assert(std::is_empty_v<A>, "a variant without Fields must be an empty struct (unit)");
      return true;
    }
  }();

  template <std::size_t I>
  static Result<U> alt_from_members(std::span<const Member> members, std::string_view skip) {
    using A = Alt<I>;
    if constexpr (kIsUnit<A>) {
      return Result<U>(std::in_place, std::in_place_index<I>);
    } else {
      auto a = Codec<A>::from_members(members, skip);
      if (!a) return std::unexpected(std::move(a.error()));
      return Result<U>(std::in_place, std::in_place_index<I>, std::move(*a));
    }
  }
  template <std::size_t I>
  static Result<U> alt_from_elements(std::span<const Value> elements) {
    using A = Alt<I>;
    if constexpr (kIsUnit<A>) {
      if (!elements.empty()) return std::unexpected(invalid_length(elements.size(), elements_in_sequence(0)));
      return Result<U>(std::in_place, std::in_place_index<I>);
    } else {
      auto a = Codec<A>::from_elements(elements);
      if (!a) return std::unexpected(std::move(a.error()));
      return Result<U>(std::in_place, std::in_place_index<I>, std::move(*a));
    }
  }
  using MembersReader = Result<U> (*)(std::span<const Member>, std::string_view);
  using ElementsReader = Result<U> (*)(std::span<const Value>);
  static constexpr std::array<MembersReader, kCount> kMembersReaders =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<MembersReader, kCount>{&alt_from_members<I>...};
  }
  (std::make_index_sequence<kCount>{});
  static constexpr std::array<ElementsReader, kCount> kElementsReaders =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ElementsReader, kCount>{&alt_from_elements<I>...};
  }
  (std::make_index_sequence<kCount>{});

  // The variant `index` from an object's members (the tag key passed over) or an array's rest.
  static Result<U> variant_from_members(std::size_t index, std::span<const Member> members) {
    return kMembersReaders[index](members, V::tag);
  }
  static Result<U> variant_from_elements(std::size_t index, std::span<const Value> elements) {
    return kElementsReaders[index](elements);
  }

  static Result<U> from_value(const Value& v) {
    if (v.is_object()) {
      std::optional<std::size_t> index;
      for (const Member& m : v.as_object()) {
        if (m.key != V::tag) continue;
        if (index) return std::unexpected(duplicate_field(V::tag));
        auto i = identify_variant(m.value, names(), kByIndex);
        if (!i) return std::unexpected(std::move(i.error()));
        index = *i;
      }
      if (!index) return std::unexpected(missing_field(V::tag));
      return variant_from_members(*index, v.as_object());
    }
    if (v.is_array()) {
      const auto& a = v.as_array();
      if (a.empty()) return std::unexpected(missing_field(V::tag));
      auto i = identify_variant(a.front(), names(), kByIndex);
      if (!i) return std::unexpected(std::move(i.error()));
      return variant_from_elements(*i, std::span<const Value>(a).subspan(1));
    }
    return std::unexpected(invalid_type(v, V::expecting));
  }

  static Result<U> from_text(Reader& r) {
    auto parts = read_tagged(r, V::tag, names(), V::expecting);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto u = parts->array ? variant_from_elements(parts->variant, parts->elements)
                          : variant_from_members(parts->variant, parts->members);
    if (!u && kPositionBody) return std::unexpected(r.position(std::move(u.error())));
    return u;
  }

  static void write(Writer& w, const U& u) {
    w.begin_object();
    w.key(V::tag);
    w.string(V::names[u.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (!kIsUnit<A>) Codec<A>::write_members(w, alt);
        },
        u);
    w.end_object();
  }
  static Value to_value(const U& u) {
    Value::Object members;
    members.push_back(Member{std::string(V::tag), Value(V::names[u.index()])});
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (!kIsUnit<A>) Codec<A>::append_members(members, alt);
        },
        u);
    Value v(std::move(members));
    v.sort_keys();
    return v;
  }
};

// ---- Entry points -------------------------------------------------------------------------------
template <class T>
Result<T> from_text(std::string_view text) {
  Reader r(text);
  auto t = Codec<T>::from_text(r);
  if (!t) return t;
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return t;
}

template <class T>
Result<T> from_value(const Value& v) {
  return Codec<T>::from_value(v);
}

template <class T>
void write(Writer& w, const T& t) {
  Codec<T>::write(w, t);
}

template <class T>
std::string to_text(const T& t) {
  Writer w;
  Codec<T>::write(w, t);
  return w.take();
}

template <class T>
Value to_value(const T& t) {
  return Codec<T>::to_value(t);
}

template <class T>
Result<T> record_from_members(std::span<const Member> members, std::string_view skip_key) {
  return Codec<T>::from_members(members, skip_key);
}

template <class T>
Result<T> record_from_elements(std::span<const Value> elements) {
  return Codec<T>::from_elements(elements);
}

template <class T>
void write_members(Writer& w, const T& t) {
  Codec<T>::write_members(w, t);
}

template <class T, class C>
Result<T> read_via_value(Reader& r) {
  return detail::via_value<T, C>(r);
}

template <class T>
Value to_value_via_text(const T& t) {
  auto v = parse(to_text(t));
  if (!v) return Value();
  v->sort_keys();
  return std::move(*v);
}

}  // namespace vorlane::json

#endif  // VORLANE_JSON_RECORD_H_
