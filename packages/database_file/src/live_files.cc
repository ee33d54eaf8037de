#include "vorlane/database_file/live_files.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "vorlane/platform/database_file.h"

namespace vorlane::database_file {

// The opens of one path, and the file its live connections hold.
struct PathEntry {
  std::mutex turn;  // held by an Admission
  std::mutex mu;    // guards `current`
  std::shared_ptr<LiveFile> current;
};

// The paths of the process's databases: few, and kept for the life of the process.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<PathEntry>> paths;

  static Registry& get() {
    static Registry registry;
    return registry;
  }
  std::shared_ptr<PathEntry> entry(const std::filesystem::path& path, bool create) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = paths.find(path.string());
    if (it != paths.end()) return it->second;
    if (!create) return nullptr;
    auto made = std::make_shared<PathEntry>();
    paths.emplace(path.string(), made);
    return made;
  }
};

namespace {

// What the file at a path has become, seen from the live connections' file.
enum class Change {
  kNone,
  kGone,     // removed, moved aside or replaced: another file (or none) at the path
  kInPlace,  // the same file, emptied, truncated or overwritten in place
};

// SQLite's own threshold for writing the log back into the file after a commit.
constexpr int kCheckpointFrames = 1000;

Change change_of(const std::optional<platform::DatabaseFileState>& state,
                 const platform::FileIdentity& identity, std::uint64_t largest_size,
                 std::int64_t written_ns) {
  if (!state || state->identity != identity) return Change::kGone;
  // In write-ahead-log mode only a checkpoint writes into the file, and this process's checkpoints are
  // noted: another time means another writer (a copy written over it, a truncation). The file never
  // shrinks by SQLite's writes here (no vacuum).
  if (state->empty() || state->size < largest_size || state->modified_ns != written_ns)
    return Change::kInPlace;
  return Change::kNone;
}

std::string utc_stamp() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{now - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

// The side files at `path` belong to no file there now: the index goes (it is rebuilt from the log), an
// empty log too; a log or journal with content is kept beside as "<name>.replaced-<time>-wal".
void clear_side_files(const std::filesystem::path& path, const ErrorLine& error_line) {
  const std::filesystem::path kept = with_suffix(path, ".replaced-" + utc_stamp());
  for (std::string_view suffix : platform::kDatabaseSideSuffixes) {
    const std::filesystem::path side = with_suffix(path, suffix);
    // A link, another user's file or one with a second hard link is not the old file's: left for the
    // opener's checks to refuse.
    if (!platform::check_database_side_file(side)) continue;
    auto size = platform::entry_size(side);
    if (!size) {
      if (error_line) error_line(size.error().message());
      continue;
    }
    if (!*size) continue;
    if (suffix == "-shm" || **size == 0) {
      if (auto removed = platform::remove_entry(side); !removed && error_line)
        error_line(removed.error().message());
      continue;
    }
    const std::filesystem::path to = with_suffix(kept, suffix);
    if (auto moved = platform::rename_without_replacing(side, to); !moved) {
      if (error_line) error_line(moved.error().message());
      continue;
    }
    if (error_line) {
      error_line(fmt::format("{} held changes of a database file that is no longer at {}; kept it as {}",
                             side.string(), path.string(), to.string()));
    }
  }
}

}  // namespace

// ---- Use ----

Use::~Use() {
  if (file_) file_->end_use();
}

// ---- LiveFile ----

LiveFile::LiveFile(std::filesystem::path path, const platform::DatabaseFileState& state)
    : path_(std::move(path)),
      identity_(state.identity),
      largest_size_(state.size),
      written_ns_(state.modified_ns) {}

void LiveFile::note_own_write() {
  auto state = platform::database_file_state(path_);
  if (!state || !*state || (*state)->identity != identity_) return;
  std::lock_guard<std::mutex> lock(mu_);
  largest_size_ = std::max(largest_size_, (*state)->size);
  written_ns_ = (*state)->modified_ns;
}

// In place of SQLite's own hook, which writes the log back at the same threshold.
int LiveFile::after_commit(void* file, sqlite3* db, const char* schema, int frames) {
  if (frames >= kCheckpointFrames) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    static_cast<LiveFile*>(file)->note_own_write();
  }
  return SQLITE_OK;
}

Use LiveFile::use() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return !quiesced_; });
  if (retired_) return Use(nullptr);
  ++uses_;
  return Use(shared_from_this());
}

void LiveFile::end_use() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--uses_ == 0) changed_.notify_all();
}

bool LiveFile::live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !retired_ && !connections_.empty();
}

bool LiveFile::retired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return retired_;
}

void LiveFile::quiesce(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return !quiesced_; });
  quiesced_ = true;
  changed_.wait(lock, [&] { return uses_ == 0; });
}

void LiveFile::resume(std::unique_lock<std::mutex>&) {
  quiesced_ = false;
  changed_.notify_all();
}

void LiveFile::retire(bool checkpoint, const ErrorLine& error_line) {
  if (checkpoint && !connections_.empty()) {
    // Through the connection's own descriptors: into the file it holds, wherever that now is.
    sqlite3* db = connections_.front().db;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK && error_line) {
      error_line(fmt::format("Could not write the log of the database file that was at {} back into it: {}",
                             path_.string(), sqlite3_errmsg(db)));
    }
  }
  for (Connection& c : connections_) {
    // Closing must not write the log into whatever file is at the path now, nor remove the side files.
    (void)sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    c.close();
  }
  connections_.clear();
  retired_ = true;
  quiesced_ = false;
  changed_.notify_all();
}

// ---- Member ----

Member::~Member() {
  std::lock_guard<std::mutex> lock(file_->mu_);
  auto it = std::find_if(file_->connections_.begin(), file_->connections_.end(),
                         [&](const LiveFile::Connection& c) { return c.id == id_; });
  if (it == file_->connections_.end()) return;
  (void)sqlite3_wal_hook(it->db, nullptr, nullptr);
  // The last connection to a file that is no longer at its path: SQLite would close it without writing
  // its log back (it looks for the file by path), so the log is written back here.
  if (file_->connections_.size() == 1) {
    auto state = platform::database_file_state(file_->path_);
    if (state && (!*state || (*state)->identity != file_->identity_)) {
      (void)sqlite3_wal_checkpoint_v2(it->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      (void)sqlite3_db_config(it->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
  }
  file_->connections_.erase(it);
}

// ---- Admission ----

Admission::Admission(std::filesystem::path path, std::shared_ptr<PathEntry> entry, ErrorLine error_line)
    : path_(std::move(path)),
      entry_(std::move(entry)),
      error_line_(std::move(error_line)),
      turn_(entry_->turn) {}

Admission::Admission(Admission&& other) noexcept
    : path_(std::move(other.path_)),
      entry_(std::move(other.entry_)),
      error_line_(std::move(other.error_line_)),
      turn_(std::move(other.turn_)) {}

Admission::~Admission() = default;

bool Admission::unreadable() const {
  {
    // Its connections read the file: and looking into it here would drop their locks.
    std::lock_guard<std::mutex> lock(entry_->mu);
    if (entry_->current && entry_->current->live()) return false;
  }
  auto state = platform::read_database_file_state(path_);
  return state && *state && (*state)->unreadable();
}

std::expected<std::filesystem::path, std::string> Admission::move_unreadable_aside(std::string_view cause) {
  std::shared_ptr<LiveFile> live;
  {
    std::lock_guard<std::mutex> lock(entry_->mu);
    live = std::exchange(entry_->current, nullptr);
  }
  if (live) {
    // Its connections read it as something it is no longer: nothing of theirs is written into it.
    std::unique_lock<std::mutex> lock(live->mu_);
    if (!live->retired_) {
      live->quiesce(lock);
      live->retire(false, error_line_);
    }
  }
  const std::filesystem::path aside = corrupt_name(path_);
  if (auto moved = platform::rename_without_replacing(path_, aside); !moved)
    return std::unexpected(moved.error().message());
  for (std::string_view suffix : platform::kDatabaseSideSuffixes) {
    const std::filesystem::path side = with_suffix(path_, suffix);
    auto size = platform::entry_size(side);
    if (!size || !*size) continue;
    if (auto moved = platform::rename_without_replacing(side, with_suffix(aside, suffix)); !moved)
      return std::unexpected(moved.error().message());
  }
  if (error_line_) {
    error_line_(fmt::format("Database {} is not readable ({}); moved it aside to {} and created a new one",
                            path_.string(), cause, aside.string()));
  }
  return aside;
}

std::expected<std::unique_ptr<Member>, std::string> Admission::admit(sqlite3* db,
                                                                     std::function<void()> close) {
  int moved = 1;
  if (const int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved); rc != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  auto state = platform::database_file_state(path_);
  if (!state) return std::unexpected(state.error().message());
  if (moved != 0 || !*state)
    return std::unexpected(fmt::format("{} was replaced while it was opened", path_.string()));
  std::lock_guard<std::mutex> lock(entry_->mu);
  std::shared_ptr<LiveFile> live = entry_->current;
  if (live && live->retired()) live.reset();
  if (live && live->identity_ != (*state)->identity)
    return std::unexpected(fmt::format("{} was replaced while it was opened", path_.string()));
  if (!live) {
    live = std::make_shared<LiveFile>(path_, **state);
    entry_->current = live;
  }
  std::lock_guard<std::mutex> file_lock(live->mu_);
  const std::uint64_t id = live->next_id_++;
  live->connections_.push_back(LiveFile::Connection{id, db, std::move(close)});
  // Opening may have written into the file (a schema, a checkpoint).
  live->largest_size_ = std::max(live->largest_size_, (*state)->size);
  live->written_ns_ = (*state)->modified_ns;
  (void)sqlite3_wal_hook(db, &LiveFile::after_commit, live.get());
  return std::make_unique<Member>(live, id);
}

// ---- free functions ----

std::expected<Admission, std::string> admit_open(const std::filesystem::path& path, ErrorLine error_line) {
  Admission admission(path, Registry::get().entry(path, true), std::move(error_line));
  PathEntry& entry = *admission.entry_;
  std::shared_ptr<LiveFile> live;
  {
    std::lock_guard<std::mutex> lock(entry.mu);
    // A file whose connections have all closed is no one's here any more: SQLite wrote its log back
    // as the last one closed (or, when it had been moved, the last Member did).
    if (entry.current && !entry.current->live()) entry.current.reset();
    live = entry.current;
  }
  bool cleared = false;
  if (live) {
    auto state = platform::database_file_state(path);
    if (!state) return std::unexpected(state.error().message());
    std::unique_lock<std::mutex> lock(live->mu_);
    if (!live->retired_) {
      Change change = change_of(*state, live->identity_, live->largest_size_, live->written_ns_);
      if (change == Change::kInPlace) {
        // Looked at again with no connection of the file at work: one of them may have been extending
        // the file just then.
        live->quiesce(lock);
        state = platform::database_file_state(path);
        if (!state) {
          live->resume(lock);
          return std::unexpected(state.error().message());
        }
        change = change_of(*state, live->identity_, live->largest_size_, live->written_ns_);
        if (change == Change::kNone) live->resume(lock);
      } else if (change == Change::kGone) {
        live->quiesce(lock);
      }
      if (change == Change::kNone) {
        live->largest_size_ = std::max(live->largest_size_, (*state)->size);
        return admission;
      }
      live->retire(change == Change::kGone, admission.error_line_);
      lock.unlock();
      {
        std::lock_guard<std::mutex> entry_lock(entry.mu);
        if (entry.current == live) entry.current.reset();
      }
      clear_side_files(path, admission.error_line_);
      cleared = true;
    }
  }
  if (!cleared) {
    // No connection of this process holds a file at the path: side files beside a missing or empty file
    // are another file's (left by a process that ended before it wrote them back).
    auto state = platform::database_file_state(path);
    if (!state) return std::unexpected(state.error().message());
    if (!*state || (*state)->empty()) clear_side_files(path, admission.error_line_);
  }
  return admission;
}

bool changed(const std::filesystem::path& path) {
  auto entry = Registry::get().entry(path, false);
  if (!entry) return false;
  std::shared_ptr<LiveFile> live;
  {
    std::lock_guard<std::mutex> lock(entry->mu);
    live = entry->current;
  }
  if (!live || !live->live()) return false;
  auto state = platform::database_file_state(path);
  if (!state) return false;  // cannot be looked at now: left be
  std::lock_guard<std::mutex> lock(live->mu_);
  if (live->retired_) return false;
  if (change_of(*state, live->identity_, live->largest_size_, live->written_ns_) != Change::kNone)
    return true;
  live->largest_size_ = std::max(live->largest_size_, (*state)->size);
  return false;
}

int checkpoint(LiveFile* file, sqlite3* db, int mode, int* log_frames, int* copied_frames) {
  if (db == nullptr) return SQLITE_MISUSE;  // closed as its file was let go
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, log_frames, copied_frames);
  if (file != nullptr) file->note_own_write();
  return rc;
}

std::filesystem::path corrupt_name(const std::filesystem::path& path) {
  return with_suffix(path, ".corrupt-" + utc_stamp());
}

}  // namespace vorlane::database_file
