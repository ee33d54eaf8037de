#include "vorlane/platform/pipe_name.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vorlane::platform {
namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
constexpr std::size_t kKeptNameBytes = 48;
constexpr std::size_t kHashHexDigits = 16;

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string short_hash_hex(std::string_view name) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < kHashHexDigits / 2; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

std::filesystem::path pipe_dir() {
  if (std::string dir = env_value("VORLANE_PIPE_DIR"); !dir.empty()) return dir;
  if (std::string runtime = env_value("XDG_RUNTIME_DIR"); !runtime.empty()) {
    return std::filesystem::path(runtime) / "vorlane";
  }
  return "/tmp/vorlane-" + std::to_string(::geteuid());
}

std::string_view strip_pipe_prefix(std::string_view pipe_name) {
  if (pipe_name.starts_with(kPipePrefix)) pipe_name.remove_prefix(kPipePrefix.size());
  return pipe_name;
}

std::filesystem::path socket_path_in(const std::filesystem::path& dir, std::string_view pipe_name) {
  std::string_view name = strip_pipe_prefix(pipe_name);
  std::filesystem::path full = dir / std::string(name);
  if (full.native().size() <= kMaxSocketPathBytes) return full;
  std::string shortened(name.substr(0, kKeptNameBytes));
  shortened += '-';
  shortened += short_hash_hex(name);
  return dir / shortened;
}

std::filesystem::path socket_path_for_pipe(std::string_view pipe_name) {
  return socket_path_in(pipe_dir(), pipe_name);
}

}  // namespace vorlane::platform
