#include "vorlane/platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace vorlane::platform {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{1};
constexpr std::chrono::milliseconds kLongestRetryDelay{25};

int set_lock(int fd, short type, std::uint64_t offset, std::uint64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for OFD locks
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

FileLock::~FileLock() {
  unlock();
}

void FileLock::unlock() {
  if (fd_ < 0) return;
  set_lock(fd_, F_UNLCK, offset_, length_);
  fd_ = -1;
}

std::expected<UniqueFd, OsError> open_lock_file(const std::filesystem::path& path, bool create,
                                                bool read_only) {
  int flags = O_CLOEXEC | (read_only ? O_RDONLY : O_RDWR | (create ? O_CREAT : 0));
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid()) return std::unexpected(last_os_error("open " + path.string()));
  return fd;
}

std::expected<FileLock, OsError> try_lock_file(int fd, LockMode mode, std::uint64_t offset,
                                               std::uint64_t length) {
  short type = mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK;
  if (set_lock(fd, type, offset, length) != 0) {
    int err = errno == EACCES ? EWOULDBLOCK : errno;
    return std::unexpected(OsError{err, "lock file"});
  }
  return FileLock(fd, offset, length);
}

std::expected<bool, OsError> locked_elsewhere(int fd, LockMode mode) {
  struct flock fl {};
  fl.l_type = mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;  // required for OFD locks
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return std::unexpected(last_os_error("test a file lock"));
  return fl.l_type != F_UNLCK;
}

std::expected<FileLock, OsError> lock_file(int fd, LockMode mode, std::chrono::milliseconds limit,
                                           std::uint64_t offset, std::uint64_t length) {
  // F_OFD_SETLKW has no time limit of its own, so the wait polls with a growing delay.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto delay = kFirstRetryDelay;
  while (true) {
    auto lock = try_lock_file(fd, mode, offset, length);
    if (lock || lock.error().code != EWOULDBLOCK) return lock;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(OsError{ETIMEDOUT, "lock file"});
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(delay, deadline - now));
    delay = std::min(delay * 2, kLongestRetryDelay);
  }
}

}  // namespace vorlane::platform
