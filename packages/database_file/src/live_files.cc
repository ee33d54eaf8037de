#include "vorlane/database_file/live_files.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vorlane/platform/database_file.h"
#include "vorlane/platform/secure_paths.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::database_file {

// The opens of one path, and the file its live connections hold.
struct PathEntry {
  std::mutex turn;  // held by an Admission, and while the watch lets a file go
  std::mutex mu;    // guards the rest
  std::shared_ptr<LiveFile> current;
  // A file at the path that SQLite's check found damaged: moved aside at the next open.
  std::optional<platform::FileIdentity> damaged;
  // A file written over in place whose log is still to be set aside before any connection opens it.
  std::optional<platform::FileIdentity> in_place;
  // The last refusal and note fault said, so that each is said once.
  std::string last_refusal;
  std::string last_note_fault;
  std::mutex note_mu;    // the note is written by one thread at a time (its draft is the process's)
  ErrorLine error_line;  // of the last open, for what the watch meets
};

// How often every live file's path is looked at, so that a file moved, removed or replaced is let go
// soon, also by a process that only appends to it and opens nothing.
constexpr std::chrono::milliseconds kWatchInterval{1000};

// The paths of the process's databases: few, and kept for the life of the process.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<PathEntry>> paths;
  std::condition_variable_any wake;
  std::jthread watch;  // started with the first path; stopped and joined as the process ends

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
    if (!watch.joinable()) watch = std::jthread([this](std::stop_token stop) { watch_paths(stop); });
    return made;
  }
  void watch_paths(std::stop_token stop);
};

namespace {

// What the file at a path has become, seen from the live connections' file.
enum class Change {
  kNone,
  kGone,         // removed, moved aside or replaced: another file (or none) at the path
  kInPlace,      // the same file, emptied, truncated or overwritten in place
  kSideRemoved,  // the same file, its log or index removed from under its connections
};

// A side file removed from under this process's connections: they go on with SQLite's descriptor of it,
// and nothing opened by the path meets what they write (another program makes new side files there, and
// loses sight of the frames). Their log is written back into the file (still at the path) through them,
// and they are closed, so that the next connection opens the side files at the path.
std::string side_removed_text(const std::filesystem::path& path, std::string_view suffix) {
  return fmt::format(
      "{}{} was removed while this process used the database file; its changes were written back "
      "into {}, which is opened again",
      path.string(), suffix, path.string());
}

// SQLite's file header: its first 16 bytes, and where it keeps the page size, the change counter, the
// page count and the change counter the page count is valid for (all big-endian).
constexpr std::string_view kSqliteHeaderText{"SQLite format 3\0", 16};
constexpr int kHeaderBytes = 100;
constexpr std::size_t kPageSizeOffset = 16;
constexpr std::size_t kChangeCounterOffset = 24;
constexpr std::size_t kPageCountOffset = 28;
constexpr std::size_t kValidForOffset = 92;
// A stored page size of 1 means 65536.
constexpr std::uint32_t kLargestPageSize = 65536;

// SQLite's own threshold for writing the log back into the file after a commit.
constexpr int kCheckpointFrames = 1000;

// How long a look through SQLite waits for another process's write to end.
constexpr int kLookBusyMs = 5000;

// SQLite's index of the log ("-shm"): its first region, where the first copy of its header keeps the
// log's salts, and where its checkpoint record keeps the frames written back and those tried.
constexpr std::size_t kIndexInitOffset = 12;
constexpr std::size_t kIndexLastFrameOffset = 16;
constexpr std::size_t kIndexSaltOffset = 32;
constexpr std::size_t kIndexBackfillOffset = 96;
constexpr std::size_t kIndexBackfillTriedOffset = 128;
// The byte of the index a checkpoint holds a lock on while it writes the log back (any process's).
constexpr std::uint64_t kIndexCheckpointLockByte = 121;

// Beside a database: which file its log was written for.
constexpr std::string_view kLogOwnerSuffix = ".wal-owner";

std::uint32_t big_endian(const unsigned char* p, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// A database file's header as its bytes stand in the file (not as its log has it).
struct Header {
  std::uint64_t size = 0;  // of the file
  bool sqlite = false;     // begins with SQLite's header text
  std::uint32_t page_size = 0;
  std::uint32_t change_counter = 0;
  std::uint64_t declared_bytes = 0;  // page size times the page count it vouches for; 0: none
};

// Read through SQLite's own file layer: a descriptor it opens for a file that connections of this
// process hold is kept until they close (closing one would drop their locks), which no plain open can
// promise. nullopt when nothing is there.
std::expected<std::optional<Header>, std::string> read_header(const std::filesystem::path& path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return std::unexpected(std::string("no SQLite file layer"));
  sqlite3_filename name = sqlite3_create_filename(path.c_str(), "", "", 0, nullptr);
  auto* file = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  if (name == nullptr || file == nullptr) {
    sqlite3_free_filename(name);
    sqlite3_free(file);
    return std::unexpected(std::string("out of memory"));
  }
  std::memset(file, 0, static_cast<std::size_t>(vfs->szOsFile));
  int flags = 0;
  int rc = vfs->xOpen(vfs, name, file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &flags);
  std::expected<std::optional<Header>, std::string> out = std::optional<Header>{};
  if (rc == SQLITE_OK) {
    Header header;
    sqlite3_int64 size = 0;
    unsigned char bytes[kHeaderBytes] = {};
    rc = file->pMethods->xFileSize(file, &size);
    if (rc == SQLITE_OK) rc = file->pMethods->xRead(file, bytes, kHeaderBytes, 0);
    if (rc == SQLITE_IOERR_SHORT_READ) rc = SQLITE_OK;  // the missing bytes read as zeros
    if (rc == SQLITE_OK) {
      header.size = static_cast<std::uint64_t>(size);
      header.sqlite = std::memcmp(bytes, kSqliteHeaderText.data(), kSqliteHeaderText.size()) == 0;
      if (header.sqlite) {
        header.page_size = big_endian(bytes + kPageSizeOffset, 2);
        if (header.page_size == 1) header.page_size = kLargestPageSize;
        header.change_counter = big_endian(bytes + kChangeCounterOffset, 4);
        const std::uint32_t pages = big_endian(bytes + kPageCountOffset, 4);
        // The count is vouched for only by the change counter it was written with.
        if (pages != 0 && header.change_counter == big_endian(bytes + kValidForOffset, 4))
          header.declared_bytes = std::uint64_t{header.page_size} * pages;
      }
      out = header;
    } else {
      out = std::unexpected(fmt::format("read {}: {}", path.string(), sqlite3_errstr(rc)));
    }
  } else if (platform::entry_size(path).value_or(std::nullopt).has_value()) {
    out = std::unexpected(fmt::format("open {}: {}", path.string(), sqlite3_errstr(rc)));
  }
  if (file->pMethods != nullptr) file->pMethods->xClose(file);
  sqlite3_free(file);
  sqlite3_free_filename(name);
  return out;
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

// Whether another process holds the database at `path` or its index (SQLite's locks on them).
std::expected<bool, std::string> held_elsewhere(const std::filesystem::path& path) {
  for (std::string_view suffix : {std::string_view(), std::string_view("-shm"), std::string_view("-wal")}) {
    auto held = platform::locked_by_another_process(with_suffix(path, suffix));
    if (!held) return std::unexpected(held.error().message());
    if (*held) return true;
  }
  return false;
}

std::string held_text(const std::filesystem::path& path) {
  return fmt::format("{} is in use by another process; it is looked at again at the next open",
                     path.string());
}

// The side files at `path` belong to no file there now: the index goes (it is rebuilt from the log), an
// empty log too; a log or journal with content is kept beside as "<name>.replaced-<time>-wal". Refused,
// touching nothing, while another process holds them.
// `even_held`: also while another process holds them for a file that is no longer at the path (it keeps
// its own descriptors of them; SQLite neither writes back into nor deletes the side files of a file that
// moved, so they are never touched through the path again).
// Why side files are set aside: the file they were written for is no longer at the path (or none is
// there), or they were written for another file than the one there (said before they are set aside).
enum class SetAside { kNoFile, kAnotherFile };

std::expected<void, std::string> clear_side_files(const std::filesystem::path& path,
                                                  const ErrorLine& error_line,
                                                  SetAside why = SetAside::kNoFile, bool even_held = false) {
  for (std::string_view suffix : platform::kDatabaseSideSuffixes) {
    if (even_held) break;
    auto held = platform::locked_by_another_process(with_suffix(path, suffix));
    if (!held) return std::unexpected(held.error().message());
    if (*held) return std::unexpected(held_text(with_suffix(path, suffix)));
  }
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
    if (error_line && why == SetAside::kNoFile) {
      error_line(fmt::format("{} held changes of a database file that is no longer at {}; kept it as {}",
                             side.string(), path.string(), to.string()));
    } else if (error_line) {
      error_line(fmt::format("{} was kept as {}", side.string(), to.string()));
    }
  }
  (void)platform::remove_entry(with_suffix(path, kLogOwnerSuffix));
  return {};
}

// ---- the log at a path, as SQLite's recovery would read it ----

constexpr std::uint32_t kLogMagic = 0x377f0682;  // the low bit: checksums of big-endian words
constexpr std::size_t kLogHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;

std::uint32_t word(const unsigned char* p, bool big) {
  return big ? big_endian(p, 4)
             : static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// SQLite's checksum of the log: two sums over pairs of 32-bit words, carried from one frame to the next.
void log_checksum(const unsigned char* p, std::size_t bytes, bool big, std::uint32_t sum[2]) {
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    sum[0] += word(p + i, big) + sum[1];
    sum[1] += word(p + i + 4, big) + sum[0];
  }
}

// The committed frames of a log: those SQLite's recovery reads.
struct LogContent {
  std::uint32_t page_size = 0;
  unsigned char salts[8] = {};
  std::vector<std::uint32_t> pages;  // the page each committed frame holds, in order
  // For each committed frame, the fewest pages the database had at any commit from that frame on: a
  // checkpoint copies no page past the size of the database at the commit it copies up to.
  std::vector<std::uint32_t> fewest_pages_after;
};

// A log's header, as SQLite's recovery reads it: the byte order of its checksums, its page size, its
// salts and the checksum its first frame continues. None when it is not a whole header.
struct LogHeader {
  bool big = false;
  std::uint32_t page_size = 0;
  unsigned char salts[8] = {};
  std::uint32_t sum[2] = {0, 0};
};

std::optional<LogHeader> read_log_header(const platform::UniqueFd& fd) {
  unsigned char bytes[kLogHeaderBytes];
  if (::pread(fd.get(), bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  const std::uint32_t magic = big_endian(bytes, 4);
  if ((magic & ~1u) != kLogMagic) return std::nullopt;
  LogHeader out;
  out.big = (magic & 1u) != 0;
  out.page_size = big_endian(bytes + 8, 4);
  if (out.page_size < 512 || out.page_size > kLargestPageSize || (out.page_size & (out.page_size - 1)) != 0)
    return std::nullopt;
  std::memcpy(out.salts, bytes + 16, sizeof out.salts);
  log_checksum(bytes, 24, out.big, out.sum);
  if (out.sum[0] != big_endian(bytes + 24, 4) || out.sum[1] != big_endian(bytes + 28, 4)) return std::nullopt;
  return out;
}

// The salts of a log's header as one pair (SQLite makes them anew each time it starts the log over).
std::pair<std::uint32_t, std::uint32_t> salts_of(const unsigned char* salts) {
  return {big_endian(salts, 4), big_endian(salts + 4, 4)};
}

// Reads the log open at `fd` as SQLite's recovery does: its header, then frames while each carries the
// header's salts and continues its checksum, up to the last commit. A log that cannot be read counts as
// none.
std::optional<LogContent> read_log(const platform::UniqueFd& fd) {
  const auto header = read_log_header(fd);
  if (!header) return std::nullopt;
  const bool big = header->big;
  LogContent out;
  out.page_size = header->page_size;
  std::memcpy(out.salts, header->salts, sizeof out.salts);
  std::uint32_t sum[2] = {header->sum[0], header->sum[1]};
  std::vector<unsigned char> frame(kFrameHeaderBytes + out.page_size);
  std::vector<std::uint32_t> pages;
  std::vector<std::uint32_t> commit_sizes(1, 0);  // per frame: the size its commit left, 0 while none
  for (std::size_t n = 0;; ++n) {
    const off_t at = static_cast<off_t>(kLogHeaderBytes + n * frame.size());
    if (::pread(fd.get(), frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size())) break;
    if (std::memcmp(frame.data() + 8, out.salts, sizeof out.salts) != 0) break;  // an earlier log's frame
    log_checksum(frame.data(), 8, big, sum);
    log_checksum(frame.data() + kFrameHeaderBytes, out.page_size, big, sum);
    if (sum[0] != big_endian(frame.data() + 16, 4) || sum[1] != big_endian(frame.data() + 20, 4)) break;
    pages.push_back(big_endian(frame.data(), 4));
    // A commit's frame holds the database's size in pages after it: what came before it counts.
    if (const std::uint32_t size = big_endian(frame.data() + 4, 4); size != 0) {
      out.pages = pages;
      commit_sizes.resize(pages.size(), 0);
      commit_sizes.back() = size;
    }
  }
  commit_sizes.resize(out.pages.size());
  out.fewest_pages_after.resize(out.pages.size());
  std::uint32_t fewest = UINT32_MAX;
  for (std::size_t n = out.pages.size(); n-- > 0;) {
    if (commit_sizes[n] != 0) fewest = std::min(fewest, commit_sizes[n]);
    out.fewest_pages_after[n] = fewest;
  }
  return out;
}

// What SQLite's index of a log records of it: the frames it holds (mxFrame), those written back into the
// file (nBackfill) and those a checkpoint set out to write back (nBackfillAttempted: set before it copies,
// so a checkpoint cut short leaves it past nBackfill).
struct IndexRecord {
  std::uint32_t last = 0;
  std::uint32_t backfilled = 0;
  std::uint32_t tried = 0;
};

// The index's record when the index is whole and of this log (its two header copies agree and carry the
// log's salts); nullopt otherwise.
std::optional<IndexRecord> index_record(const std::filesystem::path& index, const LogContent& log) {
  platform::UniqueFd fd(::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char bytes[kIndexBackfillTriedOffset + 4];
  if (::pread(fd.get(), bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  constexpr std::size_t kHeaderCopy = 48;
  if (std::memcmp(bytes, bytes + kHeaderCopy, kHeaderCopy) != 0 || bytes[kIndexInitOffset] != 1 ||
      std::memcmp(bytes + kIndexSaltOffset, log.salts, sizeof log.salts) != 0)
    return std::nullopt;
  IndexRecord out;
  // The index is in the machine's own byte order.
  std::memcpy(&out.last, bytes + kIndexLastFrameOffset, 4);
  std::memcpy(&out.backfilled, bytes + kIndexBackfillOffset, 4);
  std::memcpy(&out.tried, bytes + kIndexBackfillTriedOffset, 4);
  if (out.backfilled > out.last || out.last > log.pages.size()) return std::nullopt;
  return out;
}

// Bytes of the database file, read through SQLite's own file layer (see read_header).
bool read_file_bytes(const std::filesystem::path& path, std::uint64_t offset, std::span<unsigned char> out) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr) return false;
  sqlite3_filename name = sqlite3_create_filename(path.c_str(), "", "", 0, nullptr);
  auto* file = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  bool read = false;
  if (name != nullptr && file != nullptr) {
    std::memset(file, 0, static_cast<std::size_t>(vfs->szOsFile));
    int flags = 0;
    if (vfs->xOpen(vfs, name, file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &flags) == SQLITE_OK)
      read = file->pMethods->xRead(file, out.data(), static_cast<int>(out.size()),
                                   static_cast<sqlite3_int64>(offset)) == SQLITE_OK;
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
  }
  sqlite3_free(file);
  sqlite3_free_filename(name);
  return read;
}

// What the file's pages tell of whether a log was written for it.
enum class Proof {
  kNothing,   // no page the log proves was written back (none written back, or no index of this log)
  kAgree,     // every such page holds the log's image of it
  kDisagree,  // one does not
};

// Whether the file at `path` holds what the log open at `log_fd` proves was written back into it. SQLite
// records nothing of which file a log belongs to, but its index records how many of the log's frames
// were written back (`record.backfilled`). That is no promise for every page among them: a checkpoint
// skips a page whose newest frame lies past a reader's snapshot, and one cut short copies pages past the
// record. What holds: a page whose newest frame in the whole log is among those written back was copied
// from that frame and written by nothing since (a later checkpoint copies only frames past the record),
// unless a commit after it left the database smaller than the page. Only such pages are compared.
Proof pages_written_back(const std::filesystem::path& path, const platform::UniqueFd& log_fd,
                         const LogContent& log, const IndexRecord& record) {
  std::map<std::uint32_t, std::size_t> newest;  // page -> its newest frame
  for (std::size_t n = 0; n < log.pages.size(); ++n) newest[log.pages[n]] = n;
  std::vector<unsigned char> image(log.page_size);
  std::vector<unsigned char> in_file(log.page_size);
  Proof out = Proof::kNothing;
  for (const auto& [page, frame] : newest) {
    if (frame >= record.backfilled || page > log.fewest_pages_after[frame]) continue;
    const off_t at =
        static_cast<off_t>(kLogHeaderBytes + frame * (kFrameHeaderBytes + log.page_size) + kFrameHeaderBytes);
    if (::pread(log_fd.get(), image.data(), image.size(), at) != static_cast<ssize_t>(image.size()))
      return Proof::kNothing;
    if (!read_file_bytes(path, std::uint64_t{page - 1} * log.page_size, in_file) || image != in_file)
      return Proof::kDisagree;
    out = Proof::kAgree;
  }
  return out;
}

// What SQLite reads of a file through a connection of its own, no page of it cached.
enum class Reading {
  kReadable,
  kUnreadable,  // not a database, or a damaged one
  kUnknown,     // could not be looked at now (busy, gone): left be
  kUndecided,   // the check did not end within its bound
};

bool step_all(sqlite3* db, const std::string& sql, std::vector<std::string>* first_column = nullptr) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (first_column != nullptr) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      first_column->push_back(text != nullptr ? text : "");
    }
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

// A connection of its own to the file at `path` for a look, which writes nothing back as it closes;
// null when it cannot be opened now.
sqlite3* open_for_a_look(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_extended_result_codes(db, 1);
  (void)sqlite3_busy_timeout(db, kLookBusyMs);
  return db;
}

// Makes a new database file at `path`: whole and already in write-ahead-log mode under a draft name
// beside it (mode 0600), then linked to the path unless an entry is there by then (another process's
// new file, which is kept). A connection that joined a file still in rollback mode would open a log by
// the path's name once it saw the file turned to write-ahead-log mode, whichever file the path names by
// then, and write that log back into its own file; no connection of anyone's meets a file of ours so.
std::expected<void, std::string> make_new_file(const std::filesystem::path& path) {
  const std::filesystem::path draft = platform::fresh_draft(path);
  auto remove_draft = [&draft] {
    (void)platform::remove_entry(draft);
    for (std::string_view suffix : platform::kDatabaseSideSuffixes)
      (void)platform::remove_entry(with_suffix(draft, suffix));
  };
  if (auto made = platform::prepare_database_file(draft); !made)
    return std::unexpected(made.error().message());
  sqlite3* db = nullptr;
  std::vector<std::string> mode;
  const int rc = sqlite3_open_v2(draft.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  const bool turned = rc == SQLITE_OK && step_all(db, "PRAGMA journal_mode=WAL", &mode) && mode.size() == 1 &&
                      mode[0] == "wal";
  const std::string failure = fmt::format("cannot make a new database file at {}: {}", draft.string(),
                                          db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  if (sqlite3_close(db) != SQLITE_OK || !turned) {
    remove_draft();
    return std::unexpected(failure);
  }
  if (auto linked = platform::rename_without_replacing(draft, path); !linked) {
    remove_draft();
    if (linked.error().code != EEXIST) return std::unexpected(linked.error().message());
  }
  return {};
}

// In one read transaction, which no other process's write-back of its log writes under: the schema,
// the first and the last row of every table (the pages a file written over in place under a live log
// shows first), and with `every_page` SQLite's integrity check of every page and index. When no log holds
// pages, the file alone is the database, and its size is checked against its header.
Reading read_through_sqlite(const std::filesystem::path& path, bool every_page) {
  sqlite3* db = open_for_a_look(path);
  if (db == nullptr) return Reading::kUnknown;
  std::vector<std::string> tables;
  bool read = step_all(db, "BEGIN") &&
              step_all(db,
                       "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
                       "sql NOT LIKE '%WITHOUT ROWID%'",
                       &tables);
  for (std::size_t i = 0; read && i < tables.size(); ++i) {
    std::string quoted;
    for (char c : tables[i]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    read = step_all(db, fmt::format("SELECT min(rowid) FROM \"{}\"", quoted)) &&
           step_all(db, fmt::format("SELECT max(rowid) FROM \"{}\"", quoted));
  }
  if (read && every_page) {
    std::vector<std::string> check;
    read = step_all(db, "PRAGMA integrity_check", &check);
    if (read && check != std::vector<std::string>{"ok"}) {
      (void)sqlite3_close(db);
      return Reading::kUnreadable;
    }
  }
  Reading out = Reading::kReadable;
  if (!read) {
    const int primary = sqlite3_extended_errcode(db) & 0xff;
    out = primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? Reading::kUnreadable : Reading::kUnknown;
  } else if (auto log = platform::entry_size(with_suffix(path, "-wal")); log && (!*log || **log == 0)) {
    auto header = read_header(path);
    if (header && *header && (*header)->size < (*header)->declared_bytes) out = Reading::kUnreadable;
  }
  (void)step_all(db, "ROLLBACK");
  sqlite3_close(db);
  return out;
}

// How long the trial of a log of doubtful origin may keep other programs out of the file once SQLite has
// read the log in: past it, the trial is given up and SQLite's own reading stands.
constexpr std::chrono::milliseconds kTrialBound{500};

// With the log at the path read into it, as a first connection's recovery reads it, in SQLite's
// exclusive locking mode: the log's index is kept in this connection's memory, no other connection may
// open the file meanwhile (none writes a log back into it while it is judged), and closing writes
// nothing back. The judgement is SQLite's check of every page and index through it, given up (kUnknown)
// once it has run for `bound`, so that a large file is never locked for long.
Reading read_whole_with_log(const std::filesystem::path& path, std::chrono::milliseconds bound) {
  sqlite3* db = open_for_a_look(path);
  if (db == nullptr) return Reading::kUnknown;
  std::vector<std::string> check;
  Reading out = Reading::kUnknown;
  if (step_all(db, "PRAGMA locking_mode = EXCLUSIVE") && step_all(db, "SELECT count(*) FROM sqlite_schema")) {
    // The log is read in (the schema read above); from here the check runs against the bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    sqlite3_progress_handler(
        db, 1000,
        [](void* until) {
          return std::chrono::steady_clock::now() >
                         *static_cast<std::chrono::steady_clock::time_point*>(until)
                     ? 1
                     : 0;
        },
        const_cast<std::chrono::steady_clock::time_point*>(&deadline));
    if (step_all(db, "PRAGMA integrity_check", &check)) {
      out = check == std::vector<std::string>{"ok"} ? Reading::kReadable : Reading::kUnreadable;
    } else {
      const int primary = sqlite3_extended_errcode(db) & 0xff;
      if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) out = Reading::kUnreadable;
      if (primary == SQLITE_INTERRUPT) out = Reading::kUndecided;
    }
  } else {
    const int primary = sqlite3_extended_errcode(db) & 0xff;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) out = Reading::kUnreadable;
  }
  sqlite3_close(db);
  return out;
}

// The ways a database's index and log at a path stand towards the file there, for a new connection of a
// process that holds no connection to that file.
std::expected<void, std::string> settle_side_files(const std::filesystem::path& path, PathEntry& entry,
                                                   const ErrorLine& error_line) {
  const std::filesystem::path index = with_suffix(path, "-shm");
  const std::filesystem::path log = with_suffix(path, "-wal");
  auto state = platform::database_file_state(path);
  if (!state) return std::unexpected(state.error().message());
  auto holders = platform::lock_holders(std::vector<std::filesystem::path>{path, index});
  if (!holders) return std::unexpected(holders.error().message());
  const std::vector<int>& file_holders = (*holders)[0];
  const std::vector<int>& index_holders = (*holders)[1];
  auto say_once = [&](std::string& last, const std::string& text) {
    std::lock_guard<std::mutex> lock(entry.mu);
    if (last == text) return;
    last = text;
    if (error_line) error_line(text);
  };
  if (!index_holders.empty()) {
    // Connections live on the index: SQLite joins them and reads no log anew. That is right only when
    // they are connections to the file at the path (each holds a lock on the file it uses).
    const bool theirs = *state && std::includes(file_holders.begin(), file_holders.end(),
                                                index_holders.begin(), index_holders.end());
    if (theirs) {
      std::lock_guard<std::mutex> lock(entry.mu);
      entry.last_refusal.clear();
      return {};
    }
    // A holder that holds no file at the path uses these side files for a file that was moved or
    // removed (another instance lets it go within a second; another program's reader may keep it for
    // hours). They are set aside for it: it goes on with its own descriptors of them, and the file at
    // the path gets its own.
    const int holder = *std::find_if(index_holders.begin(), index_holders.end(), [&](int pid) {
      return !std::binary_search(file_holders.begin(), file_holders.end(), pid);
    });
    say_once(entry.last_refusal,
             fmt::format("{} is in use by another process (pid {}) for a database file that is no longer at "
                         "{}; setting the side files there aside",
                         index.string(), holder, path.string()));
    return clear_side_files(path, error_line, SetAside::kNoFile, true);
  }
  {
    std::lock_guard<std::mutex> lock(entry.mu);
    entry.last_refusal.clear();
  }
  if (!*state || (*state)->empty()) {
    // A file being made by another process (it holds it) is SQLite's to finish; otherwise side files
    // beside a missing or empty file are another file's, left by a process that ended.
    if (!file_holders.empty()) return {};
    return clear_side_files(path, error_line);
  }
  // No connection lives: the next one reads the log at the path into the file there. Only a log written
  // for that file may be.
  auto log_state = platform::database_file_state(log);
  if (!log_state) return std::unexpected(log_state.error().message());
  if (!*log_state || (*log_state)->empty()) return {};
  platform::UniqueFd log_fd(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!log_fd.valid()) return {};  // SQLite cannot read it either
  const auto content = read_log(log_fd);
  if (!content || content->pages.empty()) return {};  // SQLite reads nothing of it
  // A crash alone, a clean stop, anyone's checkpoint (done, cut short, or still copying when its process
  // was killed) leave a log that is the file's: SQLite's own recovery reads it in, and so does this. The
  // log is set aside only on proof that it was written for another file:
  // - the note beside the path names this log as it still is (its inode and its salts, which SQLite makes
  //   anew each time it starts the log over) for another file (a `mv` of a backup over the path);
  // - or for this file, with the file's fingerprint as the log's writer last left it, which the file no
  //   longer matches, and pages the log proves were written back disagree with the file (a `cp` over it).
  // Where nothing proves it either way, SQLite's check of the file with the log decides, within a bound.
  auto set_aside = [&]() -> std::expected<void, std::string> {
    if (error_line) {
      error_line(fmt::format("{} was written for another database file than the one at {}; setting it aside",
                             log.string(), path.string()));
    }
    return clear_side_files(path, error_line, SetAside::kAnotherFile);
  };
  auto noted = platform::read_log_owner(with_suffix(path, kLogOwnerSuffix));
  const platform::LogOwner* owner = nullptr;
  if (noted && *noted && (*noted)->salts && (*noted)->log == (*log_state)->identity &&
      *(*noted)->salts == salts_of(content->salts))
    owner = &**noted;
  if (owner != nullptr && owner->database != (*state)->identity) return set_aside();
  const auto record = index_record(index, *content);
  const Proof proof = record ? pages_written_back(path, log_fd, *content, *record) : Proof::kNothing;
  if (proof == Proof::kAgree) return {};
  if (owner != nullptr && owner->fingerprint) {
    const platform::FileFingerprint now{(*state)->size, (*state)->modified_ns, (*state)->changed_ns};
    // As its writer left it: nothing has written the file since.
    if (*owner->fingerprint == now) return {};
    if (proof == Proof::kDisagree) return set_aside();
    // Written since, by a checkpoint of this log that the index records (one cut short included).
    if (record && (record->tried > 0 || record->backfilled > 0)) return {};
  }
  // Nothing proves it: SQLite decides. A log the file reads whole with stays, and so does one whose check
  // ran past its bound (SQLite's own reading, as any program's first connection would read it).
  const Reading with_log = read_whole_with_log(path, kTrialBound);
  if (with_log == Reading::kUnknown)
    return std::unexpected(
        fmt::format("{} could not be looked at now (another process uses it); it is looked "
                    "at again at the next open",
                    path.string()));
  if (with_log != Reading::kUnreadable) return {};
  return set_aside();
}

// SQLite's own descriptor of the side file at `side` (its index or its log), found among the process's
// descriptors (-1: none). It is read with pread and fstat and never closed here: closing any descriptor
// of a file drops every lock the process holds on it, SQLite's included, and opening the index anew
// through SQLite's file layer would make one at the path of a file that is gone.
int find_side_descriptor(const std::filesystem::path& side, platform::FileIdentity* identity) {
  struct stat want {};
  if (::lstat(side.c_str(), &want) != 0 || !S_ISREG(want.st_mode)) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = std::stoi(name);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
      *identity = platform::FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                         static_cast<std::uint64_t>(st.st_ino)};
      return fd;
    }
  }
  return -1;
}

// What SQLite's index records of the write-backs of the log into the file: the log's salts (new with
// each new log) and the count of frames written back (SQLite's nBackfill, and the count it tried). A
// write of the file by anyone's checkpoint changes one of them; a write that is no checkpoint does not.
// Read through SQLite's own descriptor of the index (above), when it is still that file.
std::optional<CheckpointMark> checkpoint_mark(int fd, const platform::FileIdentity& identity) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != identity.device ||
      static_cast<std::uint64_t>(st.st_ino) != identity.inode)
    return std::nullopt;
  unsigned char bytes[kIndexBackfillTriedOffset + 4];
  if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  auto at = [&](std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes + offset, 4);  // the index is in the machine's own byte order
    return v;
  };
  return CheckpointMark{at(kIndexSaltOffset), at(kIndexSaltOffset + 4), at(kIndexBackfillOffset),
                        at(kIndexBackfillTriedOffset)};
}

// Whether `fd` is still the descriptor of the file `identity` names.
bool descriptor_of(int fd, const platform::FileIdentity& identity, struct stat* st) {
  return fd >= 0 && ::fstat(fd, st) == 0 && static_cast<std::uint64_t>(st->st_dev) == identity.device &&
         static_cast<std::uint64_t>(st->st_ino) == identity.inode;
}

// Notes beside `path` that the log there was written for the file `file` (its identity), as that file
// now is (its fingerprint). What is there and is no note is said once; a folder there stays, and no note
// is kept while it does.
void note_log_owner(const std::filesystem::path& path, const platform::DatabaseFileState& file,
                    PathEntry& entry, const ErrorLine& error_line) {
  platform::UniqueFd log_fd(
      ::open(with_suffix(path, "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!log_fd.valid() || ::fstat(log_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  platform::LogOwner owner{
      platform::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      file.identity, std::nullopt, std::nullopt};
  if (const auto header = read_log_header(log_fd)) {
    owner.salts = salts_of(header->salts);
    owner.fingerprint = platform::FileFingerprint{file.size, file.modified_ns, file.changed_ns};
  }
  const std::filesystem::path note = with_suffix(path, kLogOwnerSuffix);
  std::lock_guard<std::mutex> writing(entry.note_mu);
  auto say_once = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(entry.mu);
    if (entry.last_note_fault == text) return;
    entry.last_note_fault = text;
    if (error_line) error_line(text);
  };
  auto noted = platform::read_log_owner(note);
  if (!noted) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(note, ec))) {
      say_once(noted.error() +
               "; no note of which file the log beside it belongs to is kept while it is there");
      return;
    }
    // What is no note there (a FIFO, garbage) goes, so that the note can be written.
    say_once(noted.error() + "; it is written anew");
    (void)platform::remove_entry(note);
  } else if (*noted == owner) {
    return;
  }
  if (auto written = platform::write_log_owner(note, owner); !written) say_once(written.error().message());
}

}  // namespace

// ---- Registry ----

void Registry::watch_paths(std::stop_token stop) {
  std::mutex sleeping;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(sleeping);
      wake.wait_for(lock, stop, kWatchInterval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::vector<std::pair<std::filesystem::path, std::shared_ptr<PathEntry>>> entries;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& [path, entry] : paths) entries.emplace_back(path, entry);
    }
    for (const auto& [path, entry] : entries) {
      // An open of the path now lets the file go itself.
      std::unique_lock<std::mutex> turn(entry->turn, std::try_to_lock);
      if (!turn.owns_lock()) continue;
      std::shared_ptr<LiveFile> live;
      ErrorLine error_line;
      {
        std::lock_guard<std::mutex> lock(entry->mu);
        live = entry->current;
        error_line = entry->error_line;
      }
      if (!live || !live->live()) continue;
      auto state = platform::database_file_state(path);
      if (!state) continue;
      std::string_view removed;
      if (*state && (*state)->identity == live->identity_ && (removed = live->removed_side_file()).empty())
        continue;
      // Removed, moved aside or replaced: its log written back into it, its connections closed, so that
      // the side files at the path (its own, when only the file was moved) are held no longer. Its log or
      // index removed: the same, and the next connection opens the side files at the path.
      std::unique_lock<std::mutex> lock(live->mu_);
      if (live->retired_ || live->let_go_ != LetGo::kWhenMoved) continue;
      live->quiesce(lock);
      live->retire(true, error_line);
      if (!removed.empty() && error_line) error_line(side_removed_text(path, removed));
    }
  }
}

// ---- Use ----

Use::~Use() {
  if (file_) file_->end_use();
}

// ---- LiveFile ----

LiveFile::LiveFile(std::filesystem::path path, const platform::DatabaseFileState& state)
    : path_(std::move(path)), identity_(state.identity), size_(state.size), written_ns_(state.modified_ns) {}

// In place of SQLite's own hook, which writes the log back at the same threshold: what this process's
// commits and write-backs made of the file is its own, not a change to look into.
int LiveFile::after_commit(void* file, sqlite3* db, const char* schema, int frames) {
  if (frames >= kCheckpointFrames)
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  static_cast<LiveFile*>(file)->note_own_write(frames >= kCheckpointFrames, db);
  return SQLITE_OK;
}

void LiveFile::note_own_write(bool wrote_file, sqlite3*) {
  auto state = platform::database_file_state(path_);
  if (!state || !*state || (*state)->identity != identity_) return;
  const auto log = platform::database_file_state(with_suffix(path_, "-wal"));
  std::unique_lock<std::mutex> lock(mu_);
  if (retired_) return;
  // A checkpoint since the last look, this process's or another's, explains the file as it is now; the
  // index's record is kept as of this commit, so that the next look compares with it.
  const std::optional<CheckpointMark> mark = checkpoint_mark(index_fd_, index_identity_);
  if (wrote_file || (mark && mark != mark_)) {
    size_ = (*state)->size;
    written_ns_ = (*state)->modified_ns;
  } else {
    size_ = std::max(size_, (*state)->size);
  }
  if (mark) mark_ = mark;
  if (log && *log) log_written_ns_ = (*log)->modified_ns;
  // The note follows the log: anew once SQLite started it over (new salts), and with the file's
  // fingerprint after each write-back of this process's.
  const bool started_over =
      mark && (!noted_mark_ || mark->salt1 != noted_mark_->salt1 || mark->salt2 != noted_mark_->salt2);
  if (entry_ == nullptr || !(wrote_file || started_over)) return;
  noted_mark_ = mark;
  if (struct stat st{}; !descriptor_of(log_fd_, log_identity_, &st))
    log_fd_ = find_side_descriptor(with_suffix(path_, "-wal"), &log_identity_);
  lock.unlock();  // the path's entry is locked before a file's, never after
  ErrorLine error_line;
  {
    std::lock_guard<std::mutex> entry_lock(entry_->mu);
    error_line = entry_->error_line;
  }
  if (auto now = platform::database_file_state(path_); now && *now && (*now)->identity == identity_)
    note_log_owner(path_, **now, *entry_, error_line);
}

std::string_view LiveFile::removed_side_file() {
  std::lock_guard<std::mutex> lock(mu_);
  if (retired_) return {};
  struct stat st {};
  if (descriptor_of(log_fd_, log_identity_, &st) && st.st_nlink == 0) return "-wal";
  if (descriptor_of(index_fd_, index_identity_, &st) && st.st_nlink == 0) return "-shm";
  return {};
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

bool LiveFile::intact(const platform::DatabaseFileState& state) {
  // SQLite writes a whole first page, and never writes one that is not its own header or has another
  // page size (which cannot change in write-ahead-log mode): such a header is a write in place by someone
  // else. Looked at again once this process's connections are idle, in case the first read met another
  // process's write of that page half done.
  auto written_over = [&](const std::expected<std::optional<Header>, std::string>& header) {
    if (!header || !*header || page_size_ == 0) return false;  // not looked at, or no header seen yet
    return !(*header)->sqlite || (*header)->page_size != page_size_;
  };
  auto header = read_header(path_);
  std::unique_lock<std::mutex> lock(mu_);
  if (retired_ || damaged_) return !damaged_;
  if (written_over(header)) {
    quiesce(lock);
    lock.unlock();
    header = read_header(path_);
    lock.lock();
    resume(lock);
    if (written_over(header)) damaged_ = true;
  } else if (doubt_ || state.size < size_ || state.modified_ns != written_ns_) {
    // Smaller, or written by someone other than this process since its last write. Only a checkpoint
    // writes a file in write-ahead-log mode, and SQLite's index records each one (by anyone): a change
    // of that record explains the write, and nothing more is looked at. A write it does not explain is
    // someone writing over the file outside SQLite (a copy over it in place, a truncation): SQLite's
    // check of every page and index, through a connection with nothing cached, tells whether the file
    // is still one, and only then runs. Without an index to read, a log written by someone else since
    // this process's last commit explains it.
    const std::optional<CheckpointMark> mark = checkpoint_mark(index_fd_, index_identity_);
    bool explained = false;
    if (!doubt_ && mark && mark_) {
      explained = *mark != *mark_;
    } else if (!doubt_ && !mark) {
      const auto log = platform::database_file_state(with_suffix(path_, "-wal"));
      explained = log && *log && (*log)->modified_ns != log_written_ns_;
    }
    if (!explained && !doubt_) {
      // Another process's checkpoint still copying: it holds the index's checkpoint lock, and records
      // what it wrote back only once it is done.
      const auto copying = platform::byte_lock_holders(with_suffix(path_, "-shm"), kIndexCheckpointLockByte);
      explained = copying && !copying->empty();
    }
    if (!explained) {
      // With no commit of this process under way, so that its own last one has been noted.
      quiesce(lock);
      lock.unlock();
      if (read_through_sqlite(path_, true) == Reading::kUnreadable) damaged_ = true;
      lock.lock();
      // The connections' cached pages may be of what was there before (SQLite trusts its cache while the
      // log's index is unchanged, and a write in place does not change it): dropped, so that every page
      // is read again as it now is.
      if (!damaged_) {
        for (const Connection& c : connections_) (void)sqlite3_db_release_memory(c.db);
      }
      doubt_ = false;
      resume(lock);
    }
    mark_ = checkpoint_mark(index_fd_, index_identity_);
    if (const auto log = platform::database_file_state(with_suffix(path_, "-wal")); log && *log)
      log_written_ns_ = (*log)->modified_ns;
  }
  if (damaged_) return false;
  size_ = state.size;
  written_ns_ = state.modified_ns;
  if (header && *header && (*header)->sqlite) page_size_ = (*header)->page_size;
  return true;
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
  // The last connection to a file that is no longer at its path: SQLite would close it without writing
  // its log back (it looks for the file by path), so the log is written back here.
  if (file_->connections_.size() == 1) {
    auto state = platform::database_file_state(file_->path_);
    if (state && (!*state || (*state)->identity != file_->identity_)) {
      (void)sqlite3_wal_checkpoint_v2(it->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      (void)sqlite3_db_config(it->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
  }
  (void)sqlite3_wal_hook(it->db, nullptr, nullptr);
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
  auto state = platform::database_file_state(path_);
  if (!state || !*state || (*state)->empty()) return false;
  {
    // Its connections read the file, and judged it when this admission began.
    std::lock_guard<std::mutex> lock(entry_->mu);
    if (entry_->damaged == (*state)->identity) return true;
    if (entry_->current && entry_->current->live()) return false;
  }
  // Side files that are links or another user's are the opener's to refuse, before SQLite touches them.
  if (!platform::check_database_file(path_) || !platform::check_database_side_files(path_)) return false;
  return read_through_sqlite(path_, false) == Reading::kUnreadable;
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
  auto held = held_elsewhere(path_);
  if (!held) return std::unexpected(held.error());
  if (*held) {
    const std::string text =
        fmt::format("Database {} is not readable ({}), but {}", path_.string(), cause, held_text(path_));
    if (error_line_) error_line_(text);
    return std::unexpected(text);
  }
  // The log and journal go first, the file last: a crash between the steps leaves the unreadable file
  // at the path (moved at the next open), never a log beside a new file that was not written for it.
  const std::filesystem::path aside = corrupt_name(path_);
  for (std::string_view suffix : platform::kDatabaseSideSuffixes) {
    const std::filesystem::path side = with_suffix(path_, suffix);
    auto size = platform::entry_size(side);
    if (!size || !*size) continue;
    // The index is rebuilt from the log; an empty log holds nothing.
    if (suffix == "-shm" || **size == 0) {
      (void)platform::remove_entry(side);
      continue;
    }
    if (auto moved = platform::rename_without_replacing(side, with_suffix(aside, suffix)); !moved)
      return std::unexpected(moved.error().message());
  }
  if (auto moved = platform::rename_without_replacing(path_, aside); !moved)
    return std::unexpected(moved.error().message());
  (void)platform::remove_entry(with_suffix(path_, kLogOwnerSuffix));
  {
    std::lock_guard<std::mutex> lock(entry_->mu);
    entry_->damaged.reset();
  }
  if (auto made = make_new_file(path_); !made) {
    if (error_line_) {
      error_line_(fmt::format("Database {} is not readable ({}); moved it aside to {}", path_.string(), cause,
                              aside.string()));
    }
    return std::unexpected(made.error());
  }
  if (error_line_) {
    error_line_(fmt::format("Database {} is not readable ({}); moved it aside to {} and created a new one",
                            path_.string(), cause, aside.string()));
  }
  return aside;
}

std::expected<std::unique_ptr<Member>, std::string> Admission::admit(sqlite3* db, std::function<void()> close,
                                                                     LetGo let_go) {
  int moved = 1;
  if (const int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved); rc != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  auto state = platform::database_file_state(path_);
  if (!state) return std::unexpected(state.error().message());
  if (moved != 0 || !*state)
    return std::unexpected(fmt::format("{} was replaced while it was opened", path_.string()));
  // The log at the path is this file's now (the opener read through it).
  note_log_owner(path_, **state, *entry_, error_line_);
  auto header = read_header(path_);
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
  if (let_go == LetGo::kByOwner) live->let_go_ = LetGo::kByOwner;
  live->entry_ = entry_.get();
  if (!checkpoint_mark(live->index_fd_, live->index_identity_))
    live->index_fd_ = find_side_descriptor(with_suffix(path_, "-shm"), &live->index_identity_);
  if (struct stat st{}; !descriptor_of(live->log_fd_, live->log_identity_, &st))
    live->log_fd_ = find_side_descriptor(with_suffix(path_, "-wal"), &live->log_identity_);
  if (!live->mark_) live->mark_ = checkpoint_mark(live->index_fd_, live->index_identity_);
  if (!live->noted_mark_) live->noted_mark_ = live->mark_;
  const std::uint64_t id = live->next_id_++;
  live->connections_.push_back(LiveFile::Connection{id, db, std::move(close)});
  // Opening may have written into the file (a schema, a checkpoint).
  live->size_ = std::max(live->size_, (*state)->size);
  live->written_ns_ = (*state)->modified_ns;
  if (auto log = platform::database_file_state(with_suffix(path_, "-wal")); log && *log)
    live->log_written_ns_ = (*log)->modified_ns;
  if (header && *header && (*header)->sqlite) live->page_size_ = (*header)->page_size;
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
    entry.error_line = admission.error_line_;
    // A file whose connections have all closed is no one's here any more: SQLite wrote its log back
    // as the last one closed (or, when it had been moved, the last Member did).
    if (entry.current && !entry.current->live()) entry.current.reset();
    live = entry.current;
  }
  // Drafts that ended processes left beside the path (of the file, of the note) go at each open.
  platform::remove_ended_drafts(path);
  platform::remove_ended_drafts(with_suffix(path, kLogOwnerSuffix));
  auto state = platform::database_file_state(path);
  if (!state) return std::unexpected(state.error().message());
  Change change = Change::kNone;
  if (live) {
    std::string_view removed;
    if (!*state || (*state)->identity != live->identity_)
      change = Change::kGone;
    else if (!live->intact(**state))
      change = Change::kInPlace;
    else if (removed = live->removed_side_file(); !removed.empty())
      change = Change::kSideRemoved;
    if (change == Change::kNone) return admission;
    {
      std::unique_lock<std::mutex> lock(live->mu_);
      if (!live->retired_) {
        live->quiesce(lock);
        live->retire(change != Change::kInPlace, admission.error_line_);
        if (change == Change::kSideRemoved && admission.error_line_)
          admission.error_line_(side_removed_text(path, removed));
      }
    }
    std::lock_guard<std::mutex> entry_lock(entry.mu);
    if (entry.current == live) entry.current.reset();
  }
  // Written over in place, and SQLite did not read it whole with the log this process wrote for what was
  // there (a copy of a backup over it, say): the log is set aside at once, before another program's
  // connection could write it back into the file. Whole without it, the file stays (the user's copy);
  // still not whole, the opener moves it aside (unreadable() says so). Remembered until it is done, so
  // that an open refused meanwhile (another process holds the side files) never takes the file as it is.
  {
    std::lock_guard<std::mutex> lock(entry.mu);
    if (change == Change::kInPlace)
      entry.in_place = live->identity_;
    else if (*state && entry.in_place == (*state)->identity)
      change = Change::kInPlace;
    else
      entry.in_place.reset();
  }
  if (change == Change::kInPlace) {
    const std::filesystem::path log = with_suffix(path, "-wal");
    if (platform::entry_size(log).value_or(std::nullopt).value_or(0) > 0 && admission.error_line_) {
      admission.error_line_(
          fmt::format("{} was written for another database file than the one at {}; setting it aside",
                      log.string(), path.string()));
    }
    if (auto cleared = clear_side_files(path, admission.error_line_, SetAside::kAnotherFile); !cleared)
      return std::unexpected(cleared.error());
    std::lock_guard<std::mutex> lock(entry.mu);
    entry.in_place.reset();
  } else if (auto settled = settle_side_files(path, entry, admission.error_line_); !settled) {
    // The side files at the path are looked at as they stand towards the file there now; the file this
    // process let go never decides it (its side files may be the new file's, written by another process).
    return std::unexpected(settled.error());
  }
  // A missing file is made only now: SQLite's next connection, anyone's, deletes a log it finds beside
  // an empty file, so a log left there is set aside (above) before the file is made.
  if (!*state) {
    if (auto made = make_new_file(path); !made) return std::unexpected(made.error());
  }
  if (change == Change::kInPlace && *state && !(*state)->empty()) {
    if (read_through_sqlite(path, true) == Reading::kUnreadable) {
      std::lock_guard<std::mutex> lock(entry.mu);
      entry.damaged = (*state)->identity;
    }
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
  if (!live) return false;
  if (live->retired()) return true;  // let go once its path no longer named it
  if (!live->live()) return false;
  auto state = platform::database_file_state(path);
  if (!state) return false;  // cannot be looked at now: left be
  if (!*state || (*state)->identity != live->identity_) return true;
  return !live->intact(**state) || !live->removed_side_file().empty();
}

bool side_file_removed(const std::filesystem::path& path) {
  auto entry = Registry::get().entry(path, false);
  if (!entry) return false;
  std::shared_ptr<LiveFile> live;
  {
    std::lock_guard<std::mutex> lock(entry->mu);
    live = entry->current;
  }
  if (!live || !live->live()) return false;
  auto state = platform::database_file_state(path);
  return state && *state && (*state)->identity == live->identity_ && !live->removed_side_file().empty();
}

void report_damage(LiveFile* file) {
  if (file == nullptr) return;
  std::lock_guard<std::mutex> lock(file->mu_);
  file->doubt_ = true;
}

int checkpoint(LiveFile* file, sqlite3* db, int mode, int* log_frames, int* copied_frames) {
  if (db == nullptr) return SQLITE_MISUSE;  // closed as its file was let go
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, log_frames, copied_frames);
  if (file != nullptr) file->note_own_write(true, db);
  return rc;
}

void note_commit(LiveFile* file) {
  if (file != nullptr) file->note_own_write(false, nullptr);
}

std::filesystem::path corrupt_name(const std::filesystem::path& path) {
  return with_suffix(path, ".corrupt-" + utc_stamp());
}

}  // namespace vorlane::database_file
