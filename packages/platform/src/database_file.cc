#include "vorlane/platform/database_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {
namespace {

// The system's table of file locks: one line a lock, "<n>: <kind> <mode> <access> <pid> <major>:<minor>:
// <inode> <start> <end>" with the device in hex; a waiter's line has "->" after the number.
constexpr const char* kLockTable = "/proc/locks";
// The process's own table of mounts: "<mount id> <parent id> <major>:<minor> ..." a line.
constexpr const char* kMountTable = "/proc/self/mountinfo";
// A note is one short line.
constexpr std::size_t kLogOwnerMaxBytes = 256;

std::string read_small_file(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

DatabaseFileState state_of(const struct stat& st) {
  DatabaseFileState state;
  state.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  state.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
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

std::optional<std::pair<unsigned, unsigned>> mount_device(std::string_view mountinfo,
                                                          std::uint64_t mount_id) {
  // "<mount id> <parent id> <major>:<minor> <root> <mount point> ..."
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    unsigned long long id = 0;
    unsigned long long parent = 0;
    unsigned major = 0, minor = 0;
    if (std::sscanf(line.c_str(), "%llu %llu %u:%u", &id, &parent, &major, &minor) == 4 && id == mount_id)
      return std::pair{major, minor};
  }
  return std::nullopt;
}

std::vector<int> holders_in_lock_table(std::string_view table, unsigned major, unsigned minor,
                                       std::uint64_t inode, int self, std::optional<std::uint64_t> byte) {
  std::vector<int> out;
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where, start, end;
    long pid = 0;
    fields >> number >> kind;
    if (kind == "->") continue;  // waiting for a lock, not holding one
    fields >> mode >> access >> pid >> where >> start >> end;
    unsigned lock_major = 0, lock_minor = 0;
    unsigned long long lock_inode = 0;
    if (!fields || std::sscanf(where.c_str(), "%x:%x:%llu", &lock_major, &lock_minor, &lock_inode) != 3)
      continue;
    // A holder in a PID namespace this process cannot see shows as 0; an open file description's lock
    // as -1 (no process of its own).
    if (lock_major != major || lock_minor != minor || lock_inode != inode || pid == self || pid < 0) continue;
    if (byte) {
      // "<start> <end>", both inclusive; "EOF": to the end of the file.
      std::uint64_t first = 0, last = 0;
      if (std::from_chars(start.data(), start.data() + start.size(), first).ec != std::errc{}) continue;
      const bool to_end = end == "EOF";
      if (!to_end && std::from_chars(end.data(), end.data() + end.size(), last).ec != std::errc{}) continue;
      if (*byte < first || (!to_end && *byte > last)) continue;
    }
    out.push_back(static_cast<int>(pid));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::vector<std::vector<int>>, OsError> lock_holders(
    const std::vector<std::filesystem::path>& files) {
  struct Wanted {
    bool there = false;
    unsigned major = 0;
    unsigned minor = 0;
    std::uint64_t inode = 0;
  };
  std::vector<Wanted> wanted(files.size());
  std::optional<std::string> mounts;
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct statx stx {};
    if (::statx(AT_FDCWD, files[i].c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &stx) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(last_os_error("statx " + files[i].string()));
    }
    // The lock table names the file system's own device; `stat`'s may be a subvolume's. The mount the
    // file is on says which (read from the process's own table, never from the file system).
    Wanted& w = wanted[i];
    w = Wanted{true, stx.stx_dev_major, stx.stx_dev_minor, stx.stx_ino};
    if ((stx.stx_mask & STATX_MNT_ID) != 0) {
      if (!mounts) mounts = read_small_file(kMountTable);
      if (auto device = mount_device(*mounts, stx.stx_mnt_id)) std::tie(w.major, w.minor) = *device;
    }
  }
  std::vector<std::vector<int>> out(files.size());
  if (std::none_of(wanted.begin(), wanted.end(), [](const Wanted& w) { return w.there; })) return out;
  std::ifstream table(kLockTable);
  if (!table) return std::unexpected(last_os_error(std::string("open ") + kLockTable));
  std::ostringstream text;
  text << table.rdbuf();
  const std::string lines = text.str();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (wanted[i].there)
      out[i] = holders_in_lock_table(lines, wanted[i].major, wanted[i].minor, wanted[i].inode,
                                     static_cast<int>(::getpid()));
  }
  return out;
}

std::expected<std::vector<int>, OsError> lock_holders(const std::filesystem::path& file) {
  auto holders = lock_holders(std::vector<std::filesystem::path>{file});
  if (!holders) return std::unexpected(std::move(holders.error()));
  return std::move(holders->front());
}

std::expected<std::vector<int>, OsError> byte_lock_holders(const std::filesystem::path& file,
                                                           std::uint64_t byte) {
  struct statx stx {};
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &stx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<int>{};
    return std::unexpected(last_os_error("statx " + file.string()));
  }
  unsigned major = stx.stx_dev_major, minor = stx.stx_dev_minor;
  if ((stx.stx_mask & STATX_MNT_ID) != 0) {
    if (auto device = mount_device(read_small_file(kMountTable), stx.stx_mnt_id))
      std::tie(major, minor) = *device;
  }
  std::ifstream table(kLockTable);
  if (!table) return std::unexpected(last_os_error(std::string("open ") + kLockTable));
  std::ostringstream text;
  text << table.rdbuf();
  return holders_in_lock_table(text.str(), major, minor, stx.stx_ino, static_cast<int>(::getpid()), byte);
}

std::expected<bool, OsError> locked_by_another_process(const std::filesystem::path& file) {
  auto holders = lock_holders(file);
  if (!holders) return std::unexpected(std::move(holders.error()));
  return !holders->empty();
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

namespace {

// Removes the drafts of `file` left by processes that ended, and with `own` this process's too.
void remove_drafts(const std::filesystem::path& file, bool own) {
  // "<file>.<pid>.new", and beside a database's draft the files SQLite keeps: "<file>.<pid>.new-wal"...
  const std::string prefix = file.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || !rest.substr(digits).starts_with(".new")) continue;
    const std::string_view side = rest.substr(digits + 4);
    if (!side.empty() && std::find(kDatabaseSideSuffixes.begin(), kDatabaseSideSuffixes.end(), side) ==
                             kDatabaseSideSuffixes.end())
      continue;
    int pid = 0;
    if (std::from_chars(rest.data(), rest.data() + digits, pid).ec != std::errc{} || pid <= 0) continue;
    if ((own && pid == ::getpid()) || (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH))
      ::unlink(entry.path().c_str());
  }
}

}  // namespace

void remove_ended_drafts(const std::filesystem::path& file) {
  remove_drafts(file, false);
}

std::filesystem::path fresh_draft(const std::filesystem::path& file) {
  remove_drafts(file, true);
  std::filesystem::path draft = file;
  draft += "." + std::to_string(::getpid()) + ".new";
  return draft;
}

std::expected<std::optional<LogOwner>, std::string> read_log_owner(const std::filesystem::path& note) {
  // Never blocks: a FIFO or a device there is opened without waiting and refused.
  UniqueFd fd(::open(note.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<LogOwner>{};
    return std::unexpected(last_os_error("open " + note.string()).message());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error("stat " + note.string()).message());
  if (!S_ISREG(st.st_mode)) return std::unexpected(note.string() + " is not a regular file");
  char bytes[kLogOwnerMaxBytes + 1] = {};
  const ssize_t n = ::read(fd.get(), bytes, kLogOwnerMaxBytes);
  if (n < 0) return std::unexpected(last_os_error("read " + note.string()).message());
  std::istringstream in(std::string(bytes, static_cast<std::size_t>(n)));
  LogOwner owner;
  std::uint32_t salt1 = 0, salt2 = 0;
  std::string rest;
  if (!(in >> owner.log.device >> owner.log.inode >> owner.database.device >> owner.database.inode))
    return std::unexpected(note.string() + " does not read as a note of a log's database file");
  const std::string bad = note.string() + " does not read as a note of a log's database file";
  if (in >> salt1) {
    if (!(in >> salt2)) return std::unexpected(bad);
    owner.salts = std::pair{salt1, salt2};
    FileFingerprint fingerprint;
    if (in >> fingerprint.size) {
      if (!(in >> fingerprint.modified_ns >> fingerprint.changed_ns)) return std::unexpected(bad);
      owner.fingerprint = fingerprint;
    }
    in.clear();
    if (in >> rest) return std::unexpected(bad);
  }
  return owner;
}

std::expected<void, OsError> write_log_owner(const std::filesystem::path& note, const LogOwner& owner) {
  const std::filesystem::path fresh = fresh_draft(note);
  std::string text = std::to_string(owner.log.device) + " " + std::to_string(owner.log.inode) + " " +
                     std::to_string(owner.database.device) + " " + std::to_string(owner.database.inode);
  if (owner.salts) {
    text += " " + std::to_string(owner.salts->first) + " " + std::to_string(owner.salts->second);
    if (owner.fingerprint) {
      text += " " + std::to_string(owner.fingerprint->size) + " " +
              std::to_string(owner.fingerprint->modified_ns) + " " +
              std::to_string(owner.fingerprint->changed_ns);
    }
  }
  text += "\n";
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
