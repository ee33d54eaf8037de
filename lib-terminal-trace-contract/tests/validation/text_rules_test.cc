#include "terminal_trace_contract/text_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "terminal_trace_contract/errors.h"

namespace vorlane::trace {
namespace {

using E = TraceContractError;

std::string outcome(const ContractResult& r) {
  return r ? "ok" : r.error().message();
}

TEST(TraceContractErrorTest, MessagesAndVariantOrder) {
  struct Case {
    TraceContractError error;
    std::size_t index;
    const char* text;
  };
  const Case cases[] = {
      {E::UnsupportedSchemaVersion{3}, 0, "unsupported terminal-trace schema version 3; expected 2"},
      {E::Empty{"trace_id"}, 1, "trace_id must not be empty"},
      {E::TooLong{"trace_id", 2048}, 2, "trace_id exceeds its 2048-byte limit"},
      {E::TooManyItems{"gap_refs", 1024}, 3, "gap_refs exceeds its 1024-item limit"},
      {E::Zero{"host.generation"}, 4, "host.generation must be nonzero"},
      {E::MissingPrefix{"trace_id", "trace://"}, 5, "trace_id must begin with trace://"},
      {E::NotSha256Hex{"payload.digest.hmac_sha256"}, 6,
       "payload.digest.hmac_sha256 must be a lowercase 64-character SHA-256 digest"},
      {E::InvertedRange{"history_horizon"}, 7, "history_horizon is inverted or empty"},
      {E::OutsideHorizon{"event.sequence"}, 8, "event.sequence is outside the trace horizon"},
      {E::Duplicate{"gap_refs"}, 9, "gap_refs contains a duplicate"},
      {E::GapReferenceMismatch{}, 10, "declared gap references do not match the range"},
      {E::Inconsistent{"trace_id", "manifest-trace-mismatch"}, 11,
       "trace_id is inconsistent: manifest-trace-mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.value.index(), c.index) << c.text;
    EXPECT_EQ(trace_contract_error_message(c.error), c.text);
  }
}

TEST(LiveSessionContractErrorTest, Messages) {
  using L = LiveSessionContractError;
  EXPECT_EQ(L(L::UnsupportedSchemaVersion{2}).message(),
            "unsupported live-session schema version 2; expected 1");
  EXPECT_EQ(L(L::Zero{"session_generation"}).message(), "session_generation must be nonzero");
  EXPECT_EQ(L(L::Inconsistent{"daemon_boot_id", "required_for_exact_daemon_identity"}).message(),
            "daemon_boot_id is inconsistent: required_for_exact_daemon_identity");
  EXPECT_EQ(L(L::Inconsistent{}).value.index(), 5u);
}

TEST(WhiteSpaceTest, ExactlyTheUnicodeWhiteSpaceSet) {
  const std::set<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::set<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_unicode_white_space(c)) found.insert(c);
  }
  EXPECT_EQ(found, expected);
}

TEST(BlankTest, Cases) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
  EXPECT_TRUE(is_blank("\u3000\u00a0\u2028\u0085"));
  EXPECT_FALSE(is_blank("\u200b"));    // zero width space is not White_Space
  EXPECT_FALSE(is_blank("\u180e"));    // no longer White_Space
  EXPECT_FALSE(is_blank("\ufeff"));    // byte order mark
  EXPECT_FALSE(is_blank(" \xff "));    // an undecodable byte is content
  EXPECT_FALSE(is_blank("\xe3\x80"));  // truncated U+3000
  EXPECT_FALSE(is_blank(std::string("\0", 1)));
}

TEST(Utf8PrefixTest, CountsScalarValues) {
  EXPECT_EQ(utf8_prefix_chars("abcdefghij", 8), "abcdefgh");
  EXPECT_EQ(utf8_prefix_chars("abc", 8), "abc");
  EXPECT_EQ(utf8_prefix_chars("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 8),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(utf8_prefix_chars("\U0001F600x", 1), "\U0001F600");
}

TEST(ReferenceRuleTest, EdgeCases) {
  const std::string ok2048 = "trace://" + std::string(2040, 'a');
  const std::string too_long = "trace://" + std::string(2041, 'a');
  struct Case {
    std::string value;
    const char* expected;
  } cases[] = {
      {"trace://", "trace_id must begin with trace://"},
      {"trace://x", "ok"},
      {"TRACE://x", "trace_id must begin with trace://"},
      {" trace://x", "trace_id must begin with trace://"},
      {"trace:/x", "trace_id must begin with trace://"},
      {"", "trace_id must not be empty"},
      {"   ", "trace_id must not be empty"},
      {"\t\t", "trace_id must not be empty"},
      {"\u3000", "trace_id must not be empty"},
      {ok2048, "ok"},
      {too_long, "trace_id exceeds its 2048-byte limit"},
      // The limit is on the untrimmed length, and is tested before the scheme.
      {"   " + std::string(2046, 'x'), "trace_id exceeds its 2048-byte limit"},
      {"trace://x ", "ok"},
  };
  ASSERT_EQ(ok2048.size(), 2048u);
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_contract_ref("trace_id", c.value, "trace://")), c.expected)
        << "[" << c.value << "]";
  }
}

TEST(TextRuleTest, CodeLimit) {
  EXPECT_EQ(outcome(require_text_field("gap.reason_code", std::string(96, 'c'), kCodeByteLimit)), "ok");
  EXPECT_EQ(outcome(require_text_field("gap.reason_code", std::string(97, 'c'), kCodeByteLimit)),
            "gap.reason_code exceeds its 96-byte limit");
  EXPECT_EQ(outcome(require_text_field("gap.reason_code", " \u2003 ", kCodeByteLimit)),
            "gap.reason_code must not be empty");
  // Surrounding white space counts towards the limit.
  EXPECT_EQ(outcome(require_text_field("gap.reason_code", " " + std::string(96, 'c'), kCodeByteLimit)),
            "gap.reason_code exceeds its 96-byte limit");
}

TEST(ListRuleTest, EntriesInOrder) {
  struct Case {
    std::vector<std::string> values;
    const char* expected;
  } cases[] = {
      {{}, "ok"},
      {{"gap://a", "gap://b"}, "ok"},
      {{"gap://a", "gap://a"}, "gap_ref contains a duplicate"},
      {{"gap://a", "gap://b", "gap://a"}, "gap_ref contains a duplicate"},
      // An invalid entry is reported before a later duplicate, and the path has no index.
      {{"gap://a", "gap://", "gap://a"}, "gap_ref must begin with gap://"},
      {{"gap://a", "gap://a", "gap://"}, "gap_ref contains a duplicate"},
      {{"gap://a", " "}, "gap_ref must not be empty"},
      // Byte-wise comparison: case differs, no duplicate.
      {{"gap://a", "gap://A"}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_contract_ref_list("gap_ref", c.values, "gap://")), c.expected);
  }
}

TEST(DigestRuleTest, LowerCaseHexOf64Bytes) {
  const std::string good(64, 'a');
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {good, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(check_sha256_hex("payload.digest.content_sha256", c.value)),
              c.ok ? "ok" : "payload.digest.content_sha256 must be a lowercase 64-character SHA-256 digest")
        << c.value;
  }
}

}  // namespace
}  // namespace vorlane::trace
