// The writer prelude of a session pipe: the line a client sends to claim the writer lease under which its
// input is accepted.
//
//   offset  length  content
//   0       1       0x00
//   1       18      "VORLANE-WRITER-V1 " (ends with one space)
//   19      n       JSON text of one WriterPrelude on one line, e.g.
//                   {"kind":"writer_authority_v1","ownerId":"ctl-1","leaseEpoch":3}
//   19+n    1       0x0A
//
// The prefix, the JSON text and the line feed may not exceed 1024 bytes together; the bytes after the
// line feed, in the same read or later, are the connection's ordinary input.
#ifndef PTY_PROTOCOL_WRITER_PRELUDE_H_
#define PTY_PROTOCOL_WRITER_PRELUDE_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pty_protocol/decode_error.h"

namespace vorlane::pty {

inline constexpr std::string_view kWriterPreludePrefix{"\0VORLANE-WRITER-V1 ", 19};
inline constexpr size_t kWriterPreludeMaxBytes = 1024;
inline constexpr std::string_view kWriterPreludeKind = "writer_authority_v1";
inline constexpr size_t kOwnerIdMaxBytes = 128;

struct WriterPrelude {
  std::string kind;          // "kind"
  std::string owner_id;      // "ownerId"
  uint64_t lease_epoch = 0;  // "leaseEpoch"

  friend bool operator==(const WriterPrelude&, const WriterPrelude&) = default;
};

// Decodes the JSON text between the prefix and the line feed: an object (unknown members skipped) or an
// array of the three fields, surrounded by nothing but JSON white space. Errors carry their position.
std::expected<WriterPrelude, DecodeError> decode_writer_prelude(std::string_view json);

// Owner id rule: 1 to 128 bytes once Unicode White_Space is trimmed from both ends, and no control
// character (U+0000..U+001F, U+007F..U+009F) anywhere in the untrimmed id.
bool is_valid_owner_id(std::string_view owner_id);

// What one read of a connection's input yields.
struct PreludeResult {
  enum class Kind : uint8_t {
    kPending,   // nothing to pass on yet
    kInput,     // `bytes` are the connection's input
    kRejected,  // `error` says why; the connection's input ends
  };
  Kind kind = Kind::kPending;
  std::string bytes;
  std::string error;

  friend bool operator==(const PreludeResult&, const PreludeResult&) = default;
};

// Applies the receiving rules to one read. `pending` (the prelude bytes held so far) and `claims` (the last
// accepted prelude) belong to the connection, start empty and are updated in place.
//
// A read opens a prelude when it begins with the 19 prefix bytes, or is shorter and equals that many first
// bytes of the prefix. While a prelude is open every read is appended to `pending` and checked in order:
// more than 1024 bytes -> "writer prelude exceeds 1024 bytes"; not the prefix (or a beginning of it) ->
// "invalid writer prelude prefix"; no line feed yet -> pending; JSON failure -> "invalid writer prelude
// JSON: {}"; wrong kind or owner id -> "invalid writer prelude claims"; else the claims are replaced and
// the bytes after the line feed are input. A read that opens no prelude is input for a connection with
// claims and "viewer connection attempted PTY input" for one without.
//
// A connection with claims never loses its keyboard to a keystroke that merely looks like the prefix
// (a lone 0x00 from Ctrl-@): when the next read does not continue the prefix, the held bytes and then that
// read are passed on as input (a read that itself opens a prelude is taken as one).
PreludeResult parse_writer_prelude(std::string_view chunk, std::string& pending,
                                   std::optional<WriterPrelude>& claims);

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_WRITER_PRELUDE_H_
