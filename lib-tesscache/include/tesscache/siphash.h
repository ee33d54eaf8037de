// SipHash with 64-bit output, fed incrementally; by default SipHash-1-3 with both keys zero (the hasher
// of the products' stable names and of the store stamps).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace vorlane::tesscache {

class SipHasher {
 public:
  // `key` is 16 bytes; null means all zero.
  explicit SipHasher(unsigned c_rounds = 1, unsigned d_rounds = 3, const unsigned char* key = nullptr);
  ~SipHasher();
  SipHasher(const SipHasher&) = delete;
  SipHasher& operator=(const SipHasher&) = delete;

  void write(const void* data, std::size_t size);
  void write_u8(std::uint8_t v) { write(&v, 1); }
  void write_u32(std::uint32_t v) { write(&v, sizeof v); }  // native (little-endian) order
  void write_u64(std::uint64_t v) { write(&v, sizeof v); }
  // A text value: its bytes, then one 0xFF byte.
  void write_str(std::string_view s);
  std::uint64_t finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlane::tesscache
