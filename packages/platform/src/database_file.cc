#include "vorlane/platform/database_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {
namespace {

// The system's table of file locks: one line a lock, "<n>: <kind> <mode> <access> <pid> <major>:<minor>:
// <inode> <start> <end>" with the device in hex; a waiter's line has "->" after the number.
constexpr const char* kLockTable = "/proc/locks";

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

std::expected<bool, OsError> locked_by_another_process(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(last_os_error("lstat " + file.string()));
  }
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream table(kLockTable);
  if (!table) return std::unexpected(last_os_error(std::string("open ") + kLockTable));
  const std::string self = std::to_string(::getpid());
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") continue;  // waiting for a lock, not holding one
    fields >> mode >> access >> pid >> where;
    if (where == wanted && pid != self) return true;
  }
  return false;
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

std::optional<LogOwner> read_log_owner(const std::filesystem::path& note) {
  std::ifstream in(note);
  LogOwner owner;
  if (!(in >> owner.log.device >> owner.log.inode >> owner.database.device >> owner.database.inode))
    return std::nullopt;
  return owner;
}

std::expected<void, OsError> write_log_owner(const std::filesystem::path& note, const LogOwner& owner) {
  std::filesystem::path fresh = note;
  fresh += "." + std::to_string(::getpid()) + ".new";
  const std::string text = std::to_string(owner.log.device) + " " + std::to_string(owner.log.inode) + " " +
                           std::to_string(owner.database.device) + " " +
                           std::to_string(owner.database.inode) + "\n";
  {
    UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return std::unexpected(last_os_error("open " + fresh.string()));
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      OsError error = last_os_error("write " + fresh.string());
      ::unlink(fresh.c_str());
      return std::unexpected(std::move(error));
    }
  }
  if (::rename(fresh.c_str(), note.c_str()) != 0) {
    OsError error = last_os_error("rename " + fresh.string() + " to " + note.string());
    ::unlink(fresh.c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace vorlane::platform
