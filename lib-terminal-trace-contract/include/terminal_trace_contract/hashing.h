// SHA-256 helpers shared by every digest of a terminal trace.
//
// A labelled digest is one SHA-256 state fed field by field, each field as its byte count written as
// an 8-byte big-endian unsigned number followed by the bytes themselves:
//
//   field := u64be(len(bytes)) || bytes
//
// and the result is written as 64 lower-case hexadecimal characters, high nibble first.
#ifndef TERMINAL_TRACE_CONTRACT_HASHING_H_
#define TERMINAL_TRACE_CONTRACT_HASHING_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vorlane::trace {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 computation. Not copyable; finish() ends it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

// Feeds one field: its length as 8 bytes big-endian, then its bytes.
void hash_length_prefixed(Sha256& state, std::string_view bytes);

// 64 characters from "0123456789abcdef", high nibble first.
std::string hex_lower(const Sha256Digest& digest);

// The SHA-256 of the bytes as hex_lower text.
std::string sha256_hex(std::string_view bytes);

// Eight bytes holding the value big-endian, for numeric fields of a labelled digest.
std::string u64_be_bytes(std::uint64_t value);
std::string u32_be_bytes(std::uint32_t value);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_HASHING_H_
