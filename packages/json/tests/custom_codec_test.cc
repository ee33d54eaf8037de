// Special cases beside the tables: a hand-written codec for a whole type, and a field with its own codec.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorlane/json/record.h"

namespace vj = vorlane::json;

namespace custom {

// Written as "major.minor", read from that string or from [major, minor].
struct Version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// A field codec: a text that must not be empty.
struct NonEmptyText {
  static vj::Result<std::string> from_value(const vj::Value& v) {
    auto s = vj::Codec<std::string>::from_value(v);
    if (s && s->empty()) return std::unexpected(vj::invalid_value(v, "a non-empty string"));
    return s;
  }
  static vj::Result<std::string> from_text(vj::Reader& r) {
    return vj::read_via_value<std::string, NonEmptyText>(r);
  }
  static void write(vj::Writer& w, const std::string& s) { w.string(s); }
  static vj::Value to_value(const std::string& s) { return vj::Value(s); }
};

struct Package {
  std::string name;
  Version version;
  std::optional<std::string> note;
  friend bool operator==(const Package&, const Package&) = default;
};

}  // namespace custom

template <>
struct vj::Codec<custom::Version> {
  static vj::Result<custom::Version> from_value(const vj::Value& v) {
    if (v.is_array()) {
      auto parts = vj::from_value<std::vector<std::uint16_t>>(v);
      if (!parts) return std::unexpected(parts.error());
      if (parts->size() != 2)
        return std::unexpected(vj::invalid_length(parts->size(), "2 elements in sequence"));
      return custom::Version{(*parts)[0], (*parts)[1]};
    }
    if (!v.is_string()) return std::unexpected(vj::invalid_type(v, "a version"));
    const std::string& s = v.as_string();
    auto dot = s.find('.');
    if (dot == std::string::npos) return std::unexpected(vj::invalid_value(v, "a version"));
    return custom::Version{static_cast<std::uint16_t>(std::stoi(s.substr(0, dot))),
                           static_cast<std::uint16_t>(std::stoi(s.substr(dot + 1)))};
  }
  static vj::Result<custom::Version> from_text(vj::Reader& r) {
    return vj::read_via_value<custom::Version>(r);
  }
  static void write(vj::Writer& w, const custom::Version& v) {
    w.string(std::to_string(v.major) + "." + std::to_string(v.minor));
  }
  static vj::Value to_value(const custom::Version& v) { return vj::to_value_via_text(v); }
};

template <>
struct vj::Fields<custom::Package> {
  static constexpr std::string_view expecting = "struct Package";
  static constexpr auto list = std::tuple{vj::field<custom::NonEmptyText>("name", &custom::Package::name),
                                          vj::field("version", &custom::Package::version),
                                          vj::field<custom::NonEmptyText>("note", &custom::Package::note)};
};

namespace {

TEST(CustomCodec, HandWrittenTypeAndFieldCodecs) {
  const std::string text = R"({"name":"x","version":"1.2","note":"n"})";
  auto p = vj::from_text<custom::Package>(text);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(*p, (custom::Package{"x", {1, 2}, "n"}));
  EXPECT_EQ(vj::to_text(*p), text);
  auto q = vj::from_text<custom::Package>(R"(["x",[1,2]])");
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_EQ(q->version, (custom::Version{1, 2}));
  EXPECT_FALSE(q->note.has_value());
  EXPECT_EQ(vj::to_text(*q), R"({"name":"x","version":"1.2"})");

  auto empty = vj::from_text<custom::Package>(R"({"name":"","version":"1.2"})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "invalid value: string \"\", expected a non-empty string at line 1 column 10");
  auto null_note = vj::from_text<custom::Package>(R"({"name":"a","version":"1.2","note":null})");
  ASSERT_TRUE(null_note);
  EXPECT_FALSE(null_note->note.has_value());
  auto bad = vj::from_value<custom::Package>(*vj::parse(R"({"name":"a","version":[1]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid length 1, expected 2 elements in sequence");
  EXPECT_EQ(vj::to_value(custom::Version{3, 4}), vj::Value("3.4"));
}

}  // namespace
