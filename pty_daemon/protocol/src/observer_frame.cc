#include "pty_protocol/observer_frame.h"

#include <cstring>

#include "vorlane/json/text.h"

namespace vorlane::pty {

namespace {

using Error = TraceObserverFrameError;
using Kind = TraceObserverFrameKind;

constexpr std::string_view kTracePrefix = "trace://";
constexpr size_t kTraceIdLimit = 2048;
constexpr size_t kBootIdLimit = 2048;
constexpr size_t kSessionIdLimit = 256;
constexpr size_t kStatusCodeLimit = 96;
constexpr size_t kLengthFieldLimit = 65535;

constexpr uint16_t kFlagSourceRange = 1 << 0;
constexpr uint16_t kFlagEventRange = 1 << 1;
constexpr uint16_t kFlagDiscontinuity = 1 << 2;
constexpr uint16_t kFlagAttachmentBoundary = 1 << 3;

Error make(Error::Kind kind, std::string_view field = {}) {
  Error e;
  e.kind = kind;
  e.field = field;
  return e;
}

Error too_long(std::string_view field, uint64_t length, uint64_t limit) {
  Error e = make(Error::Kind::kTooLong, field);
  e.found = length;
  e.limit = limit;
  return e;
}

Error inconsistent(std::string_view code) {
  Error e = make(Error::Kind::kInconsistent);
  e.code = code;
  return e;
}

std::optional<Error> check_text(std::string_view field, std::string_view value, size_t limit) {
  if (json::is_blank(value)) return make(Error::Kind::kEmpty, field);
  if (value.size() > limit) return too_long(field, value.size(), limit);
  return std::nullopt;
}

bool inverted(const std::optional<trace::SequenceRange>& r) {
  return r && r->start_inclusive >= r->end_exclusive;
}

bool known_kind(Kind kind) {
  auto v = static_cast<uint8_t>(kind);
  return v >= static_cast<uint8_t>(Kind::kOutput) && v <= static_cast<uint8_t>(Kind::kFailure);
}

std::optional<Error> check_kind_rules(const TraceObserverFrame& f) {
  if (!known_kind(f.kind)) return inconsistent("unknown-frame-kind");
  auto v = static_cast<uint8_t>(f.kind);
  if (v >= static_cast<uint8_t>(Kind::kStatus)) {
    if (!f.payload.empty()) return inconsistent("non-output-frame-cannot-carry-terminal-payload");
    return std::nullopt;
  }
  if (f.kind == Kind::kOutput) {
    if (!f.source_range || !f.event_range) return inconsistent("output-requires-source-and-event-ranges");
    if (f.payload.empty()) return inconsistent("output-requires-payload");
    if (f.discontinuity) return inconsistent("ordinary-output-cannot-declare-discontinuity");
    return std::nullopt;
  }
  if (!f.event_range || !f.discontinuity) return inconsistent("gap-requires-event-range-and-discontinuity");
  if (!f.payload.empty()) return inconsistent("gap-cannot-carry-terminal-payload");
  return std::nullopt;
}

uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

uint8_t* put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return p + 4;
}

uint8_t* put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return p + 8;
}

uint8_t* put_bytes(uint8_t* p, const void* data, size_t n) {
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}

uint8_t* put_range(uint8_t* p, const std::optional<trace::SequenceRange>& r) {
  p = put64(p, r ? r->start_inclusive : 0);
  return put64(p, r ? r->end_exclusive : 0);
}

}  // namespace

std::optional<TraceObserverFrameError> validate_observer_frame(const TraceObserverFrame& f) {
  if (auto e = check_text("trace_id", f.trace_id, kTraceIdLimit)) return e;
  if (!f.trace_id.starts_with(kTracePrefix)) {
    Error e = make(Error::Kind::kMissingPrefix, "trace_id");
    e.prefix = kTracePrefix;
    return e;
  }
  if (auto e = check_text("daemon_boot_id", f.daemon_boot_id, kBootIdLimit)) return e;
  if (auto e = check_text("session_id", f.session_id, kSessionIdLimit)) return e;
  if (f.session_generation == 0) return make(Error::Kind::kZero, "session_generation");
  if (inverted(f.source_range)) return make(Error::Kind::kInvertedRange, "source_range");
  if (inverted(f.event_range)) return make(Error::Kind::kInvertedRange, "event_range");
  if (f.status_code) {
    if (auto e = check_text("status_code", *f.status_code, kStatusCodeLimit)) return e;
  }
  if (f.payload.size() > kObserverFrameMaxPayload) {
    Error e = make(Error::Kind::kPayloadTooLarge);
    e.found = f.payload.size();
    e.limit = kObserverFrameMaxPayload;
    return e;
  }
  return check_kind_rules(f);
}

std::expected<std::vector<uint8_t>, TraceObserverFrameError> encode_observer_frame(
    const TraceObserverFrame& f) {
  if (auto e = validate_observer_frame(f)) return std::unexpected(*e);

  struct Text {
    std::string_view field;
    std::string_view bytes;
  };
  const Text texts[] = {{"trace_id", f.trace_id},
                        {"daemon_boot_id", f.daemon_boot_id},
                        {"session_id", f.session_id},
                        {"status_code", f.status_code ? std::string_view(*f.status_code) : ""}};
  uint64_t total = kObserverFrameFixedHeader + f.payload.size();
  for (const Text& t : texts) {
    if (t.bytes.size() > kLengthFieldLimit) return std::unexpected(too_long(t.field, t.bytes.size(), 65535));
    total += t.bytes.size();
  }
  if (total > kObserverFrameMaxBytes) {
    Error e = make(Error::Kind::kFrameTooLarge);
    e.found = total;
    e.limit = kObserverFrameMaxBytes;
    return std::unexpected(e);
  }

  uint16_t flags = 0;
  if (f.source_range) flags |= kFlagSourceRange;
  if (f.event_range) flags |= kFlagEventRange;
  if (f.discontinuity) flags |= kFlagDiscontinuity;
  if (f.attachment_boundary) flags |= kFlagAttachmentBoundary;
  const auto header_length = static_cast<uint32_t>(total - f.payload.size());

  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  p = put_bytes(p, kObserverFrameMagic.data(), kObserverFrameMagic.size());
  p = put16(p, kObserverFrameVersion);
  *p++ = static_cast<uint8_t>(f.kind);
  p = put16(p, flags);
  p = put32(p, header_length);
  p = put32(p, static_cast<uint32_t>(f.payload.size()));
  p = put_range(p, f.source_range);
  p = put_range(p, f.event_range);
  p = put64(p, f.session_generation);
  for (const Text& t : texts) p = put16(p, static_cast<uint16_t>(t.bytes.size()));
  for (const Text& t : texts) p = put_bytes(p, t.bytes.data(), t.bytes.size());
  put_bytes(p, f.payload.data(), f.payload.size());
  return out;
}

}  // namespace vorlane::pty
