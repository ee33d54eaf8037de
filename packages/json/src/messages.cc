#include "vorlane/json/messages.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace vorlane::json {
namespace {

// Plain notation is used while the scientific exponent lies in this range; exponent notation outside.
constexpr int kPlainMinExponent = -5;
constexpr int kPlainMaxExponent = 15;

}  // namespace

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+07"
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exponent >= kPlainMinExponent && exponent <= kPlainMaxExponent) {
    if (exponent >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out.push_back('.');
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  out.reserve(s.size() + 9);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
      return fmt::format("integer `{}`", v.as_uint());
    case Kind::Int:
      return fmt::format("integer `{}`", v.as_int());
    case Kind::Double:
      return fmt::format("floating point `{}`", format_double(v.as_double()));
    case Kind::String:
      return describe_string(v.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  if (names.empty()) return out;
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error invalid_type_text(std::string_view found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", found, expected)};
}
Error invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_text(describe(found), expected);
}
Error invalid_value_text(std::string_view found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", found, expected)};
}
Error invalid_value(const Value& found, std::string_view expected) {
  return invalid_value_text(describe(found), expected);
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected)};
}
Error missing_field(std::string_view name) {
  return Error{fmt::format("missing field `{}`", name)};
}
Error duplicate_field(std::string_view name) {
  return Error{fmt::format("duplicate field `{}`", name)};
}
Error unknown_field(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return Error{fmt::format("unknown field `{}`, there are no fields", key)};
  return Error{fmt::format("unknown field `{}`, expected {}", key, name_list(names))};
}
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return Error{fmt::format("unknown variant `{}`, there are no variants", name)};
  return Error{fmt::format("unknown variant `{}`, expected {}", name, name_list(names))};
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}
std::string with_elements(std::string_view expecting, std::size_t n) {
  return n == 1 ? fmt::format("{} with 1 element", expecting)
                : fmt::format("{} with {} elements", expecting, n);
}

}  // namespace vorlane::json
