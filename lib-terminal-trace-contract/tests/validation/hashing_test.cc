#include "terminal_trace_contract/hashing.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlane::trace {
namespace {

// Expected digests were computed with `sha256sum` over the bytes described in each case.
std::string lp_digest(std::initializer_list<std::string> fields) {
  Sha256 state;
  for (const auto& f : fields) hash_length_prefixed(state, f);
  return hex_lower(state.finish());
}

TEST(Sha256HexTest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashLengthPrefixedTest, FieldsAreEightByteBigEndianLengthThenBytes) {
  // printf '\x00\x00\x00\x00\x00\x00\x00\x03abc' | sha256sum
  EXPECT_EQ(lp_digest({"abc"}), "c3494ca1a2cf8eeb8a11ded316fb55b83c3bbbedb6313cd50415251e5d09e12f");
  // An empty field still contributes its eight zero length bytes.
  EXPECT_EQ(lp_digest({""}), "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
  // 300 bytes: the length 0x012c shows the byte order of the prefix.
  EXPECT_EQ(lp_digest({std::string(300, 'a')}),
            "dc1a27fc85539ae152d698a74d8f1548edb30c070876f6a1b28ddef11447054f");
  // Two fields: a domain label, then a one-byte part.
  EXPECT_EQ(lp_digest({"terminal-observation/v1", "x"}),
            "12fd596cf407f9b5733c0bdfb9ccf6b0e7b74c74e8429335d29d247e30a44e7e");
}

TEST(HexLowerTest, HighNibbleFirstLowerCase) {
  Sha256Digest d{};
  d[0] = 0xAB;
  d[1] = 0x0F;
  d[31] = 0xF0;
  EXPECT_EQ(hex_lower(d), "ab0f" + std::string(58, '0') + "f0");
}

TEST(BigEndianBytesTest, Widths) {
  EXPECT_EQ(u64_be_bytes(0x0102030405060708ULL), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(u32_be_bytes(2), std::string("\x00\x00\x00\x02", 4));
}

}  // namespace
}  // namespace vorlane::trace
