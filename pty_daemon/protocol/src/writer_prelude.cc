#include "pty_protocol/writer_prelude.h"

#include <algorithm>

#include "codecs.h"
#include "vorlane/json/record.h"
#include "vorlane/json/text.h"

namespace vorlane::pty {

namespace {

constexpr size_t kPrefixSize = kWriterPreludePrefix.size();

// Whether `bytes` could still become the prefix: they match the prefix as far as both go.
bool continues_prefix(std::string_view bytes) {
  size_t n = std::min(bytes.size(), kPrefixSize);
  return bytes.substr(0, n) == kWriterPreludePrefix.substr(0, n);
}

bool opens_prelude(std::string_view chunk) {
  if (chunk.size() >= kPrefixSize) return chunk.starts_with(kWriterPreludePrefix);
  return kWriterPreludePrefix.starts_with(chunk);
}

PreludeResult input(std::string bytes) {
  PreludeResult r;
  r.kind = PreludeResult::Kind::kInput;
  r.bytes = std::move(bytes);
  return r;
}

PreludeResult rejected(std::string& pending, std::string error) {
  pending.clear();
  PreludeResult r;
  r.kind = PreludeResult::Kind::kRejected;
  r.error = std::move(error);
  return r;
}

// The prelude rules proper, for a read that opened a prelude or continues one.
PreludeResult receive_prelude_bytes(std::string_view chunk, std::string& pending,
                                    std::optional<WriterPrelude>& claims) {
  // Only the prelude line is bounded: bytes after its line feed, in the same read, are input. Bytes are
  // held only while no line feed has come, so the buffer never grows past the bound.
  const size_t held = pending.size();
  pending.append(chunk);
  const size_t line_feed = pending.find('\n', std::max(held, kPrefixSize));
  const size_t line_size = line_feed == std::string::npos ? pending.size() : line_feed + 1;
  if (line_size > kWriterPreludeMaxBytes) return rejected(pending, "writer prelude exceeds 1024 bytes");
  if (!continues_prefix(pending)) return rejected(pending, "invalid writer prelude prefix");
  if (pending.size() < kPrefixSize || line_feed == std::string::npos) return PreludeResult{};

  std::string_view json = std::string_view(pending).substr(kPrefixSize, line_feed - kPrefixSize);
  auto decoded = decode_writer_prelude(json);
  if (!decoded) return rejected(pending, "invalid writer prelude JSON: " + decoded.error().display());
  if (decoded->kind != kWriterPreludeKind || !is_valid_owner_id(decoded->owner_id)) {
    return rejected(pending, "invalid writer prelude claims");
  }
  claims = std::move(*decoded);
  std::string rest = pending.substr(line_feed + 1);
  pending.clear();
  if (rest.empty()) return PreludeResult{};
  return input(std::move(rest));
}

}  // namespace

std::expected<WriterPrelude, DecodeError> decode_writer_prelude(std::string_view json) {
  return json::from_text<WriterPrelude>(json);
}

bool is_valid_owner_id(std::string_view owner_id) {
  // Texts decoded from JSON are valid UTF-8, so U+0080..U+009F is exactly 0xC2 followed by 0x80..0x9F.
  for (size_t i = 0; i < owner_id.size(); ++i) {
    auto b = static_cast<uint8_t>(owner_id[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < owner_id.size() && static_cast<uint8_t>(owner_id[i + 1]) <= 0x9F) return false;
  }
  size_t trimmed = json::trim_white_space(owner_id).size();
  return trimmed >= 1 && trimmed <= kOwnerIdMaxBytes;
}

PreludeResult parse_writer_prelude(std::string_view chunk, std::string& pending,
                                   std::optional<WriterPrelude>& claims) {
  if (claims && !pending.empty() && pending.size() < kPrefixSize &&
      !continues_prefix(pending + std::string(chunk.substr(0, kPrefixSize)))) {
    // A writer's keystroke that only looked like the start of a prelude: pass it on.
    std::string held = std::move(pending);
    pending.clear();
    if (!opens_prelude(chunk)) return input(held.append(chunk));
    PreludeResult next = receive_prelude_bytes(chunk, pending, claims);
    if (next.kind == PreludeResult::Kind::kRejected) return next;
    return input(held.append(next.bytes));
  }
  if (pending.empty() && !opens_prelude(chunk)) {
    if (!claims) {
      PreludeResult r;
      r.kind = PreludeResult::Kind::kRejected;
      r.error = "viewer connection attempted PTY input";
      return r;
    }
    return input(std::string(chunk));
  }
  return receive_prelude_bytes(chunk, pending, claims);
}

}  // namespace vorlane::pty
