#include "pty_protocol/wire_error.h"

#include <string>

#include "vorlane/json/text.h"

namespace vorlane::pty {

namespace {

DaemonWireError make(DaemonWireError::Kind kind) {
  DaemonWireError e;
  e.kind = kind;
  return e;
}

}  // namespace

DaemonWireError DaemonWireError::EmptyField(std::string_view field) {
  DaemonWireError e = make(Kind::kEmptyField);
  e.field = field;
  return e;
}

DaemonWireError DaemonWireError::FieldTooLong(std::string_view field, uint64_t length, uint64_t limit) {
  DaemonWireError e = make(Kind::kFieldTooLong);
  e.field = field;
  e.found = length;
  e.limit = limit;
  return e;
}

DaemonWireError DaemonWireError::MissingPrefix(std::string_view field, std::string_view prefix) {
  DaemonWireError e = make(Kind::kMissingPrefix);
  e.field = field;
  e.prefix = prefix;
  return e;
}

DaemonWireError DaemonWireError::UnsupportedCaptureVersion(uint32_t found, uint32_t expected) {
  DaemonWireError e = make(Kind::kUnsupportedCaptureVersion);
  e.found = found;
  e.limit = expected;
  return e;
}

DaemonWireError DaemonWireError::ZeroField(std::string_view field) {
  DaemonWireError e = make(Kind::kZeroField);
  e.field = field;
  return e;
}

DaemonWireError DaemonWireError::EmptyInput() {
  return make(Kind::kEmptyInput);
}

DaemonWireError DaemonWireError::InputTooLarge(uint64_t length, uint64_t limit) {
  DaemonWireError e = make(Kind::kInputTooLarge);
  e.found = length;
  e.limit = limit;
  return e;
}

DaemonWireError DaemonWireError::InputNotBase64() {
  return make(Kind::kInputNotBase64);
}

DaemonWireError DaemonWireError::InvalidAttribution(std::string message) {
  DaemonWireError e = make(Kind::kInvalidAttribution);
  e.message = std::move(message);
  return e;
}

DaemonWireError DaemonWireError::UnsupportedFrameVersion(uint16_t found, uint16_t expected) {
  DaemonWireError e = make(Kind::kUnsupportedFrameVersion);
  e.found = found;
  e.limit = expected;
  return e;
}

DaemonWireError DaemonWireError::InvalidRendererProof(std::string message) {
  DaemonWireError e = make(Kind::kInvalidRendererProof);
  e.message = std::move(message);
  return e;
}

DaemonWireError DaemonWireError::AttributionSessionMismatch() {
  return make(Kind::kAttributionSessionMismatch);
}
DaemonWireError DaemonWireError::ReceiptByteCountsInconsistent() {
  return make(Kind::kReceiptByteCountsInconsistent);
}
DaemonWireError DaemonWireError::TraceLineagePresenceMismatch() {
  return make(Kind::kTraceLineagePresenceMismatch);
}
DaemonWireError DaemonWireError::OutcomeDisagreesWithByteCounts() {
  return make(Kind::kOutcomeDisagreesWithByteCounts);
}

void describe_wire_error(const DaemonWireError& e, std::string& out) {
  using K = DaemonWireError::Kind;
  switch (e.kind) {
    case K::kEmptyField:
      out.append(e.field).append(" must not be empty");
      return;
    case K::kFieldTooLong:
      out.append(e.field).append(" has ").append(std::to_string(e.found));
      out.append(" bytes; maximum is ").append(std::to_string(e.limit));
      return;
    case K::kMissingPrefix:
      out.append(e.field).append(" must begin with ").append(e.prefix);
      return;
    case K::kUnsupportedCaptureVersion:
      out.append("trace capture wire version ").append(std::to_string(e.found));
      out.append(" is unsupported; expected ").append(std::to_string(e.limit));
      return;
    case K::kZeroField:
      out.append(e.field).append(" must be nonzero");
      return;
    case K::kEmptyInput:
      out.append("attributed write input must not be empty");
      return;
    case K::kInputTooLarge:
      out.append("attributed write input has ").append(std::to_string(e.found));
      out.append(" bytes; maximum is ").append(std::to_string(e.limit));
      return;
    case K::kInputNotBase64:
      out.append("attributed write input is not base64");
      return;
    case K::kInvalidAttribution:
      out.append("invalid attribution: ").append(e.message);
      return;
    case K::kUnsupportedFrameVersion:
      out.append("trace observer frame version ").append(std::to_string(e.found));
      out.append(" is unsupported; expected ").append(std::to_string(e.limit));
      return;
    case K::kInvalidRendererProof:
      out.append("invalid renderer observation proof: ").append(e.message);
      return;
    case K::kAttributionSessionMismatch:
      out.append("attribution target session differs from request session");
      return;
    case K::kReceiptByteCountsInconsistent:
      out.append("attributed write receipt byte counts are inconsistent");
      return;
    case K::kTraceLineagePresenceMismatch:
      out.append("trace id and input event sequence must be present or absent together");
      return;
    case K::kOutcomeDisagreesWithByteCounts:
      out.append("attributed write outcome disagrees with byte counts");
      return;
  }
}

std::string DaemonWireError::text() const {
  std::string out;
  describe_wire_error(*this, out);
  return out;
}

WireCheck check_text(std::string_view field, std::string_view value, uint64_t limit) {
  if (json::is_blank(value)) return DaemonWireError::EmptyField(field);
  if (value.size() > limit) return DaemonWireError::FieldTooLong(field, value.size(), limit);
  return std::nullopt;
}

WireCheck check_reference(std::string_view field, std::string_view value, std::string_view prefix,
                          uint64_t limit) {
  if (WireCheck e = check_text(field, value, limit)) return e;
  if (value.size() <= prefix.size() || !value.starts_with(prefix)) {
    return DaemonWireError::MissingPrefix(field, prefix);
  }
  return std::nullopt;
}

WireCheck check_nonzero(std::string_view field, uint64_t value) {
  if (value == 0) return DaemonWireError::ZeroField(field);
  return std::nullopt;
}

}  // namespace vorlane::pty
