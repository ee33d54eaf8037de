// The database files this process holds open, by the path they were opened at.
//
// SQLite finds a database's "-wal" and "-shm" files by the database's path, and inside one process its
// locks do not keep two connections to two different files at one path apart: a connection to the file
// now at a path, opened while connections to an earlier file there live, would share the earlier file's
// log and index and write its pages into the wrong file. So every new connection to a path is admitted
// here first. When the path no longer names the live connections' file (removed, moved aside, replaced),
// or that file was emptied, truncated or overwritten in place, the earlier file is retired before the
// new connection opens: checkpointed through its own connection (so a moved-aside or removed file keeps
// every committed row; skipped when the file was damaged in place), every connection to it closed, and
// the side files at the path, which can no longer belong to the file there, moved aside. A file at the
// path that SQLite cannot read is moved aside as "<name>.corrupt-<time>" with its side files, and a new
// database takes its place.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
  friend std::expected<Admission, std::string> admit_open(const std::filesystem::path&, ErrorLine);
  friend bool changed(const std::filesystem::path&);
  friend int checkpoint(LiveFile*, sqlite3*, int, int*, int*);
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
  // After a checkpoint of this process wrote into the file: its new size and time are its own.
  void note_own_write();
  static int after_commit(void* file, sqlite3* db, const char* schema, int frames);

  const std::filesystem::path path_;
  const platform::FileIdentity identity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t largest_size_;  // the largest size the file was seen at: it never shrinks by our writes
  std::int64_t written_ns_;     // its time after the last write of this process into it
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

  // Whether the file at the path is one SQLite cannot read as a database (an empty file is a new one).
  bool unreadable() const;
  // Moves the file at the path and its side files aside as "<name>.corrupt-<time>" (an ERROR line names
  // both paths and `cause`), so that a new database is created in its place. Returns the new name.
  std::expected<std::filesystem::path, std::string> move_unreadable_aside(std::string_view cause);
  // Registers `db`, just opened at the path, with the file it holds; `close` closes the owner's
  // connection when that file is retired (never while a Use of it is held). Refused when the path no
  // longer names the file `db` holds.
  std::expected<std::unique_ptr<Member>, std::string> admit(sqlite3* db, std::function<void()> close);

 private:
  friend std::expected<Admission, std::string> admit_open(const std::filesystem::path&, ErrorLine);
  Admission(std::filesystem::path path, std::shared_ptr<PathEntry> entry, ErrorLine error_line);
  std::filesystem::path path_;
  std::shared_ptr<PathEntry> entry_;
  ErrorLine error_line_;
  std::unique_lock<std::mutex> turn_;
};

// Called before any new connection to `path` is opened (`path` spelled the same way each time); retires
// the file the live connections hold when the path no longer names it as it was. The Admission is held
// until the new connection is admitted (or given up).
std::expected<Admission, std::string> admit_open(const std::filesystem::path& path, ErrorLine error_line);

// Whether the file at `path` is no longer the live connections' file as it was (a cheap look, for one
// who keeps a connection for long and looks before each use). False while no connection is live.
bool changed(const std::filesystem::path& path);

// Writes the log of `db` back into its file (`mode` as sqlite3_wal_checkpoint_v2's). Every checkpoint of
// an admitted connection outside SQLite's own after-commit one goes through here: the file's time after
// it is noted as this process's own, where another time means the file was written over in place.
// `log_frames` and `copied_frames`, when given, receive the frames in the log and those written back.
int checkpoint(LiveFile* file, sqlite3* db, int mode, int* log_frames = nullptr,
               int* copied_frames = nullptr);

// "<name>.corrupt-<time>" beside `path`, the time in UTC to the millisecond.
std::filesystem::path corrupt_name(const std::filesystem::path& path);

}  // namespace vorlane::database_file
