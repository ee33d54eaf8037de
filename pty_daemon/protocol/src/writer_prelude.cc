#include "pty_protocol/writer_prelude.h"

#include <algorithm>

#include "codecs.h"
#include "vorlane/json/record.h"
#include "vorlane/json/text.h"

namespace vorlane::pty {

namespace {

constexpr size_t kPrefixSize = kWriterPreludePrefix.size();

// Whether a prelude starts at the beginning of `bytes`: the whole prefix, or as much of it as there is.
bool opens_prelude(std::string_view bytes) {
  if (bytes.size() >= kPrefixSize) return bytes.starts_with(kWriterPreludePrefix);
  return kWriterPreludePrefix.starts_with(bytes);
}

// Where the next prelude starts in `bytes` at or after `from` (npos: none, not even at the end).
size_t next_prelude(std::string_view bytes, size_t from) {
  for (size_t at = bytes.find(kWriterPreludePrefix.front(), from); at != std::string_view::npos;
       at = bytes.find(kWriterPreludePrefix.front(), at + 1)) {
    if (opens_prelude(bytes.substr(at))) return at;
  }
  return std::string_view::npos;
}

PreludeResult input(std::string_view bytes, bool more) {
  PreludeResult r;
  r.kind = PreludeResult::Kind::kInput;
  r.bytes = std::string(bytes);
  r.more = more;
  return r;
}

PreludeResult rejected(std::string& pending, std::string error) {
  pending.clear();
  PreludeResult r;
  r.kind = PreludeResult::Kind::kRejected;
  r.error = std::move(error);
  return r;
}

// Keeps `bytes` (a copy: they may lie in `pending` itself) as the connection's held bytes.
void hold(std::string& pending, std::string_view bytes) {
  std::string kept(bytes);
  pending = std::move(kept);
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
  const bool held = !pending.empty();
  std::string joined;
  std::string_view data = chunk;
  if (held) {
    joined = pending + std::string(chunk);
    data = joined;
  }
  pending.clear();
  for (;;) {
    if (data.empty()) return PreludeResult{};
    if (!opens_prelude(data)) {
      if (!claims) {
        PreludeResult r;
        r.kind = PreludeResult::Kind::kRejected;
        r.error = held ? "invalid writer prelude prefix" : "viewer connection attempted PTY input";
        return r;
      }
      // Input up to where the next prelude starts (held bytes that only looked like one are input too):
      // it goes out under the claims in force before that prelude.
      const size_t next = next_prelude(data, 1);
      if (next == std::string_view::npos) return input(data, false);
      hold(pending, data.substr(next));
      return input(data.substr(0, next), pending.size() >= kPrefixSize);
    }
    // A prelude: only its line is bounded, and bytes are held only while no line feed has come.
    if (data.size() < kPrefixSize) {
      hold(pending, data);
      return PreludeResult{};
    }
    const size_t line_feed = data.find('\n', kPrefixSize);
    const size_t line_size = line_feed == std::string_view::npos ? data.size() : line_feed + 1;
    if (line_size > kWriterPreludeMaxBytes) return rejected(pending, "writer prelude exceeds 1024 bytes");
    if (line_feed == std::string_view::npos) {
      hold(pending, data);
      return PreludeResult{};
    }
    auto decoded = decode_writer_prelude(data.substr(kPrefixSize, line_feed - kPrefixSize));
    if (!decoded) return rejected(pending, "invalid writer prelude JSON: " + decoded.error().display());
    if (decoded->kind != kWriterPreludeKind || !is_valid_owner_id(decoded->owner_id))
      return rejected(pending, "invalid writer prelude claims");
    claims = std::move(*decoded);
    data.remove_prefix(line_feed + 1);  // what follows the line is input, or another prelude
  }
}

}  // namespace vorlane::pty
