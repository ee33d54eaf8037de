#include "vorlane/platform/secure_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {
namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kGroupOtherBits = 0077;

std::unexpected<SecurePathError> refuse(SecurePathError::Reason reason, const std::filesystem::path& path) {
  return std::unexpected(SecurePathError{reason, path, {}});
}

std::unexpected<SecurePathError> system_error(const std::filesystem::path& path, std::string what) {
  return std::unexpected(
      SecurePathError{SecurePathError::Reason::kSystem, path, last_os_error(std::move(what))});
}

// Checks kind and owner of an existing entry already lstat'ed.
std::expected<void, SecurePathError> check_owned(const struct stat& st, const std::filesystem::path& path,
                                                 bool want_dir) {
  if (S_ISLNK(st.st_mode)) return refuse(SecurePathError::Reason::kSymlink, path);
  if (want_dir && !S_ISDIR(st.st_mode)) return refuse(SecurePathError::Reason::kNotDirectory, path);
  if (!want_dir && !S_ISREG(st.st_mode)) return refuse(SecurePathError::Reason::kNotRegular, path);
  if (st.st_uid != ::geteuid()) return refuse(SecurePathError::Reason::kOtherOwner, path);
  return {};
}

}  // namespace

std::string SecurePathError::message() const {
  std::string head = "refusing " + path.string() + ": ";
  switch (reason) {
    case Reason::kSystem:
      return head + os.message();
    case Reason::kSymlink:
      return head + "it is a symbolic link";
    case Reason::kNotRegular:
      return head + "it is not a regular file";
    case Reason::kNotDirectory:
      return head + "it is not a directory";
    case Reason::kOtherOwner:
      return head + "it is owned by another user";
    case Reason::kOpenMode:
      return head + "it grants group or other access";
    case Reason::kHardLinks:
      return head + "it has more than one hard link";
  }
  return head;
}

std::expected<void, SecurePathError> ensure_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return refuse(SecurePathError::Reason::kNotDirectory, dir);
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kPrivateDirMode) == 0) {
      // The umask may have taken bits away; never added any.
      if (::chmod(partial.c_str(), kPrivateDirMode) != 0) return system_error(partial, "chmod");
    } else if (errno != EEXIST) {
      return system_error(partial, "mkdir");
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return system_error(dir, "lstat");
  return check_owned(st, dir, /*want_dir=*/true);
}

std::expected<void, SecurePathError> check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return system_error(dir, "lstat");
  if (auto ok = check_owned(st, dir, /*want_dir=*/true); !ok) return ok;
  if ((st.st_mode & kGroupOtherBits) != 0) return refuse(SecurePathError::Reason::kOpenMode, dir);
  return {};
}

std::expected<bool, SecurePathError> make_private(const std::filesystem::path& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return system_error(path, "lstat");
  if (auto ok = check_owned(st, path, folder); !ok) return std::unexpected(ok.error());
  // A path descriptor, not an open file: closing any open descriptor of a file drops every record lock
  // this process holds on it, such as those of a database connection already open on the file. With
  // O_NOFOLLOW a link is opened as itself, and fstat shows it as one.
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    if (errno == ELOOP) return refuse(SecurePathError::Reason::kSymlink, path);
    return system_error(path, "open");
  }
  if (::fstat(fd.get(), &st) != 0) return system_error(path, "fstat");
  if (auto ok = check_owned(st, path, folder); !ok) return std::unexpected(ok.error());
  if ((st.st_mode & kGroupOtherBits) == 0) return false;
  // A path descriptor cannot be changed itself; its /proc entry names exactly the entry it was opened on.
  const std::string entry = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(entry.c_str(), folder ? kPrivateDirMode : kPrivateFileMode) != 0)
    return system_error(path, "chmod");
  return true;
}

std::expected<void, SecurePathError> check_database_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return system_error(file, "lstat");
  }
  return check_owned(st, file, /*want_dir=*/false);
}

std::expected<void, SecurePathError> check_database_side_file(const std::filesystem::path& side) {
  struct stat st {};
  if (::lstat(side.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return system_error(side, "lstat");
  }
  if (auto ok = check_owned(st, side, /*want_dir=*/false); !ok) return ok;
  if (st.st_nlink > 1) return refuse(SecurePathError::Reason::kHardLinks, side);
  return {};
}

std::expected<void, SecurePathError> check_database_side_files(const std::filesystem::path& file) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path side = file;
    side += suffix;
    if (auto ok = check_database_side_file(side); !ok) return ok;
  }
  return {};
}

std::expected<void, SecurePathError> prepare_database_file(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    if (auto ok = ensure_private_dir(file.parent_path()); !ok) return ok;
  }
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (fd.valid()) {
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) return system_error(file, "fchmod");
    return {};
  }
  if (errno != EEXIST) return system_error(file, "open");
  return check_database_file(file);
}

std::expected<void, SecurePathError> prepare_database_folder(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    if (auto ok = ensure_private_dir(file.parent_path()); !ok) return ok;
  }
  return check_database_file(file);
}

std::expected<FileIdentity, SecurePathError> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return system_error(path, "lstat");
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace vorlane::platform
