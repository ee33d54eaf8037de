#include "vorlane/json/record.h"

#include <fmt/format.h>

namespace vorlane::json {
namespace {

constexpr std::string_view kVariantIdentifier = "variant identifier";

// Reads a tag value straight from text: strings only.
Result<std::size_t> read_tag_from_text(Reader& r, std::span<const std::string_view> names) {
  Reader::Next next = r.peek();
  if (next == Reader::Next::String) {
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *s) return i;
    }
    return std::unexpected(r.position(unknown_variant(*s, names)));
  }
  auto v = detail::read_scalar_for(r, kVariantIdentifier);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::unexpected(r.position(invalid_type(*v, kVariantIdentifier)));
}

}  // namespace

namespace detail {

Error type_error_at_container(Reader& r, Reader::Next next, std::string_view expected) {
  return r.position(invalid_type_text(next == Reader::Next::Object ? "map" : "sequence", expected));
}

Result<Value> read_scalar_for(Reader& r, std::string_view expected) {
  Reader::Next next = r.peek();
  if (next == Reader::Next::Object || next == Reader::Next::Array) {
    return std::unexpected(type_error_at_container(r, next, expected));
  }
  return r.read_value();
}

Status check_enum_object(const Value& v, std::string_view& name) {
  const auto& members = v.as_object();
  if (members.size() != 1) return std::unexpected(invalid_value_text("map", "map with a single key"));
  name = members.front().key;
  return {};
}

Status unit_member_value(const Value& v) {
  if (v.is_null() || (v.is_object() && v.as_object().empty())) return {};
  return std::unexpected(invalid_type(v, "unit"));
}

Error unknown_variant_error(std::string_view name, std::span<const std::string_view> names) {
  return unknown_variant(name, names);
}

}  // namespace detail

Result<std::size_t> identify_variant(const Value& tag, std::span<const std::string_view> names,
                                     bool by_index) {
  if (tag.is_string()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == tag.as_string()) return i;
    }
    return std::unexpected(unknown_variant(tag.as_string(), names));
  }
  if (tag.is_uint() && by_index) {
    if (tag.as_uint() < names.size()) return static_cast<std::size_t>(tag.as_uint());
    return std::unexpected(invalid_value(tag, fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return std::unexpected(invalid_type(tag, kVariantIdentifier));
}

Result<TaggedText> read_tagged(Reader& r, std::string_view tag, std::span<const std::string_view> names,
                               std::string_view expecting) {
  TaggedText out;
  Reader::Next next = r.peek();
  if (next == Reader::Next::Object) {
    if (auto s = r.begin_object(); !s) return std::unexpected(std::move(s.error()));
    bool found = false;
    std::string_view key;
    for (;;) {
      auto more = r.next_member(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (key == tag) {
        if (found) return std::unexpected(r.position(duplicate_field(tag)));
        if (auto s = r.colon(); !s) return std::unexpected(std::move(s.error()));
        auto i = read_tag_from_text(r, names);
        if (!i) return std::unexpected(std::move(i.error()));
        out.variant = *i;
        found = true;
        continue;
      }
      std::string owned(key);
      if (auto s = r.colon(); !s) return std::unexpected(std::move(s.error()));
      auto v = r.read_value();
      if (!v) return std::unexpected(std::move(v.error()));
      out.members.push_back(Member{std::move(owned), std::move(*v)});
    }
    if (!found) return std::unexpected(r.position(missing_field(tag)));
    return out;
  }
  if (next == Reader::Next::Array) {
    out.array = true;
    if (auto s = r.begin_array(); !s) return std::unexpected(std::move(s.error()));
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(r.position(missing_field(tag)));
    auto i = read_tag_from_text(r, names);
    if (!i) return std::unexpected(std::move(i.error()));
    out.variant = *i;
    for (;;) {
      more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto v = r.read_value();
      if (!v) return std::unexpected(std::move(v.error()));
      out.elements.push_back(std::move(*v));
    }
    return out;
  }
  auto v = r.read_value();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::unexpected(r.position(invalid_type(*v, expecting)));
}

}  // namespace vorlane::json
