// Open-file-description locks (F_OFD_SETLK / F_OFD_SETLKW) standing in for LockFileEx: a lock belongs to
// the open file, so two descriptors opened separately conflict even inside one process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "vorlane/platform/os_error.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {

enum class LockMode { kShared, kExclusive };

// A held lock on a byte range of an open file (length 0 = to the end, and beyond). Unlocks when released;
// it does not own the descriptor, which must outlive it.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();
  bool held() const { return fd_ >= 0; }
  void unlock();

 private:
  friend std::expected<FileLock, OsError> try_lock_file(int, LockMode, std::uint64_t, std::uint64_t);
  FileLock(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

// Opens a file for locking, close-on-exec; read-write (created 0600 when `create` and missing), or
// read-only when `read_only` (enough for shared locks on a file this user may not write).
std::expected<UniqueFd, OsError> open_lock_file(const std::filesystem::path& path, bool create,
                                                bool read_only = false);

// Takes the lock now or fails; a conflicting lock gives code EWOULDBLOCK.
std::expected<FileLock, OsError> try_lock_file(int fd, LockMode mode, std::uint64_t offset = 0,
                                               std::uint64_t length = 0);

// Whether another open file holds a lock on a byte of the file that `mode` would conflict with
// (F_OFD_GETLK; this descriptor's own locks do not count).
std::expected<bool, OsError> locked_elsewhere(int fd, LockMode mode);

// Waits for the lock at most `limit`; still conflicting after that gives code ETIMEDOUT.
std::expected<FileLock, OsError> lock_file(int fd, LockMode mode, std::chrono::milliseconds limit,
                                           std::uint64_t offset = 0, std::uint64_t length = 0);

}  // namespace vorlane::platform
