#include "vorlane/platform/database_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {
namespace {

// SQLite's file header: its first 16 bytes, and where it keeps the page size, the change counter, the
// page count and the change counter the page count is valid for (all big-endian).
constexpr std::string_view kSqliteHeaderText{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderBytes = 100;
constexpr std::size_t kPageSizeOffset = 16;
constexpr std::size_t kChangeCounterOffset = 24;
constexpr std::size_t kPageCountOffset = 28;
constexpr std::size_t kValidForOffset = 92;
// A stored page size of 1 means 65536.
constexpr std::uint64_t kLargestPageSize = 65536;

std::uint32_t big_endian(const unsigned char* p, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

namespace {

DatabaseFileState state_of(const struct stat& st) {
  DatabaseFileState state;
  state.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return state;
}

}  // namespace

std::expected<std::optional<DatabaseFileState>, OsError> database_file_state(
    const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<DatabaseFileState>{};
    return std::unexpected(last_os_error("lstat " + file.string()));
  }
  return state_of(st);
}

std::expected<std::optional<DatabaseFileState>, OsError> read_database_file_state(
    const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<DatabaseFileState>{};
    return std::unexpected(last_os_error("open " + file.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error("fstat " + file.string()));
  DatabaseFileState state = state_of(st);
  if (!S_ISREG(st.st_mode) || state.size == 0) return state;
  unsigned char header[kHeaderBytes] = {};
  const ssize_t got = ::pread(fd.get(), header, sizeof header, 0);
  if (got < 0) return std::unexpected(last_os_error("read " + file.string()));
  if (static_cast<std::size_t>(got) < kHeaderBytes ||
      std::memcmp(header, kSqliteHeaderText.data(), kSqliteHeaderText.size()) != 0)
    return state;
  state.sqlite_header = true;
  std::uint64_t page_size = big_endian(header + kPageSizeOffset, 2);
  if (page_size == 1) page_size = kLargestPageSize;
  const std::uint32_t pages = big_endian(header + kPageCountOffset, 4);
  // The count is vouched for only by the change counter it was written with.
  if (pages != 0 && big_endian(header + kChangeCounterOffset, 4) == big_endian(header + kValidForOffset, 4))
    state.declared_bytes = page_size * pages;
  return state;
}

std::expected<std::optional<std::uint64_t>, OsError> entry_size(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    return std::unexpected(last_os_error("lstat " + file.string()));
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

std::expected<void, OsError> rename_without_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(last_os_error("rename " + from.string() + " to " + to.string()));
  return {};
}

std::expected<void, OsError> remove_entry(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(last_os_error("remove " + file.string()));
  return {};
}

}  // namespace vorlane::platform
