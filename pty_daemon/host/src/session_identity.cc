#include "pty_host/session_identity.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "pty_host/utf8.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty {
namespace {

std::atomic<std::uint64_t> g_session_id_counter{1};
std::atomic<std::uint64_t> g_session_generation{1};

std::mutex g_pending_mu;
std::set<std::string, std::less<>>& pending_set() {
  static std::set<std::string, std::less<>> set;
  return set;
}

__extension__ typedef unsigned __int128 u128;

u128 unix_time_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void put_le(std::string& out, u128 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// SipHash-1-3 with the key (k0, k1) over `data`.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::string key;
  put_le(key, k0, 8);
  put_le(key, k1, 8);
  std::uint64_t result = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx != nullptr) {
    unsigned int c_rounds = 1, d_rounds = 3, size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                           OSSL_PARAM_construct_end()};
    std::array<unsigned char, 8> out{};
    std::size_t out_len = 0;
    if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
        EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1) {
      for (int i = 7; i >= 0; --i) result = (result << 8) | out[i];
    }
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return result;
}

std::string compute_boot_id() {
  const u128 t = unix_time_ns();
  const std::uint32_t pid = platform::current_process_id();
  std::array<unsigned char, 16> k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
    // Without the random source the clock alone still separates boots.
    std::memcpy(k.data(), &t, sizeof(k));
  }
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 7; i >= 0; --i) k0 = (k0 << 8) | k[i];
  for (int i = 15; i >= 8; --i) k1 = (k1 << 8) | k[i];
  std::string first;
  put_le(first, t, 16);
  put_le(first, pid, 4);
  first.push_back('\0');
  const std::uint64_t s1 = siphash13(k0, k1, first);
  std::string second;
  put_le(second, t, 16);
  put_le(second, pid, 4);
  put_le(second, s1, 8);
  second.push_back('\x01');
  const std::uint64_t s2 = siphash13(k0 + 1, k1, second);
  return format_boot_id(s1, s2);
}

}  // namespace

std::uint64_t unix_time_ms() {
  return static_cast<std::uint64_t>(unix_time_ns() / 1000000);
}
std::uint64_t unix_time_s() {
  return static_cast<std::uint64_t>(unix_time_ns() / 1000000000);
}

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIdBytes) return false;
  if (id.front() == '.' || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string make_session_id(const std::optional<std::string>& project_hash,
                            std::optional<std::uint64_t> now_ms) {
  const std::uint64_t t = (now_ms ? *now_ms : unix_time_ms()) % 100000000;
  const std::uint64_t n = g_session_id_counter.fetch_add(1) % 10000;
  if (!project_hash) return fmt::format("oxel-{:08}-{:04}", t, n);
  return fmt::format("{:08}-{}-{:04}", t, first_code_points(*project_hash, 12), n);
}

std::string format_boot_id(std::uint64_t s1, std::uint64_t s2) {
  std::array<unsigned char, 16> b{};
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(s1 >> (56 - 8 * i));
    b[8 + i] = static_cast<unsigned char>(s2 >> (56 - 8 * i));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

const std::string& daemon_boot_id() {
  static const std::string id = compute_boot_id();
  return id;
}

std::uint64_t next_session_generation() {
  std::uint64_t g;
  do {
    g = g_session_generation.fetch_add(1);
  } while (g == 0);
  return g;
}

PendingCreationGuard::PendingCreationGuard(PendingCreationGuard&& other) noexcept
    : id_(std::move(other.id_)) {
  other.id_.reset();
}

PendingCreationGuard::~PendingCreationGuard() {
  if (!id_) return;
  std::lock_guard<std::mutex> lock(g_pending_mu);
  pending_set().erase(*id_);
}

std::expected<PendingCreationGuard, std::string> begin_pending_creation(std::string_view id) {
  std::lock_guard<std::mutex> lock(g_pending_mu);
  if (!pending_set().emplace(id).second) {
    return std::unexpected(fmt::format("PTY session creation already in progress: {}", id));
  }
  return PendingCreationGuard(std::string(id));
}

bool creation_pending(std::string_view id) {
  std::lock_guard<std::mutex> lock(g_pending_mu);
  return pending_set().contains(id);
}

}  // namespace vorlane::pty
