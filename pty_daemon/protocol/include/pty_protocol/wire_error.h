// Errors of the control protocol's wire checks, and the three field rules they apply.
//
// Every check reads its record, changes nothing and returns the first rule broken as one
// DaemonWireError. The display texts are part of the control protocol:
//
//   EmptyField                      "{field} must not be empty"
//   FieldTooLong                    "{field} has {length} bytes; maximum is {limit}"
//   MissingPrefix                   "{field} must begin with {prefix}"
//   UnsupportedCaptureVersion       "trace capture wire version {found} is unsupported; expected {expected}"
//   ZeroField                       "{field} must be nonzero"
//   EmptyInput                      "attributed write input must not be empty"
//   InputTooLarge                   "attributed write input has {length} bytes; maximum is {limit}"
//   InputNotBase64                  "attributed write input is not base64"
//   InvalidAttribution              "invalid attribution: {message}"
//   UnsupportedFrameVersion         "trace observer frame version {found} is unsupported; expected
//   {expected}" InvalidRendererProof            "invalid renderer observation proof: {message}"
//   AttributionSessionMismatch      "attribution target session differs from request session"
//   ReceiptByteCountsInconsistent   "attributed write receipt byte counts are inconsistent"
//   TraceLineagePresenceMismatch    "trace id and input event sequence must be present or absent together"
//   OutcomeDisagreesWithByteCounts  "attributed write outcome disagrees with byte counts"
//
// Field names and prefixes are constant texts of the check that raises the error.
#ifndef PTY_PROTOCOL_WIRE_ERROR_H_
#define PTY_PROTOCOL_WIRE_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorlane::pty {

struct DaemonWireError {
  enum class Kind : uint8_t {
    kEmptyField,
    kFieldTooLong,
    kMissingPrefix,
    kUnsupportedCaptureVersion,
    kZeroField,
    kEmptyInput,
    kInputTooLarge,
    kInputNotBase64,
    kInvalidAttribution,
    kUnsupportedFrameVersion,
    kInvalidRendererProof,
    kAttributionSessionMismatch,
    kReceiptByteCountsInconsistent,
    kTraceLineagePresenceMismatch,
    kOutcomeDisagreesWithByteCounts,
  };

  Kind kind = Kind::kEmptyField;
  std::string_view field;   // EmptyField, FieldTooLong, MissingPrefix, ZeroField
  std::string_view prefix;  // MissingPrefix
  uint64_t found = 0;       // length (FieldTooLong, InputTooLarge) or version found
  uint64_t limit = 0;       // byte limit or version expected
  std::string message;      // InvalidAttribution, InvalidRendererProof

  static DaemonWireError EmptyField(std::string_view field);
  static DaemonWireError FieldTooLong(std::string_view field, uint64_t length, uint64_t limit);
  static DaemonWireError MissingPrefix(std::string_view field, std::string_view prefix);
  static DaemonWireError UnsupportedCaptureVersion(uint32_t found, uint32_t expected);
  static DaemonWireError ZeroField(std::string_view field);
  static DaemonWireError EmptyInput();
  static DaemonWireError InputTooLarge(uint64_t length, uint64_t limit);
  static DaemonWireError InputNotBase64();
  static DaemonWireError InvalidAttribution(std::string message);
  static DaemonWireError UnsupportedFrameVersion(uint16_t found, uint16_t expected);
  static DaemonWireError InvalidRendererProof(std::string message);
  static DaemonWireError AttributionSessionMismatch();
  static DaemonWireError ReceiptByteCountsInconsistent();
  static DaemonWireError TraceLineagePresenceMismatch();
  static DaemonWireError OutcomeDisagreesWithByteCounts();

  // The display text (table above).
  std::string text() const;

  friend bool operator==(const DaemonWireError&, const DaemonWireError&) = default;
};

// Appends the error's display text to `out`.
void describe_wire_error(const DaemonWireError& error, std::string& out);

// Success or the first broken rule.
using WireCheck = std::optional<DaemonWireError>;

// Text rule: blank after trimming Unicode White_Space -> EmptyField; else more than `limit` UTF-8 bytes
// (untrimmed) -> FieldTooLong.
WireCheck check_text(std::string_view field, std::string_view value, uint64_t limit);

// Reference rule: the text rule, then the value must begin with `prefix` byte for byte and be longer than
// it, else MissingPrefix.
WireCheck check_reference(std::string_view field, std::string_view value, std::string_view prefix,
                          uint64_t limit);

// Nonzero rule.
WireCheck check_nonzero(std::string_view field, uint64_t value);

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_WIRE_ERROR_H_
