// Strict Base64 and the Unicode White_Space trim.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorlane/json/base64.h"
#include "vorlane/json/text.h"

namespace vj = vorlane::json;

namespace {

struct Base64Case {
  std::string text;
  std::optional<std::string> bytes;
};

TEST(Base64, Decode) {
  const Base64Case cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"QQ", std::nullopt},  // padding required
      {"QUI", std::nullopt},
      {"QR==", std::nullopt},  // non-zero leftover bits
      {"QUJ=", std::nullopt},
      {"Q===", std::nullopt},  // a single data character
      {"====", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding before the last group
      {"Q=Q=", std::nullopt},
      {"QUJD\n", std::nullopt},  // no white space or line breaks
      {"QU JD", std::nullopt},
      {"    ", std::nullopt},
      {"-_-_", std::nullopt},  // no URL-safe alphabet
      {"QUJ\xc3", std::nullopt},
  };
  for (const Base64Case& c : cases) {
    EXPECT_EQ(vj::decode_base64(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, EncodeRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    std::string text = vj::encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(vj::decode_base64(text), bytes);
    bytes.push_back(static_cast<char>(i * 37));
  }
}

TEST(Base64, LargestAllowedInput) {
  // 1398104 characters: 1048576 bytes with two padding characters, 1048578 without.
  std::string padded(1398104, 'A');
  padded[1398102] = '=';
  padded[1398103] = '=';
  auto a = vj::decode_base64(padded);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 1048576u);
  auto b = vj::decode_base64(std::string(1398104, 'A'));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 1048578u);
}

struct TrimCase {
  std::string text;
  std::string trimmed;
};

TEST(Text, TrimUnicodeWhiteSpace) {
  const TrimCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\x85\xc2\xa0x\xe1\x9a\x80", "x"},                            // U+0085, U+00A0, U+1680
      {"\xe2\x80\x80\xe2\x80\x8a a b \xe2\x80\xa8\xe2\x80\xa9", "a b"},  // U+2000, U+200A, U+2028, U+2029
      {"\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80z\xe3\x80\x80", "z"},        // U+202F, U+205F, U+3000
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},        // U+200B is not White_Space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                                // nor is U+FEFF
      {"\x1c x", "\x1c x"},                                              // nor U+001C
      {" \xff ", "\xff"},                                                // invalid bytes stop the trim
      {" \xc2", "\xc2"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(vj::trim_white_space(c.text), c.trimmed) << c.text;
  }
  EXPECT_TRUE(vj::is_blank("\xe3\x80\x80 \t"));
  EXPECT_FALSE(vj::is_blank(" . "));
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(vj::is_valid_utf8("plain ascii text that is longer than eight bytes"));
  EXPECT_TRUE(vj::is_valid_utf8("\xf4\x8f\xbf\xbf\xef\xbf\xbf"));
  EXPECT_FALSE(vj::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(vj::is_valid_utf8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(vj::is_valid_utf8("\xed\xbf\xbf"));      // surrogate
  EXPECT_FALSE(vj::is_valid_utf8("abcdefgh\x80"));
}

}  // namespace
