#include "pty_protocol/wire_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane::pty {
namespace {

using E = DaemonWireError;

TEST(WireError, DisplayTexts) {
  const std::vector<std::pair<E, std::string>> cases = {
      {E::EmptyField("session_id"), "session_id must not be empty"},
      {E::FieldTooLong("session_id", 257, 256), "session_id has 257 bytes; maximum is 256"},
      {E::MissingPrefix("observer_attachment_ref", "observer://"),
       "observer_attachment_ref must begin with observer://"},
      {E::UnsupportedCaptureVersion(2, 1), "trace capture wire version 2 is unsupported; expected 1"},
      {E::ZeroField("action_fingerprint (required for close)"),
       "action_fingerprint (required for close) must be nonzero"},
      {E::EmptyInput(), "attributed write input must not be empty"},
      {E::InputTooLarge(1400000, 1398104), "attributed write input has 1400000 bytes; maximum is 1398104"},
      {E::InputNotBase64(), "attributed write input is not base64"},
      {E::InvalidAttribution("x must not be empty"), "invalid attribution: x must not be empty"},
      {E::UnsupportedFrameVersion(0, 1), "trace observer frame version 0 is unsupported; expected 1"},
      {E::InvalidRendererProof("exact eligibility and discontinuity disagree"),
       "invalid renderer observation proof: exact eligibility and discontinuity disagree"},
      {E::AttributionSessionMismatch(), "attribution target session differs from request session"},
      {E::ReceiptByteCountsInconsistent(), "attributed write receipt byte counts are inconsistent"},
      {E::TraceLineagePresenceMismatch(),
       "trace id and input event sequence must be present or absent together"},
      {E::OutcomeDisagreesWithByteCounts(), "attributed write outcome disagrees with byte counts"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
    std::string sink = ">";
    describe_wire_error(error, sink);
    EXPECT_EQ(sink, ">" + text);
  }
}

TEST(WireError, TextRule) {
  struct Case {
    std::string value;
    WireCheck expected;
  };
  const std::vector<Case> cases = {
      {"   ", E::EmptyField("session_id")},
      {"", E::EmptyField("session_id")},
      {"\u3000\u3000", E::EmptyField("session_id")},
      {"\u00a0", E::EmptyField("session_id")},
      {"\u2028\u205f\t\r\n\v\f\u0085", E::EmptyField("session_id")},
      {std::string(300, ' '), E::EmptyField("session_id")},  // blankness before length
      {std::string(256, 's'), std::nullopt},
      {std::string(257, 's'), E::FieldTooLong("session_id", 257, 256)},
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\u00e9";  // two bytes each
         return s;
       }(),
       E::FieldTooLong("session_id", 400, 256)},
      {"  a  ", std::nullopt},
      {std::string(127, ' ') + "a" + std::string(129, ' '), E::FieldTooLong("session_id", 257, 256)},
      {"\u200b", std::nullopt},  // zero width space is not White_Space
  };
  for (const Case& c : cases) EXPECT_EQ(check_text("session_id", c.value, 256), c.expected) << c.value;
}

TEST(WireError, ReferenceRule) {
  const std::string_view f = "observer_attachment_ref";
  EXPECT_EQ(check_reference(f, "observer://", "observer://", 2048), E::MissingPrefix(f, "observer://"));
  EXPECT_EQ(check_reference(f, "Observer://x", "observer://", 2048), E::MissingPrefix(f, "observer://"));
  EXPECT_EQ(check_reference(f, " observer://x", "observer://", 2048), E::MissingPrefix(f, "observer://"));
  EXPECT_EQ(check_reference(f, "observer://x", "observer://", 2048), std::nullopt);
  EXPECT_EQ(check_reference(f, "observer://  ", "observer://", 2048), std::nullopt);
  EXPECT_EQ(check_reference(f, "  ", "observer://", 2048), E::EmptyField(f));
  EXPECT_EQ(check_reference(f, std::string(2049, 'x'), "observer://", 2048), E::FieldTooLong(f, 2049, 2048));
  EXPECT_EQ(check_reference(f, "observer://" + std::string(2037, 'x'), "observer://", 2048), std::nullopt);
}

TEST(WireError, NonzeroRule) {
  EXPECT_EQ(check_nonzero("lease_epoch", 0), E::ZeroField("lease_epoch"));
  EXPECT_EQ(check_nonzero("lease_epoch", 1), std::nullopt);
}

}  // namespace
}  // namespace vorlane::pty
