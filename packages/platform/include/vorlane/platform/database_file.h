// What a database path holds right now, looked at without opening it as a database: the file's identity
// and size, and whether another process holds a lock on it; renames that never replace an entry; and the
// small note that says which database file a write-ahead log beside it was written for.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlane/platform/os_error.h"
#include "vorlane/platform/secure_paths.h"

namespace vorlane::platform {

// The files SQLite keeps beside a database, by the suffix it adds to the database's name.
inline constexpr std::array<std::string_view, 3> kDatabaseSideSuffixes = {"-wal", "-shm", "-journal"};

struct DatabaseFileState {
  FileIdentity identity;
  std::uint64_t size = 0;
  // When its content last changed, and when its content or its entry last did (nanoseconds since the
  // epoch). The second cannot be set back by anyone: a copy written over the file changes it, even one that
  // keeps the first.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool empty() const { return size == 0; }
};

// The entry at `file` (a link at its end is not followed), without opening it; nullopt when nothing is
// there.
std::expected<std::optional<DatabaseFileState>, OsError> database_file_state(
    const std::filesystem::path& file);

// The processes other than this one that hold a lock on the file at `file`, by pid, in order (none when
// nothing is there). SQLite keeps a lock on a database's "-shm" for as long as a connection uses it, and
// on the database itself for as long as a connection in write-ahead-log mode is open. Read from the
// system's lock table, so that no descriptor of the file is opened (closing one would drop this
// process's own locks on it); locks of processes in other PID namespaces count too (with the pid the
// table shows). The table names a file by its file system's device, which is not always the device
// `stat` gives (a btrfs subvolume's is its own): it is taken from the file's mount.
std::expected<std::vector<int>, OsError> lock_holders(const std::filesystem::path& file);
// The same for several files, read from one look at the table (one list a file, in order).
std::expected<std::vector<std::vector<int>>, OsError> lock_holders(
    const std::vector<std::filesystem::path>& files);

// The processes other than this one that hold a lock on byte `byte` of the file at `file`, by pid, in order.
std::expected<std::vector<int>, OsError> byte_lock_holders(const std::filesystem::path& file,
                                                           std::uint64_t byte);

// Whether any process other than this one holds a lock on the file at `file`.
std::expected<bool, OsError> locked_by_another_process(const std::filesystem::path& file);

// The parts of the above, for a look at a given table: the device ("major:minor", decimal) of the mount
// with id `mount_id` in the text of /proc/<pid>/mountinfo; the holders other than `self` of the file
// (`major`, `minor`, `inode`) in the text of /proc/locks.
std::optional<std::pair<unsigned, unsigned>> mount_device(std::string_view mountinfo, std::uint64_t mount_id);
// With `byte`, only the locks that cover that byte count.
std::vector<int> holders_in_lock_table(std::string_view table, unsigned major, unsigned minor,
                                       std::uint64_t inode, int self,
                                       std::optional<std::uint64_t> byte = std::nullopt);

// The size of the entry at `file`; nullopt when nothing is there.
std::expected<std::optional<std::uint64_t>, OsError> entry_size(const std::filesystem::path& file);

// Renames `from` to `to` in one step, refusing (EEXIST) when `to` exists.
std::expected<void, OsError> rename_without_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

// Removes the entry at `file`; one already gone is fine.
std::expected<void, OsError> remove_entry(const std::filesystem::path& file);

// "<file>.<pid>.new": the name under which this process writes `file` whole before it renames the draft to
// `file`. Drafts of `file` that processes which have ended left (with the files SQLite keeps beside them)
// are removed first, and so is one of this process's own.
std::filesystem::path fresh_draft(const std::filesystem::path& file);

// Removes the drafts of `file` (and their side files) that processes which have ended left.
void remove_ended_drafts(const std::filesystem::path& file);

// The database file as the log's writer last left it: its size and times, taken after each write-back of
// the log by that writer. Anyone else's write of the file changes at least its change time.
struct FileFingerprint {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileFingerprint&) const = default;
};

// Which database file a write-ahead log was written for: the log's own identity, its salts (which SQLite
// makes anew each time it starts the log over), its database's identity and that file's fingerprint. Kept
// as one line "<log device> <log inode> <database device> <database inode> <salt 1> <salt 2> <size>
// <modified ns> <changed ns>" in `note`; a note of an older build has no fingerprint, or no salts either.
struct LogOwner {
  FileIdentity log;
  FileIdentity database;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> salts;
  std::optional<FileFingerprint> fingerprint;  // only with salts
  bool operator==(const LogOwner&) const = default;
};

// The note at `note`; nullopt when there is none. An entry there that is no note (a folder, a FIFO,
// text that does not read as one) is an error that says what it is; it is never waited on.
std::expected<std::optional<LogOwner>, std::string> read_log_owner(const std::filesystem::path& note);

// Writes the note whole (a draft "<note>.<pid>.new" renamed over the old one), mode 0600. Drafts left by
// processes that ended before they renamed theirs are removed.
std::expected<void, OsError> write_log_owner(const std::filesystem::path& note, const LogOwner& owner);

}  // namespace vorlane::platform
