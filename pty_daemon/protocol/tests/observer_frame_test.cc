#include "pty_protocol/observer_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlane::pty {
namespace {

using Kind = TraceObserverFrameKind;
using Error = TraceObserverFrameError;

// Bytes from a hex text; blanks are ignored.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TraceObserverFrame minimal_status() {
  TraceObserverFrame f;
  f.kind = Kind::kStatus;
  f.trace_id = "trace://x";
  f.daemon_boot_id = "b";
  f.session_id = "s";
  f.session_generation = 1;
  return f;
}

TEST(ObserverFrame, MinimalStatusFrameIsEightyBytes) {
  auto encoded = encode_observer_frame(minimal_status());
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, hex("5654524346524d31"                   // "VTRCFRM1"
                          "0001"                               // version 1
                          "03"                                 // kind status
                          "0000"                               // flags
                          "00000050"                           // header length 80
                          "00000000"                           // payload length 0
                          "0000000000000000 0000000000000000"  // no source range
                          "0000000000000000 0000000000000000"  // no event range
                          "0000000000000001"                   // session generation
                          "0009 0001 0001 0000"                // T B S C
                          "74726163653a2f2f78"                 // "trace://x"
                          "62"                                 // "b"
                          "73"));                              // "s"
}

TEST(ObserverFrame, OutputFrameWritesRangesBigEndianAndPayloadAfterHeader) {
  TraceObserverFrame f;
  f.kind = Kind::kOutput;
  f.source_range = trace::SequenceRange{5, 6};
  f.event_range = trace::SequenceRange{0x0102030405060708, 0x0102030405060709};
  f.trace_id = "trace://t";
  f.daemon_boot_id = "bb";
  f.session_id = "s1";
  f.session_generation = 0x1122334455667788;
  f.status_code = "ok";
  f.payload = bytes("hi");
  auto encoded = encode_observer_frame(f);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, hex("5654524346524d31 0001 01"
                          "0003"                               // both ranges present
                          "00000054"                           // 69 + 9 + 2 + 2 + 2 = 84
                          "00000002"                           // payload length
                          "0000000000000005 0000000000000006"  // source [5, 6)
                          "0102030405060708 0102030405060709"  // event range
                          "1122334455667788"                   // session generation
                          "0009 0002 0002 0002"
                          "74726163653a2f2f74"  // "trace://t"
                          "6262"                // "bb"
                          "7331"                // "s1"
                          "6f6b"                // "ok"
                          "6869"));             // payload "hi"
}

TEST(ObserverFrame, AttachmentBoundaryWithDiscontinuityHasFlagsTwelve) {
  TraceObserverFrame f = minimal_status();
  f.discontinuity = true;
  f.attachment_boundary = true;
  f.status_code = "attached-live-with-prior-range-unavailable";
  auto encoded = encode_observer_frame(f);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ((*encoded)[11], 0x00);
  EXPECT_EQ((*encoded)[12], 0x0C);
  EXPECT_EQ(encoded->size(), 80u + f.status_code->size());
  EXPECT_EQ((*encoded)[67], 0x00);
  EXPECT_EQ((*encoded)[68], f.status_code->size());
}

TEST(ObserverFrame, ExitFrameEncodesKindSixWithoutPayload) {
  TraceObserverFrame f = minimal_status();
  f.kind = Kind::kExit;
  auto encoded = encode_observer_frame(f);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ((*encoded)[10], 0x06);
  f.payload = bytes("x");
  auto refused = encode_observer_frame(f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "non-output-frame-cannot-carry-terminal-payload");
}

TEST(ObserverFrame, KindsOutsideTheKnownSetAreRefused) {
  for (uint8_t raw : {0, 8, 255}) {
    TraceObserverFrame f = minimal_status();
    f.kind = static_cast<Kind>(raw);
    f.event_range = trace::SequenceRange{1, 2};
    f.discontinuity = true;  // would pass the gap rules
    auto e = validate_observer_frame(f);
    ASSERT_TRUE(e.has_value()) << int(raw);
    EXPECT_EQ(e->kind, Error::Kind::kInconsistent);
    EXPECT_EQ(e->code, "unknown-frame-kind");
  }
}

TEST(ObserverFrame, LargestFrameEncodesToExactLimit) {
  TraceObserverFrame f;
  f.kind = Kind::kOutput;
  f.source_range = trace::SequenceRange{0, 1};
  f.event_range = trace::SequenceRange{0, 1};
  f.trace_id = "trace://" + std::string(2040, 't');
  f.daemon_boot_id = std::string(2048, 'b');
  f.session_id = std::string(256, 's');
  f.status_code = std::string(96, 'c');
  f.payload.assign(kObserverFrameMaxPayload, 0xAB);
  f.session_generation = 9;
  auto encoded = encode_observer_frame(f);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->size(), 1053093u);
  // Header length 69 + 2048 + 2048 + 256 + 96 = 4517 = 0x000011A5.
  EXPECT_EQ(std::vector<uint8_t>(encoded->begin() + 13, encoded->begin() + 21), hex("000011A5 00100000"));
  EXPECT_EQ(encoded->at(4517), 0xAB);
  EXPECT_EQ(encoded->back(), 0xAB);
}

Error err(Error::Kind kind, std::string_view field = {}, uint64_t found = 0, uint64_t limit = 0) {
  Error e;
  e.kind = kind;
  e.field = field;
  e.found = found;
  e.limit = limit;
  if (kind == Error::Kind::kMissingPrefix) e.prefix = "trace://";
  return e;
}

Error inconsistent(std::string_view code) {
  Error e;
  e.kind = Error::Kind::kInconsistent;
  e.code = code;
  return e;
}

struct FrameCase {
  std::string name;
  std::function<void(TraceObserverFrame&)> change;
  std::optional<Error> expected;
};

TEST(ObserverFrame, ValidationRulesInOrder) {
  using K = Error::Kind;
  const std::vector<FrameCase> cases = {
      {"trace id is the bare prefix", [](auto& f) { f.trace_id = "trace://"; }, std::nullopt},
      {"trace id shorter than prefix", [](auto& f) { f.trace_id = "trace:/"; },
       err(K::kMissingPrefix, "trace_id")},
      {"trace id prefix in other case", [](auto& f) { f.trace_id = "TRACE://x"; },
       err(K::kMissingPrefix, "trace_id")},
      {"trace id blank", [](auto& f) { f.trace_id = " \u3000 "; }, err(K::kEmpty, "trace_id")},
      {"trace id too long before prefix", [](auto& f) { f.trace_id = std::string(2049, 'x'); },
       err(K::kTooLong, "trace_id", 2049, 2048)},
      {"boot id of 2048 bytes", [](auto& f) { f.daemon_boot_id = std::string(2048, 'b'); }, std::nullopt},
      {"boot id of 2049 bytes", [](auto& f) { f.daemon_boot_id = std::string(2049, 'b'); },
       err(K::kTooLong, "daemon_boot_id", 2049, 2048)},
      {"session id of 257 bytes", [](auto& f) { f.session_id = std::string(257, 's'); },
       err(K::kTooLong, "session_id", 257, 256)},
      {"session id blank", [](auto& f) { f.session_id = "\t"; }, err(K::kEmpty, "session_id")},
      {"generation zero", [](auto& f) { f.session_generation = 0; }, err(K::kZero, "session_generation")},
      {"source range [5,5)",
       [](auto& f) {
         f.source_range = trace::SequenceRange{5, 5};
       },
       err(K::kInvertedRange, "source_range")},
      {"event range inverted",
       [](auto& f) {
         f.event_range = trace::SequenceRange{6, 5};
       },
       err(K::kInvertedRange, "event_range")},
      {"status code of 96 bytes", [](auto& f) { f.status_code = std::string(96, 'c'); }, std::nullopt},
      {"status code of 97 bytes", [](auto& f) { f.status_code = std::string(97, 'c'); },
       err(K::kTooLong, "status_code", 97, 96)},
      {"status code of spaces", [](auto& f) { f.status_code = "   "; }, err(K::kEmpty, "status_code")},
      {"payload over the limit on a status frame", [](auto& f) { f.payload.assign(1048577, 'x'); },
       err(K::kPayloadTooLarge, {}, 1048577, 1048576)},
      {"status frame with payload", [](auto& f) { f.payload = {1}; },
       inconsistent("non-output-frame-cannot-carry-terminal-payload")},
      {"output without source range and without payload",
       [](auto& f) {
         f.kind = Kind::kOutput;
         f.event_range = trace::SequenceRange{1, 2};
       },
       inconsistent("output-requires-source-and-event-ranges")},
      {"output without payload",
       [](auto& f) {
         f.kind = Kind::kOutput;
         f.source_range = f.event_range = trace::SequenceRange{1, 2};
       },
       inconsistent("output-requires-payload")},
      {"output declaring discontinuity",
       [](auto& f) {
         f.kind = Kind::kOutput;
         f.source_range = f.event_range = trace::SequenceRange{1, 2};
         f.payload = {1};
         f.discontinuity = true;
       },
       inconsistent("ordinary-output-cannot-declare-discontinuity")},
      {"output payload of exactly 1048576 bytes",
       [](auto& f) {
         f.kind = Kind::kOutput;
         f.source_range = f.event_range = trace::SequenceRange{1, 2};
         f.payload.assign(1048576, 'x');
       },
       std::nullopt},
      {"gap without discontinuity",
       [](auto& f) {
         f.kind = Kind::kGap;
         f.event_range = trace::SequenceRange{1, 2};
       },
       inconsistent("gap-requires-event-range-and-discontinuity")},
      {"gap with payload",
       [](auto& f) {
         f.kind = Kind::kGap;
         f.event_range = trace::SequenceRange{1, 2};
         f.discontinuity = true;
         f.payload = {1};
       },
       inconsistent("gap-cannot-carry-terminal-payload")},
      {"gap with a source range",
       [](auto& f) {
         f.kind = Kind::kGap;
         f.event_range = f.source_range = trace::SequenceRange{1, 2};
         f.discontinuity = true;
       },
       std::nullopt},
      {"failure frame with ranges and discontinuity",
       [](auto& f) {
         f.kind = Kind::kFailure;
         f.event_range = trace::SequenceRange{1, 2};
         f.discontinuity = true;
         f.status_code = "observer-transport-detached";
       },
       std::nullopt},
  };
  for (const FrameCase& c : cases) {
    TraceObserverFrame f = minimal_status();
    c.change(f);
    EXPECT_EQ(validate_observer_frame(f), c.expected) << c.name;
    auto encoded = encode_observer_frame(f);
    EXPECT_EQ(encoded.has_value(), !c.expected.has_value()) << c.name;
  }
}

TEST(ObserverFrame, AbsentStatusCodeIsWrittenWithLengthZero) {
  auto encoded = encode_observer_frame(minimal_status());
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ((*encoded)[67], 0);
  EXPECT_EQ((*encoded)[68], 0);
}

}  // namespace
}  // namespace vorlane::pty
