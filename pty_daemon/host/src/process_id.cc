#include "pty_host/process_id.h"

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace vorlane::pty {

std::uint32_t current_process_id() {
  // /proc/self names this process; read once, the id never changes.
  static const std::uint32_t pid = [] {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self", ec).string();
    std::uint32_t value = 0;
    std::from_chars(self.data(), self.data() + self.size(), value);
    return value;
  }();
  return pid;
}

}  // namespace vorlane::pty
