#include "tesscache/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>

namespace vorlane::tesscache {

struct SipHasher::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

SipHasher::SipHasher(unsigned c_rounds, unsigned d_rounds, const unsigned char* key) : state_(new State) {
  std::array<unsigned char, 16> k{};
  if (key != nullptr) std::memcpy(k.data(), key, k.size());
  state_->mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (state_->mac != nullptr) state_->ctx = EVP_MAC_CTX_new(state_->mac);
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                         OSSL_PARAM_construct_end()};
  if (state_->ctx != nullptr) EVP_MAC_init(state_->ctx, k.data(), k.size(), params);
}

SipHasher::~SipHasher() = default;

void SipHasher::write(const void* data, std::size_t size) {
  if (state_->ctx != nullptr && size > 0)
    EVP_MAC_update(state_->ctx, static_cast<const unsigned char*>(data), size);
}

void SipHasher::write_str(std::string_view s) {
  write(s.data(), s.size());
  write_u8(0xFF);
}

std::uint64_t SipHasher::finish() {
  unsigned char out[8] = {};
  size_t len = 0;
  if (state_->ctx != nullptr) EVP_MAC_final(state_->ctx, out, &len, sizeof out);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

}  // namespace vorlane::tesscache
