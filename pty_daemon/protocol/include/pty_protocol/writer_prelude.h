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
  // The read holds more after `bytes` (a prelude, whose claims apply to what follows it): call again
  // with an empty read before the next one.
  bool more = false;

  friend bool operator==(const PreludeResult&, const PreludeResult&) = default;
};

// Applies the receiving rules to one read. `pending` (the bytes held so far) and `claims` (the last
// accepted prelude) belong to the connection, start empty and are updated in place.
//
// A prelude may start anywhere in the stream: where the 19 prefix bytes stand, or where a read ends with
// some first bytes of the prefix (held until the next read tells). No byte of a prelude is ever input.
// Each result is the input up to the next prelude, to be judged under the claims in force when it was
// sent; `more` asks for another call (with an empty read) for the rest of the read.
//
// A prelude's bytes are checked in order: more than 1024 bytes without a line feed, or a line of more
// than 1024 -> "writer prelude exceeds 1024 bytes"; no line feed yet -> pending; JSON failure ->
// "invalid writer prelude JSON: {}"; wrong kind or owner id -> "invalid writer prelude claims"; else the
// claims are replaced. Input on a connection without claims is "viewer connection attempted PTY input",
// or "invalid writer prelude prefix" when held bytes turn out not to be a prelude.
//
// A connection with claims never loses its keyboard to a keystroke that merely looks like the prefix
// (a lone 0x00 from Ctrl-@): when the next read does not continue the prefix, the held bytes are input.
PreludeResult parse_writer_prelude(std::string_view chunk, std::string& pending,
                                   std::optional<WriterPrelude>& claims);

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_WRITER_PRELUDE_H_
