// Private folders and database files: folders are created 0700, files 0600; a database path that is a
// symbolic link, not a regular file, or owned by another user is refused.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

struct SecurePathError {
  enum class Reason {
    kSystem,        // a system call failed (see os)
    kSymlink,       // the path is a symbolic link
    kNotRegular,    // a file path that is not a regular file
    kNotDirectory,  // a folder path that is not a folder
    kOtherOwner,    // owned by a uid other than the effective uid
    kOpenMode,      // a private folder that grants group or other access
    kHardLinks,     // a side file that more than one directory entry names
  };
  Reason reason = Reason::kSystem;
  std::filesystem::path path;
  OsError os;  // set for kSystem

  // E.g. "refusing database path /x/y.db: it is a symbolic link".
  std::string message() const;
};

// Creates `dir` and its missing parents, each new one with mode 0700. An existing `dir` must be a folder
// (not a link) owned by the effective user; its mode is left as it is.
std::expected<void, SecurePathError> ensure_private_dir(const std::filesystem::path& dir);

// Checks an existing pipe-socket folder: a folder (not a link), owned by the euid, no group/other access.
std::expected<void, SecurePathError> check_private_dir(const std::filesystem::path& dir);

// Prepares a database file: its folder as ensure_private_dir; a missing file is created empty with mode
// 0600 (never through a link); an existing one must be a regular file owned by the effective user.
std::expected<void, SecurePathError> prepare_database_file(const std::filesystem::path& file);

// As prepare_database_file, but a missing file is not created: whoever opens it makes it once the side
// files at the path were looked at (a log beside an empty file is deleted by SQLite's next connection).
std::expected<void, SecurePathError> prepare_database_folder(const std::filesystem::path& file);

// Removes group and other access from an existing folder (0700) or regular file (0600) of the
// effective user, through a descriptor opened without following a link. Returns whether the mode
// changed; a link, another kind of entry or another user's is refused as check_owned would.
std::expected<bool, SecurePathError> make_private(const std::filesystem::path& path, bool folder);

// Checks an existing database path without creating anything (missing is accepted).
std::expected<void, SecurePathError> check_database_file(const std::filesystem::path& file);

// What names one file whichever path reaches it: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the entry at `path` (a link at its end is not followed).
std::expected<FileIdentity, SecurePathError> file_identity(const std::filesystem::path& path);

// Checks the files SQLite keeps beside a database ("-wal", "-shm", "-journal") as check_database_file,
// and refuses one with more than one hard link: SQLite reads them when it opens the database (a journal is
// rolled back into it) and writes through them, and where the system lets a user link the files of others
// (fs.protected_hardlinks 0), another user could make a file of ours one of them.
std::expected<void, SecurePathError> check_database_side_files(const std::filesystem::path& file);
// The same check of one such file, `side` being its whole path; nothing there passes.
std::expected<void, SecurePathError> check_database_side_file(const std::filesystem::path& side);

}  // namespace vorlane::platform
