#include "vorlane/json/writer.h"

#include <charconv>
#include <cmath>

#include "vorlane/json/messages.h"

namespace vorlane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that the string form escapes.
constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::separate() {
  if (depth_ == 0 || out_.empty()) return;
  char last = out_.back();
  if (last != '{' && last != '[' && last != ':') out_.push_back(',');
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  ++depth_;
}

void Writer::end_object() {
  out_.push_back('}');
  --depth_;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  ++depth_;
}

void Writer::end_array() {
  out_.push_back(']');
  --depth_;
}

void Writer::key(std::string_view name) {
  separate();
  append_escaped(out_, name);
  out_.push_back(':');
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::uint(std::uint64_t u) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, res.ptr);
}

void Writer::sint(std::int64_t i) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}

void Writer::number(double d) {
  if (!std::isfinite(d)) {
    null();
    return;
  }
  separate();
  out_ += format_double(d);
}

void Writer::string(std::string_view s) {
  separate();
  append_escaped(out_, s);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      null();
      break;
    case Kind::Bool:
      boolean(v.as_bool());
      break;
    case Kind::UInt:
      uint(v.as_uint());
      break;
    case Kind::Int:
      sint(v.as_int());
      break;
    case Kind::Double:
      number(v.as_double());
      break;
    case Kind::String:
      string(v.as_string());
      break;
    case Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

std::string to_text(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace vorlane::json
