// The database files this process holds open, by the path they were opened at.
//
// SQLite finds a database's "-wal" and "-shm" files by the database's path, records in neither which file
// they belong to, and inside one process its locks do not keep two connections to two different files at
// one path apart. So every new connection to a path is admitted here first, and the files are shared
// with other processes (another instance, the index program, a user's sqlite3 shell) by one protocol:
// the table in this folder's README.md, each rule argued from what SQLite guarantees. In short:
// - A file the path no longer names is let go: its log written back into it through its own
//   connections, its connections closed; within about a second, also while the process only appends.
//   The side files at the path are judged by what stands there now, never because of the file let go.
// - Side files another process holds for a file no longer at the path are set aside for it (said once,
//   with the holder's pid). A log no one holds (left by a crash) is read into the file at the path, as
//   SQLite alone reads it, unless there is proof it was written for another file: the note beside the
//   path names it for another file, or for this one as it was before a write outside SQLite, and pages
//   the log proves written back disagree. Where nothing proves it either way, SQLite's check decides,
//   within a bound.
// - A log or index removed from under the connections is written back through them, and they are closed.
// - A write of the file by anyone's checkpoint (recorded by SQLite's index, or still copying) is no change; a
// write
//   outside SQLite (a copy over it in place) has SQLite check every page; a file found damaged, or one
//   SQLite cannot read, is moved aside as "<name>.corrupt-<time>" with its side files.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlane/platform/database_file.h"
#include "vorlane/platform/secure_paths.h"

namespace vorlane::database_file {

// Told each line that reports a fault the user should know of (an ERROR line of the caller's log).
using ErrorLine = std::function<void(const std::string&)>;

class LiveFile;
class Admission;
struct Registry;
struct PathEntry;

// What SQLite's index of a file's log records of its write-backs into the file: a checkpoint by anyone
// changes it, a write of the file that is no checkpoint does not.
struct CheckpointMark {
  std::uint32_t salt1 = 0;
  std::uint32_t salt2 = 0;
  std::uint32_t backfilled = 0;
  std::uint32_t backfill_tried = 0;
  bool operator==(const CheckpointMark&) const = default;
};

// Whether the process lets a file go by itself once the path no longer names it (within about a
// second, also while its connections only append), or leaves that to the owner's next open or look.
enum class LetGo { kWhenMoved, kByOwner };

// A connection to a live file kept from being closed while it is in use; false when the file was retired
// (its connection is closed then, and must not be used).
class Use {
 public:
  Use(Use&& other) noexcept : file_(std::move(other.file_)) {}
  Use& operator=(Use&&) = delete;
  Use(const Use&) = delete;
  ~Use();
  explicit operator bool() const { return file_ != nullptr; }

 private:
  friend class LiveFile;
  explicit Use(std::shared_ptr<LiveFile> file) : file_(std::move(file)) {}
  std::shared_ptr<LiveFile> file_;
};

// The file this process's connections to one path hold open.
class LiveFile : public std::enable_shared_from_this<LiveFile> {
 public:
  LiveFile(std::filesystem::path path, const platform::DatabaseFileState& state);
  LiveFile(const LiveFile&) = delete;
  LiveFile& operator=(const LiveFile&) = delete;

  // Waits while the file is being retired; a false Use once it was.
  Use use();
  bool retired() const;
  // Not retired, and a connection holds it.
  bool live() const;
  const platform::FileIdentity& identity() const { return identity_; }

 private:
  friend class Use;
  friend class Member;
  friend class Admission;
  friend struct Registry;
  friend void report_damage(LiveFile*);
  friend std::expected<Admission, std::string> admit_open(const std::filesystem::path&, ErrorLine);
  friend bool changed(const std::filesystem::path&);
  friend bool side_file_removed(const std::filesystem::path&);
  friend int checkpoint(LiveFile*, sqlite3*, int, int*, int*);
  friend void note_commit(LiveFile*);
  struct Connection {
    std::uint64_t id;
    sqlite3* db;
    std::function<void()> close;
  };
  // Waits until no connection of the file is in use and keeps new uses waiting.
  void quiesce(std::unique_lock<std::mutex>& lock);
  void resume(std::unique_lock<std::mutex>& lock);
  // With the file quiesced: checkpoints it (unless `checkpoint` is false), closes every connection.
  void retire(bool checkpoint, const ErrorLine& error_line);
  void end_use();
  // Whether the file, still at the path, is what its connections read: the header looked at, and when it
  // looks wrong, SQLite's own check through a connection (with no use of the file at work meanwhile).
  // Unlocked; may quiesce and resume the file.
  bool intact(const platform::DatabaseFileState& state);
  static int after_commit(void* file, sqlite3* db, const char* schema, int frames);
  // After a commit of this process through `db` (`wrote_file`: and a write-back of its log into the
  // file): the file's size, its time when this process wrote it, and the index's record of write-backs
  // are its own; the note beside the path names the log as it now is, and the file as this process left
  // it after its own write-back.
  void note_own_write(bool wrote_file, sqlite3* db);
  // The side file ("-wal" or "-shm") this process's connections use that was removed from the path while
  // the file is still there; empty when none was.
  std::string_view removed_side_file();

  const std::filesystem::path path_;
  const platform::FileIdentity identity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  // What the file was last seen as, or made by this process's own writes: a smaller size, or a write by
  // anyone else since (another time), has SQLite check it; its page size never changes.
  std::uint64_t size_;
  std::int64_t written_ns_;
  std::int64_t log_written_ns_ = 0;     // the log's time after this process's last commit
  std::uint32_t page_size_ = 0;         // 0: no header seen yet
  std::optional<CheckpointMark> mark_;  // as last seen; none while the index cannot be read
  int index_fd_ = -1;                   // SQLite's own descriptor of the index, never closed here
  platform::FileIdentity index_identity_;
  int log_fd_ = -1;  // SQLite's own descriptor of the log, likewise
  platform::FileIdentity log_identity_;
  std::optional<CheckpointMark> noted_mark_;  // the index's record when the note was last written
  PathEntry* entry_ = nullptr;                // the path's, kept for the life of the process
  bool doubt_ = false;    // a write was answered as of a damaged file: SQLite's check runs at the next look
  bool damaged_ = false;  // overwritten in place, as SQLite's check found
  LetGo let_go_ = LetGo::kWhenMoved;
  std::size_t uses_ = 0;
  bool quiesced_ = false;
  bool retired_ = false;
  std::uint64_t next_id_ = 0;
  std::vector<Connection> connections_;
};

// A connection's registration with its live file; goes before the connection is closed by its owner.
class Member {
 public:
  Member(std::shared_ptr<LiveFile> file, std::uint64_t id) : file_(std::move(file)), id_(id) {}
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  ~Member();
  const std::shared_ptr<LiveFile>& file() const { return file_; }

 private:
  std::shared_ptr<LiveFile> file_;
  std::uint64_t id_;
};

struct PathEntry;

// Held while one new connection to a path is opened: the opens of one path take turns.
class Admission {
 public:
  Admission(Admission&&) noexcept;
  Admission& operator=(Admission&&) = delete;
  ~Admission();

  // Whether the file at the path is one SQLite cannot read as a database (an empty file is a new one):
  // looked at through SQLite, under its locks.
  bool unreadable() const;
  // Moves the file at the path and its side files aside as "<name>.corrupt-<time>" (an ERROR line names
  // both paths and `cause`) and makes a new database in its place. Refused while another process holds
  // the file. Returns the new name.
  std::expected<std::filesystem::path, std::string> move_unreadable_aside(std::string_view cause);
  // Registers `db`, just opened at the path, with the file it holds; `close` closes the owner's
  // connection when that file is retired (never while a Use of it is held). Refused when the path no
  // longer names the file `db` holds. Notes which file the log at the path belongs to.
  std::expected<std::unique_ptr<Member>, std::string> admit(sqlite3* db, std::function<void()> close,
                                                            LetGo let_go = LetGo::kWhenMoved);

 private:
  friend std::expected<Admission, std::string> admit_open(const std::filesystem::path&, ErrorLine);
  Admission(std::filesystem::path path, std::shared_ptr<PathEntry> entry, ErrorLine error_line);
  std::filesystem::path path_;
  std::shared_ptr<PathEntry> entry_;
  ErrorLine error_line_;
  std::unique_lock<std::mutex> turn_;
};

// Called before any new connection to `path` is opened (`path` spelled the same way each time); retires
// the file the live connections hold when the path no longer names it as it was, and sets aside a log
// at the path that was written for another file; then makes a missing file (mode 0600, already in
// write-ahead-log mode), which the caller must not make itself. Refused while side files that must be set
// aside are held by another process. The Admission is held until the new connection is admitted (or given
// up).
std::expected<Admission, std::string> admit_open(const std::filesystem::path& path, ErrorLine error_line);

// Whether the file at `path` is no longer the live connections' file as it was (a look at its identity
// and header, for one who keeps a connection for long and looks before each use). False while no
// connection is live.
bool changed(const std::filesystem::path& path);

// Whether the live connections' file at `path` is still there but its log or index was removed from
// under them (changed() is true then; the next open writes the log back through them and says so).
bool side_file_removed(const std::filesystem::path& path);

// Writes the log of `db` back into its file (`mode` as sqlite3_wal_checkpoint_v2's). Checkpoints of an
// admitted connection outside SQLite's own after-commit one go through here, so that the file's time
// after them is known as this process's own write. `log_frames` and `copied_frames`, when given,
// receive the frames in the log and those written back.
int checkpoint(LiveFile* file, sqlite3* db, int mode, int* log_frames = nullptr,
               int* copied_frames = nullptr);

// A write through a connection of `file` was answered SQLITE_CORRUPT (or NOTADB): the next look at the
// path (changed(), or the next open) has SQLite check the file, and a damaged file is moved aside as an
// unreadable one is, instead of being written again and again. Null `file`: nothing.
void report_damage(LiveFile* file);

// For a connection whose commit hook its owner replaced: notes a commit of it as this process's own
// write (the registry's hook does it for the others). Null `file`: nothing.
void note_commit(LiveFile* file);

// "<name>.corrupt-<time>" beside `path`, the time in UTC to the millisecond.
std::filesystem::path corrupt_name(const std::filesystem::path& path);

}  // namespace vorlane::database_file
