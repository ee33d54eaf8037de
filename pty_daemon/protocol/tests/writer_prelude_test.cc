#include "pty_protocol/writer_prelude.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlane::pty {
namespace {

using R = PreludeResult::Kind;

const std::string kPrefix(kWriterPreludePrefix);
const std::string kClaimsJson = R"({"kind":"writer_authority_v1","ownerId":"ctl-1","leaseEpoch":0})";

std::string line(std::string_view json) {
  return kPrefix + std::string(json) + "\n";
}

// One expected outcome of a read. A JSON refusal is matched on its text up to the position, whose
// column is the reader's.
struct Outcome {
  R kind;
  std::string text;  // input bytes, or the refusal message
};
Outcome pending() {
  return {R::kPending, ""};
}
Outcome input(std::string bytes) {
  return {R::kInput, std::move(bytes)};
}
Outcome refused(std::string message) {
  return {R::kRejected, std::move(message)};
}

struct SequenceCase {
  std::string name;
  bool holds_claims;  // the connection starts with accepted claims ("writer" vs "viewer")
  std::vector<std::string> reads;
  std::vector<Outcome> outcomes;
  std::optional<std::string> final_owner;  // the claims' owner after the last read
};

const std::string kJsonRefusal = "invalid writer prelude JSON: ";

void run(const SequenceCase& c) {
  std::string held;
  std::optional<WriterPrelude> claims;
  if (c.holds_claims) claims = WriterPrelude{"writer_authority_v1", "earlier", 7};
  ASSERT_EQ(c.reads.size(), c.outcomes.size()) << c.name;
  for (size_t i = 0; i < c.reads.size(); ++i) {
    // The pieces of one read, as one outcome: their input joined, or the refusal that ended them.
    PreludeResult r = parse_writer_prelude(c.reads[i], held, claims);
    while (r.more && r.kind != R::kRejected) {
      PreludeResult next = parse_writer_prelude({}, held, claims);
      if (next.kind == R::kRejected) {
        r = next;
        break;
      }
      r.bytes += next.bytes;
      if (next.kind == R::kInput) r.kind = R::kInput;
      r.more = next.more;
    }
    const Outcome& want = c.outcomes[i];
    ASSERT_EQ(r.kind, want.kind) << c.name << ", read " << i << ": " << r.error;
    if (want.kind == R::kInput) {
      EXPECT_EQ(r.bytes, want.text) << c.name << ", read " << i;
    }
    if (want.kind == R::kRejected) {
      if (want.text.starts_with(kJsonRefusal)) {
        EXPECT_TRUE(r.error.starts_with(want.text + " at line 1 column ")) << c.name << ": " << r.error;
      } else {
        EXPECT_EQ(r.error, want.text) << c.name;
      }
    }
  }
  if (c.final_owner) {
    ASSERT_TRUE(claims.has_value()) << c.name;
    EXPECT_EQ(claims->owner_id, *c.final_owner) << c.name;
  }
}

// A prelude line of exactly `size` bytes (line feed included), padded inside the owner id's JSON string.
std::string line_of_size(size_t size) {
  std::string head = R"({"kind":"writer_authority_v1","leaseEpoch":1,"pad":")";
  std::string tail = R"(","ownerId":"o"})";
  size_t pad = size - kPrefix.size() - head.size() - tail.size() - 1;
  return line(head + std::string(pad, 'p') + tail);
}

TEST(WriterPrelude, ReadSequences) {
  const std::string claims_line = line(kClaimsJson);
  const std::string short_prelude_then_input = claims_line + std::string(2000 - claims_line.size(), 'x');
  const std::vector<SequenceCase> cases = {
      {"accepted, line feed last", false, {claims_line}, {pending()}, "ctl-1"},
      {"carriage return before line feed",
       false,
       {kPrefix + kClaimsJson + "\r\n" + "ab"},
       {input("ab")},
       "ctl-1"},
      {"prefix, JSON and line feed in three reads",
       false,
       {kPrefix, kClaimsJson, "\nabc"},
       {pending(), pending(), input("abc")},
       "ctl-1"},
      {"split inside the prefix",
       false,
       {kPrefix.substr(0, 5), kPrefix.substr(5) + kClaimsJson + "\nls\r"},
       {pending(), input("ls\r")},
       "ctl-1"},
      {"2000-byte read beginning with a complete prelude",
       false,
       {short_prelude_then_input},
       {input(short_prelude_then_input.substr(claims_line.size()))},
       "ctl-1"},
      {"line of 1024 bytes and input in one read",
       false,
       {line_of_size(1024) + "ls\r"},
       {input("ls\r")},
       "o"},
      {"line of exactly 1024 bytes", false, {line_of_size(1024)}, {pending()}, "o"},
      {"line of 1025 bytes",
       false,
       {line_of_size(1025)},
       {refused("writer prelude exceeds 1024 bytes")},
       std::nullopt},
      {"1024 buffered bytes without line feed, then one more",
       false,
       {kPrefix + std::string(1024 - kPrefix.size(), ' '), " "},
       {pending(), refused("writer prelude exceeds 1024 bytes")},
       std::nullopt},
      {"empty JSON text",
       false,
       {kPrefix + "\n"},
       {refused(kJsonRefusal + "EOF while parsing a value")},
       std::nullopt},
      {"JSON spread over two lines",
       false,
       {kPrefix + "{\"kind\":\"writer_authority_v1\",\n\"ownerId\":\"o\",\"leaseEpoch\":1}\n"},
       {refused(kJsonRefusal + "EOF while parsing a value")},
       std::nullopt},
      {"lone 0x00 then other input on a viewer",
       false,
       {std::string(1, '\0'), "abc"},
       {pending(), refused("invalid writer prelude prefix")},
       std::nullopt},
      {"19 bytes starting with 0x00 but not the prefix, viewer",
       false,
       {std::string(1, '\0') + "VORLANE-WRITER-V2 x"},
       {refused("viewer connection attempted PTY input")},
       std::nullopt},
      {"19 bytes starting with 0x00 but not the prefix, writer",
       true,
       {std::string(1, '\0') + "VORLANE-WRITER-V2 x"},
       {input(std::string(1, '\0') + "VORLANE-WRITER-V2 x")},
       "earlier"},
      {"kind in other letter case",
       false,
       {line(R"({"kind":"Writer_Authority_V1","ownerId":"o","leaseEpoch":1})")},
       {refused("invalid writer prelude claims")},
       std::nullopt},
      {"owner id of 129 letters",
       false,
       {line(R"({"kind":"writer_authority_v1","ownerId":")" + std::string(129, 'a') +
             R"(","leaseEpoch":1})")},
       {refused("invalid writer prelude claims")},
       std::nullopt},
      {"owner id of spaces only",
       false,
       {line(R"({"kind":"writer_authority_v1","ownerId":"   ","leaseEpoch":1})")},
       {refused("invalid writer prelude claims")},
       std::nullopt},
      {"owner id with a tab",
       false,
       {line(R"({"kind":"writer_authority_v1","ownerId":"a\tb","leaseEpoch":1})")},
       {refused("invalid writer prelude claims")},
       std::nullopt},
      {"owner id with a C1 control character",
       false,
       {line(R"({"kind":"writer_authority_v1","ownerId":"a\u0085b","leaseEpoch":1})")},
       {refused("invalid writer prelude claims")},
       std::nullopt},
      {"owner id of 128 letters with spaces around",
       false,
       {line(R"({"kind":"writer_authority_v1","ownerId":"  )" + std::string(128, 'a') +
             R"(  ","leaseEpoch":1})")},
       {pending()},
       "  " + std::string(128, 'a') + "  "},
      {"additional member is ignored",
       false,
       {line(R"({"kind":"writer_authority_v1","extra":[1,{"a":null}],"ownerId":"o","leaseEpoch":1})")},
       {pending()},
       "o"},
      {"missing leaseEpoch",
       false,
       {line(R"({"kind":"writer_authority_v1","ownerId":"o"})")},
       {refused(kJsonRefusal + "missing field `leaseEpoch`")},
       std::nullopt},
      {"array form", false, {line(R"(["writer_authority_v1","o",3])")}, {pending()}, "o"},
      {"second prelude replaces the claims",
       false,
       {claims_line + "a", line(R"({"kind":"writer_authority_v1","ownerId":"ctl-2","leaseEpoch":1})") + "b"},
       {input("a"), input("b")},
       "ctl-2"},
      {"viewer sends a key", false, {"a"}, {refused("viewer connection attempted PTY input")}, std::nullopt},
      {"writer sends a key", true, {"a"}, {input("a")}, "earlier"},
      // A writer never loses its keyboard to a keystroke that only looks like the prefix.
      {"writer: lone 0x00 then a key",
       true,
       {std::string(1, '\0'), "abc"},
       {pending(), input(std::string(1, '\0') + "abc")},
       "earlier"},
      {"writer: lone 0x00 then a large paste",
       true,
       {std::string(1, '\0'), std::string(2000, 'v')},
       {pending(), input(std::string(1, '\0') + std::string(2000, 'v'))},
       "earlier"},
      {"writer: lone 0x00 then another 0x00",
       true,
       {std::string(1, '\0'), std::string(1, '\0'), "q"},
       {pending(), input(std::string(1, '\0')), input(std::string(1, '\0') + "q")},
       "earlier"},
      {"writer: lone 0x00 then a new prelude",
       true,
       {std::string(1, '\0'), claims_line + "x"},
       {pending(), input(std::string(1, '\0') + "x")},
       "ctl-1"},
      {"writer: prefix continued over reads still bounded",
       true,
       {kPrefix.substr(0, 3), kPrefix.substr(3) + std::string(1100, 'z')},
       {pending(), refused("writer prelude exceeds 1024 bytes")},
       std::nullopt},
      {"writer: a new prelude split over reads",
       true,
       {kPrefix.substr(0, 4), kPrefix.substr(4) + kClaimsJson + "\n"},
       {pending(), pending()},
       "ctl-1"},
  };
  for (const SequenceCase& c : cases) run(c);
}

// Preludes wherever they start in a read: each piece of input with the owner whose claims it goes out
// under, and no byte of a prelude among them.
TEST(WriterPrelude, PreludesInsideAReadSplitItsInputByClaims) {
  const auto claims_of = [](std::string_view owner) {
    return line(R"({"kind":"writer_authority_v1","ownerId":")" + std::string(owner) + R"(","leaseEpoch":2})");
  };
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> pieces;  // "owner:bytes" per piece of input
    std::string final_owner;
  };
  const std::vector<Case> cases = {
      {"two preludes then input", {claims_of("a") + claims_of("b") + "ls\r"}, {"b:ls\r"}, "b"},
      {"input, prelude, input", {"x" + claims_of("a") + "y"}, {"earlier:x", "a:y"}, "a"},
      {"prelude, input, prelude, input",
       {claims_of("a") + "one" + claims_of("b") + "two"},
       {"a:one", "b:two"},
       "b"},
      {"a prelude split after input",
       {"x" + kPrefix.substr(0, 7), kPrefix.substr(7) + kClaimsJson + "\nz"},
       {"earlier:x", "ctl-1:z"},
       "ctl-1"},
      {"0x00 inside input that is not a prelude",
       {"a" + std::string(1, '\0') + "b"},
       {"earlier:a" + std::string(1, '\0') + "b"},
       "earlier"},
  };
  for (const Case& c : cases) {
    std::string held;
    std::optional<WriterPrelude> claims = WriterPrelude{"writer_authority_v1", "earlier", 7};
    std::vector<std::string> pieces;
    for (const std::string& read : c.reads) {
      std::string_view chunk = read;
      for (bool more = true; more;) {
        PreludeResult r = parse_writer_prelude(chunk, held, claims);
        chunk = {};
        more = r.more;
        ASSERT_NE(r.kind, R::kRejected) << c.name << ": " << r.error;
        if (r.kind == R::kInput) pieces.push_back(claims->owner_id + ":" + r.bytes);
      }
    }
    EXPECT_EQ(pieces, c.pieces) << c.name;
    EXPECT_EQ(claims->owner_id, c.final_owner) << c.name;
  }
  // A refused prelude inside a read: the input before it goes out, nothing of it or after it.
  std::string held;
  std::optional<WriterPrelude> claims = WriterPrelude{"writer_authority_v1", "earlier", 7};
  PreludeResult first = parse_writer_prelude("x" + line("{bad") + "rm -rf ~\r", held, claims);
  EXPECT_EQ(first.kind, R::kInput);
  EXPECT_EQ(first.bytes, "x");
  ASSERT_TRUE(first.more);
  PreludeResult second = parse_writer_prelude({}, held, claims);
  EXPECT_EQ(second.kind, R::kRejected);
  EXPECT_TRUE(second.error.starts_with(kJsonRefusal)) << second.error;
}

TEST(WriterPrelude, DecoderReportsPositionedJsonErrors) {
  struct Case {
    std::string json;
    std::string message;  // the text before " at line 1 column"
  };
  const std::vector<Case> cases = {
      {"5", "invalid type: integer `5`, expected struct WriterPrelude"},
      {R"({"kind":1,"ownerId":"o","leaseEpoch":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"k","kind":"k","ownerId":"o","leaseEpoch":1})", "duplicate field `kind`"},
      {R"({"kind":"k","ownerId":"o","leaseEpoch":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"k","ownerId":"o","leaseEpoch":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"(["k","o"])", "invalid length 2, expected struct WriterPrelude with 3 elements"},
      {R"(["k","o",1,2])", "trailing characters"},
      {R"(["k","o",1,])", "trailing comma"},
      {R"({"kind":"k","ownerId":"o","leaseEpoch":1} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = decode_writer_prelude(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
    EXPECT_EQ(r.error().line, 1u) << c.json;
  }
  auto ok =
      decode_writer_prelude(" \t{\"leaseEpoch\":18446744073709551615,\"ownerId\":\"o\",\"kind\":\"k\"}\r");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (WriterPrelude{"k", "o", 18446744073709551615u}));
}

}  // namespace
}  // namespace vorlane::pty
