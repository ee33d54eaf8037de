// The watcher database "oxel-watcher.db": one SQLite connection behind one asynchronous mutex.
//
// Opening applies "PRAGMA journal_mode=WAL" and "PRAGMA busy_timeout=5000", runs the schema script (every
// statement CREATE ... IF NOT EXISTS: file_events, watch_paths, worker_status, daily_stats,
// user_exclusions and four indexes on file_events; a table an older build made stays as it is, and an
// index on a column it lacks is not made), then the user_version ladder:
//   0 (or negative) -> stamp 1;  below 2 -> add index_cursors.cursor_kind, back-fill it for the known
//   tools, stamp 2 once the column is confirmed (a missing table counts as confirmed);  2 or more -> nothing.
// Then, beside the ladder (no version of their own: the index program shares the file and its
// user_version), file_events gains file_device, file_inode and file_mtime_ns where it lacks them (NULL in
// the rows written before).
// Users take the mutex for a whole database step: `auto db = co_await database.lock(); db->execute(...)`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxel_watcher/error.h"
#include "oxel_watcher/runtime.h"
#include "tesscache/path_text.h"

struct sqlite3;
struct sqlite3_stmt;
struct stat;

namespace vorlane::watcher {

inline constexpr std::string_view kWatcherDatabaseFile = "oxel-watcher.db";
extern const char* const kWatcherSchema;

struct WatcherOpen;

// A bound parameter: NULL, an integer or a text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Binds ?1.. in order.
  Result<void> bind_all(std::initializer_list<SqlValue> values);
  Result<void> bind(int index, const SqlValue& value);
  // true: a row is ready; false: done.
  Result<bool> step();
  Result<void> reset();
  // Column readers of the current row.
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  // nullopt when the value is NULL or not text.
  std::optional<std::string> column_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<bool> damaged)
      : db_(db), stmt_(stmt), damaged_(std::move(damaged)) {}
  Error failure(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<bool> damaged_;  // the connection's
};

class Connection {
 public:
  // Opens (read-write, create) `path`; errors carry SQLite's message.
  static Result<Connection> open(const std::filesystem::path& path);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a script of several statements.
  Result<void> execute_batch(std::string_view sql);
  // Runs one statement with parameters to its end; returns the number of changed rows.
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<SqlValue> params = {});
  Result<Statement> prepare(std::string_view sql);
  sqlite3* raw() const;
  // Closes the connection: SQLite writes its write-ahead log back into the file and removes it, unless
  // another connection (of any process) still holds the file. Every later operation fails.
  void close();
  // Closes the connection without writing its write-ahead log back into the file; every later
  // operation fails.
  void close_without_checkpoint();
  // Whether the connection is among the process's registered connections to its file (opened by
  // open_watcher_database), which close it when the file is replaced.
  bool registered() const;
  // Tells the registry that SQLite answered a write as of a damaged file (see report_damage).
  void report_damage() const;
  // Whether SQLite answered one of the connection's statements that the file is damaged
  // (SQLITE_CORRUPT, with any extended code, or SQLITE_NOTADB).
  bool damaged() const;

 private:
  friend Result<Connection> open_watcher_database(const std::filesystem::path& database_dir);
  friend struct WatcherOpen;
  Error failure(int rc) const;
  // The handle, and the connection's place among the process's connections to its file (which closes
  // the handle when the file is retired): kept in one place however the connection is moved.
  struct Handle;
  explicit Connection(sqlite3* db);
  std::unique_ptr<Handle> handle_;
};

// The daemon's one connection behind its asynchronous mutex (shared by reference counting).
//
// Once told where its file is (follow_file), every lock() first checks that the file at that path is still
// the one opened: when it was deleted, replaced or emptied in place (rows would go where nobody reads them),
// lock() logs an ERROR, has `carry_over` read from the old connection what the new file must hold, closes
// the old connection without writing its log back and removes that log and its shared-memory index (they
// belong to the old file and must never be applied to the one now in place), then opens the file at the
// path (creating it when missing) and writes what was read into it before handing the new connection out.
// A failed opening is logged once and tried again at the next lock(); the connection is closed meanwhile
// and its operations fail.
// A connection that SQLite answered the file is damaged is let go the same way, with an ERROR line and
// without writing its log back; before the file at the path is opened again, SQLite's check of every page
// and index looks at it through a connection of its own, and a file it does not find whole is moved aside
// as "<name>.corrupt-<time>" with its side files (refused while another process holds it: then the next
// lock() moves it), so that a new database takes its place. A damaged file is never written again.
class WatcherDatabase {
 public:
  // Writes what was carried over into the new file.
  using TakeOver = std::function<void(Connection& fresh)>;
  // Reads from the old connection what the new file must hold (it may be unreadable).
  using CarryOver = std::function<TakeOver(Connection& previous)>;

  explicit WatcherDatabase(Connection connection) : connection_(std::move(connection)) {}
  void follow_file(std::filesystem::path database_dir, CarryOver carry_over);

  // The connection while the mutex is held.
  class Locked {
   public:
    Locked(AsyncMutex::Guard guard, Connection* c) : guard_(std::move(guard)), c_(c) {}
    Connection* operator->() const { return c_; }
    Connection& operator*() const { return *c_; }
    void unlock() { guard_.unlock(); }

   private:
    AsyncMutex::Guard guard_;
    Connection* c_;
  };

  Task<Locked> lock();

  // The end of a clean stop, after the last write: waits for the step in progress, then closes the
  // connection for good (its log written back into the file and removed, see Connection::close).
  // Later steps get the closed connection, whose operations fail; the file is not opened again.
  Task<void> close();

  // Whether the file followed is no longer at its path (lock() then lets it go and opens the one there).
  bool moved() const;

 private:
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static FileIdentity identity_in(const struct stat& st);
  // The identity of the file at `file`; none when it is missing or empty (a database file never is).
  static std::optional<FileIdentity> identity_of(const std::filesystem::path& file);
  // The file at `file` is gone, another one or emptied.
  bool replaced(const std::filesystem::path& file) const;
  // With the mutex held.
  void reopen_if_replaced();

  AsyncMutex mutex_;
  Connection connection_;
  std::optional<std::filesystem::path> database_dir_;
  std::optional<FileIdentity> identity_;
  CarryOver carry_over_;
  TakeOver pending_take_over_;  // read from the old file, not yet written to a new one
  bool reopen_failure_logged_ = false;
  bool closed_ = false;  // for good, by close()
  // What the next opening does first: look at the file at the path for damage, or move the file a look
  // found damaged aside (when it is still at the path).
  bool look_for_damage_ = false;
  std::optional<FileIdentity> damaged_identity_;
};

// Opens `database_dir`/oxel-watcher.db (creating folders and file), prepares it and logs
// "✅ Database schema initialized: {}".
Result<Connection> open_watcher_database(const std::filesystem::path& database_dir);
Result<void> apply_user_version_ladder(Connection& c);
bool index_cursors_has_cursor_kind(Connection& c);
// Which file a row of file_events recorded: device and inode numbers, last-write time in nanoseconds.
inline constexpr std::string_view kFileIdentityColumns[] = {"file_device", "file_inode", "file_mtime_ns"};
// Whether file_events has all of kFileIdentityColumns.
bool file_events_has_identity(Connection& c);

// The depth written with a watch path the daemon adds.
inline constexpr std::int64_t kAddedWatchPathDepth = 5;

// Adds `path` to watch_paths (depth 5, active, auto-added) unless a row with that text exists; `label`
// names it in the log line.
Result<void> add_watch_path(Connection& c, std::string_view path, std::string_view label);
Result<std::vector<std::string>> load_active_watch_paths(Connection& c);
Result<std::vector<std::pair<std::string, std::string>>> load_user_exclusions(Connection& c);

// A table as an older build made it may lack columns of today's: a write names only the columns the
// file's table has, and a read gets NULL for the others; no column is dropped or rewritten.
// The names of the columns of `table` in the file (none when the file has no such table).
std::vector<std::string> table_columns(Connection& c, std::string_view table);
// `columns` as the list of a SELECT from `table`: NULL in place of a column the table lacks.
std::string select_list(Connection& c, std::string_view table, std::span<const std::string_view> columns);
// A column and the value written into it.
struct ColumnValue {
  std::string_view column;
  SqlValue value;
};
// Writes one row of the `values` whose column `table` has; `verb` is "INSERT", "INSERT OR REPLACE" or
// "INSERT OR IGNORE". Returns the number of changed rows.
Result<std::int64_t> insert_present(Connection& c, std::string_view verb, std::string_view table,
                                    std::initializer_list<ColumnValue> values);
// Sets those of `values` whose column `table` has in the rows where `key_column` is `key`.
Result<std::int64_t> update_present(Connection& c, std::string_view table,
                                    std::initializer_list<ColumnValue> values, std::string_view key_column,
                                    const SqlValue& key);

// A path as stored, shown and compared: UTF-8, ill-formed parts replaced by U+FFFD.
using tesscache::path_text;

}  // namespace vorlane::watcher
