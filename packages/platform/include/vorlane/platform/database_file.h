// What a database path holds right now, read without opening it as a database: the file's identity and
// size, and from an SQLite header the bytes its pages need; and renames that never replace an entry.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vorlane/platform/os_error.h"
#include "vorlane/platform/secure_paths.h"

namespace vorlane::platform {

// The files SQLite keeps beside a database, by the suffix it adds to the database's name.
inline constexpr std::array<std::string_view, 3> kDatabaseSideSuffixes = {"-wal", "-shm", "-journal"};

struct DatabaseFileState {
  FileIdentity identity;
  std::uint64_t size = 0;
  // When its content last changed (nanoseconds since the epoch).
  std::int64_t modified_ns = 0;
  // The file begins with SQLite's header text.
  bool sqlite_header = false;
  // Page size times the page count the header declares; 0 when the header declares none it vouches for.
  std::uint64_t declared_bytes = 0;

  // Emptied, shorter than the pages its header declares, or not an SQLite file: SQLite cannot read it
  // as the database it was. An empty file is new, not unreadable; see `empty`.
  bool unreadable() const { return size > 0 && (!sqlite_header || size < declared_bytes); }
  bool empty() const { return size == 0; }
};

// The entry at `file` (a link at its end is not followed), without opening it; nullopt when nothing is
// there. The header fields are left unset.
std::expected<std::optional<DatabaseFileState>, OsError> database_file_state(
    const std::filesystem::path& file);

// As database_file_state, with the header read. Opens and closes the file: closing any descriptor of a
// file drops every POSIX lock this process holds on it, SQLite's included, so never call it while a
// connection of this process has the file open.
std::expected<std::optional<DatabaseFileState>, OsError> read_database_file_state(
    const std::filesystem::path& file);

// The size of the entry at `file`; nullopt when nothing is there.
std::expected<std::optional<std::uint64_t>, OsError> entry_size(const std::filesystem::path& file);

// Renames `from` to `to` in one step, refusing (EEXIST) when `to` exists.
std::expected<void, OsError> rename_without_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

// Removes the entry at `file`; one already gone is fine.
std::expected<void, OsError> remove_entry(const std::filesystem::path& file);

}  // namespace vorlane::platform
