#include "oxel_watcher/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <vorlane/database_file/live_files.h>
#include <vorlane/platform/secure_paths.h>

#include "oxel_watcher/log.h"

namespace vorlane::watcher {

const char* const kWatcherSchema = R"sql(
CREATE TABLE IF NOT EXISTS file_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    abs_path TEXT NOT NULL,
    rel_path TEXT,
    basename TEXT,
    file_size INTEGER,
    file_hash TEXT,
    is_directory BOOLEAN DEFAULT 0,
    old_path TEXT,
    correlation_id TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_file_events_ts ON file_events(ts DESC);
CREATE INDEX IF NOT EXISTS idx_file_events_path ON file_events(abs_path);
CREATE INDEX IF NOT EXISTS idx_file_events_type ON file_events(event_type);
CREATE INDEX IF NOT EXISTS idx_file_events_basename ON file_events(basename);
CREATE TABLE IF NOT EXISTS watch_paths (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT UNIQUE NOT NULL,
    depth INTEGER DEFAULT 5,
    active BOOLEAN DEFAULT 1,
    ignore_patterns TEXT,
    is_auto_added BOOLEAN DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS worker_status (
    pid INTEGER PRIMARY KEY,
    start_time INTEGER NOT NULL,
    last_ping INTEGER NOT NULL,
    queue_size INTEGER DEFAULT 0,
    watcher_count INTEGER DEFAULT 0,
    memory_usage INTEGER DEFAULT 0,
    status TEXT DEFAULT 'running',
    error_message TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS daily_stats (
    date DATE PRIMARY KEY,
    total_events INTEGER DEFAULT 0,
    create_count INTEGER DEFAULT 0,
    change_count INTEGER DEFAULT 0,
    unlink_count INTEGER DEFAULT 0,
    rename_count INTEGER DEFAULT 0,
    last_updated DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS user_exclusions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    exclusion_type TEXT NOT NULL CHECK(exclusion_type IN ('folder', 'extension')),
    pattern TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(exclusion_type, pattern)
);
)sql";

namespace {

constexpr std::string_view kClosed = "the database connection is closed";

struct CursorKindBackfill {
  std::string_view kind;
  std::string_view tools;  // a piece of SQL, quotes included
};
constexpr CursorKindBackfill kCursorKindBackfill[] = {
    {"event_id", "'brantle','quisk','lorrick-knowledge'"},
    {"unix_seconds", "'trevane-head'"},
    {"content_digest", "'trevane-refs-v2'"},
    {"run_marker", "'commit-attribution','session-attribution','lorrick-linkage','commit-landing'"},
};

Error sqlite_error(sqlite3* db, int rc) {
  if (db != nullptr) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(rc));
}

// SQLite says the file is damaged.
bool damaged_code(int rc) {
  const int code = rc & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Text of column `col`, empty when unreadable (the listing rule).
std::string text_or_empty(const Statement& s, int col) {
  return s.column_text(col).value_or(std::string());
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), damaged_(std::move(o.damaged_)) {}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    damaged_ = std::move(o.damaged_);
  }
  return *this;
}
Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else {
    const auto& t = std::get<std::string>(value);
    rc = sqlite3_bind_text(stmt_, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

Result<void> Statement::bind_all(std::initializer_list<SqlValue> values) {
  int i = 1;
  for (const auto& v : values) {
    if (auto r = bind(i++, v); !r) return r;
  }
  return {};
}

Error Statement::failure(int rc) const {
  if (damaged_ && damaged_code(rc)) *damaged_ = true;
  return sqlite_error(db_, rc);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(rc));
}

Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
std::optional<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<std::size_t>(n));
}

// ---- Connection ----

struct Connection::Handle {
  sqlite3* db = nullptr;
  std::shared_ptr<bool> damaged = std::make_shared<bool>(false);
  std::unique_ptr<database_file::Member> member;  // goes before the handle is closed

  void close(bool checkpoint) {
    member.reset();
    if (db == nullptr) return;
    if (!checkpoint) (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(std::exchange(db, nullptr));
  }
};

Connection::Connection(sqlite3* db) : handle_(std::make_unique<Handle>()) {
  handle_->db = db;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept = default;
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (handle_) handle_->close(true);
    handle_ = std::move(o.handle_);
  }
  return *this;
}
Connection::~Connection() {
  if (handle_) handle_->close(true);
}

sqlite3* Connection::raw() const {
  return handle_ ? handle_->db : nullptr;
}

void Connection::close() {
  if (handle_) handle_->close(true);
}

void Connection::close_without_checkpoint() {
  if (handle_) handle_->close(false);
}

bool Connection::damaged() const {
  return handle_ && *handle_->damaged;
}

Error Connection::failure(int rc) const {
  if (handle_ && damaged_code(rc)) *handle_->damaged = true;
  return sqlite_error(raw(), rc);
}

Result<void> Connection::execute_batch(std::string_view sql) {
  if (raw() == nullptr) return fail(std::string(kClosed));
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(raw(), text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    (void)failure(rc);
    Error e(msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (raw() == nullptr) return fail(std::string(kClosed));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  if (stmt == nullptr) return fail("empty statement");
  return Statement(raw(), stmt, handle_->damaged);
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<SqlValue> params) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return sqlite3_changes64(raw());
}

// ---- WatcherDatabase ----

// Opens the watcher's file: for open_watcher_database, and for a WatcherDatabase that lets its file go.
struct WatcherOpen {
  using Identity = std::pair<std::uint64_t, std::uint64_t>;  // device and inode
  struct Damage {
    // SQLite answered a statement that the file is damaged: its check looks at the file at the path first.
    bool look = false;
    // A file a look found damaged: moved aside while it is at the path.
    std::optional<Identity> known;
    // Told the file a look found damaged.
    std::optional<Identity>* found = nullptr;
  };
  static Result<Connection> open(const std::filesystem::path& database_dir, const Damage& damage);
};

WatcherDatabase::FileIdentity WatcherDatabase::identity_in(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<WatcherDatabase::FileIdentity> WatcherDatabase::identity_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) return std::nullopt;
  return identity_in(st);
}

bool WatcherDatabase::replaced(const std::filesystem::path& file) const {
  if (database_file::changed(file)) return true;
  struct stat st {};
  // Only a file that is gone counts: one that cannot be looked at now (its folder unreadable) is left be.
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return st.st_size == 0 || identity_in(st) != identity_;
}

bool WatcherDatabase::moved() const {
  return database_dir_ && connection_.raw() != nullptr && replaced(*database_dir_ / kWatcherDatabaseFile);
}

void WatcherDatabase::follow_file(std::filesystem::path database_dir, CarryOver carry_over) {
  identity_ = identity_of(database_dir / kWatcherDatabaseFile);
  database_dir_ = std::move(database_dir);
  carry_over_ = std::move(carry_over);
}

void WatcherDatabase::reopen_if_replaced() {
  if (!database_dir_ || closed_) return;
  const auto path = *database_dir_ / kWatcherDatabaseFile;
  const bool open = connection_.raw() != nullptr;
  if (open) {
    const bool damaged = connection_.damaged();
    if (!damaged && !replaced(path)) return;
    // The same file with its log or index removed from under the connection: the registry writes the log
    // back through it as it reopens, and says so itself; nothing is carried over.
    const bool side_removed = !damaged && database_file::side_file_removed(path);
    if (damaged) {
      log_error(log_target::kDb,
                "[OxelWatcher] SQLite finds database {} damaged; it is looked at before anything more is "
                "written to it",
                path_text(path));
      // A connection of the registry's: its next open has SQLite check the file, set a log the file is
      // not whole with aside and move the file aside only when it is not whole without it either (a
      // backup copied over it is the user's). Another is looked at here.
      if (connection_.registered())
        connection_.report_damage();
      else
        look_for_damage_ = true;
    } else if (!side_removed) {
      log_error(log_target::kDb,
                "[OxelWatcher] Database {} was deleted or replaced while in use; creating it again",
                path_text(path));
    }
    if (carry_over_ && !side_removed) pending_take_over_ = carry_over_(connection_);
    // Opening the file at the path lets the old file go first: its log written back into it through
    // this connection (unless it was damaged in place), the connection closed, and the side files at
    // the path, which the new file must never read, moved aside. One opened outside that registry is
    // closed here without writing its log anywhere, and so is one to a damaged file: its log stays
    // beside it.
    if (!connection_.registered()) connection_.close_without_checkpoint();
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> known, found;
  if (damaged_identity_) known.emplace(damaged_identity_->device, damaged_identity_->inode);
  auto fresh = WatcherOpen::open(*database_dir_, {look_for_damage_, known, &found});
  if (!fresh) {
    if (found) {
      // Found damaged, not moved aside yet (another process holds it): moved at the next lock().
      damaged_identity_ = FileIdentity{found->first, found->second};
      look_for_damage_ = false;
    }
    if (!reopen_failure_logged_) {
      log_error(log_target::kDb, "[OxelWatcher] Cannot create the database again: {}", fresh.error().chain());
    }
    reopen_failure_logged_ = true;
    return;
  }
  reopen_failure_logged_ = false;
  look_for_damage_ = false;
  damaged_identity_.reset();
  connection_ = std::move(*fresh);
  identity_ = identity_of(path);
  if (auto take_over = std::exchange(pending_take_over_, nullptr)) take_over(connection_);
}

Task<WatcherDatabase::Locked> WatcherDatabase::lock() {
  auto guard = co_await mutex_.lock();
  reopen_if_replaced();
  co_return Locked(std::move(guard), &connection_);
}

Task<void> WatcherDatabase::close() {
  auto guard = co_await mutex_.lock();
  closed_ = true;
  connection_.close();
}

// ---- operations ----

namespace {

// Which file each row recorded (device, inode, last-write time): columns added to file_events in place,
// beside the ladder and without a version of their own (the index program shares the file and its
// `user_version`), so that rows written before read as they were, with NULL there. Safe to repeat.
void add_file_identity(Connection& c) {
  if (file_events_has_identity(c)) return;
  for (const auto column : kFileIdentityColumns)
    (void)c.execute_batch(fmt::format("ALTER TABLE file_events ADD COLUMN {} INTEGER", column));
  if (file_events_has_identity(c))
    log_info(log_target::kDb, "[OxelWatcher] file_events gained file identity columns");
  else
    log_warn(log_target::kDb,
             "[OxelWatcher] file_events has no file identity columns yet; the next start retries");
}

// A connection prepared for the watcher; `unreadable` when it failed because the file is not an SQLite
// database (or a damaged one), or is another program's.
struct Prepared {
  Result<Connection> connection;
  bool unreadable = false;
};

bool unreadable_failure(const Connection& c) {
  const int code = sqlite3_extended_errcode(c.raw()) & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// A table or index of the watcher's schema, as SQLite made it from the schema script.
struct SchemaItem {
  std::string name;
  std::string table;
  bool index = false;
  std::vector<std::string> columns;  // of an index
  std::string sql;                   // its CREATE statement, with IF NOT EXISTS
};

// The watcher's tables and indexes in the order the schema script makes them, read from its own schema.
const std::vector<SchemaItem>& watcher_schema() {
  static const std::vector<SchemaItem> items = [] {
    std::vector<SchemaItem> out;
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) == SQLITE_OK &&
        sqlite3_exec(db, kWatcherSchema, nullptr, nullptr, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT name, tbl_name, type = 'index', sql FROM sqlite_master WHERE sql IS NOT "
                             "NULL AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
                             -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          const auto text = [&](int i) {
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
          };
          auto& item = out.emplace_back();
          item.name = text(0);
          item.table = text(1);
          item.index = sqlite3_column_int(st, 2) != 0;
          item.sql = text(3);
          const std::string_view head = item.index ? "CREATE INDEX " : "CREATE TABLE ";
          if (item.sql.starts_with(head)) item.sql.insert(head.size(), "IF NOT EXISTS ");
        }
      }
      sqlite3_finalize(st);
      for (auto& item : out) {
        if (!item.index) continue;
        if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_index_info(?1)", -1, &st, nullptr) != SQLITE_OK)
          continue;
        sqlite3_bind_text(st, 1, item.name.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
          item.columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
      }
    }
    sqlite3_close(db);
    return out;
  }();
  return items;
}

// The columns every build of the watcher wrote into file_events: when, what and which path.
constexpr std::string_view kEventCoreColumns[] = {"ts", "event_type", "abs_path"};

// Another program's file, never written into: tables, none of them one of the watcher's (the index
// program's `index_cursors` counts as the watcher's), or a file_events without the columns every build of
// the watcher wrote. A file an older build made, with fewer tables or fewer columns in one, is the
// watcher's.
Result<bool> foreign(Connection& c) {
  auto st = c.prepare(
      "SELECT m.name, c.name FROM sqlite_master m LEFT JOIN pragma_table_info(m.name) c WHERE m.type = "
      "'table' AND m.name NOT LIKE 'sqlite_%'");
  if (!st) return std::unexpected(st.error());
  std::map<std::string, std::set<std::string>> found;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto& columns = found[text_or_empty(*st, 0)];
    if (auto column = st->column_text(1)) columns.insert(*column);
  }
  if (found.empty()) return false;
  if (const auto events = found.find("file_events"); events != found.end()) {
    for (const auto column : kEventCoreColumns)
      if (!events->second.contains(std::string(column))) return true;
  }
  if (found.contains("index_cursors")) return false;
  return std::none_of(watcher_schema().begin(), watcher_schema().end(),
                      [&](const SchemaItem& item) { return !item.index && found.contains(item.name); });
}

// The schema script, made to fit a file an older build made: a table it has stays as it is, and an
// index on a column such a table lacks is not made.
Result<void> apply_schema(Connection& c) {
  for (const auto& item : watcher_schema()) {
    if (item.index) {
      const auto columns = table_columns(c, item.table);
      const bool fits = std::all_of(item.columns.begin(), item.columns.end(), [&](const std::string& name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end();
      });
      if (!fits) {
        log_debug(log_target::kDb, "{} lacks a column of index {}; the index is not made", item.table,
                  item.name);
        continue;
      }
    }
    if (auto r = c.execute_batch(item.sql); !r) return r;
  }
  return {};
}

// What SQLite's check of every page and index finds wrong in the file at `path` (nothing when it is whole),
// through a connection of its own with nothing cached, which writes nothing into the file: the log beside
// it is read, never written back.
Result<std::optional<std::string>> damage_in(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  const auto problem = [&](int rc) -> Result<std::optional<std::string>> {
    std::string text = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (damaged_code(rc)) return std::optional<std::string>(std::move(text));
    return fail(fmt::format("Cannot look at {}: {}", path_text(path), text));
  };
  if (opened != SQLITE_OK) return problem(opened);
  (void)sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_stmt* raw_st = nullptr;
  if (const int rc = sqlite3_prepare_v2(raw, "PRAGMA integrity_check(1)", -1, &raw_st, nullptr);
      rc != SQLITE_OK)
    return problem(rc);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw_st, sqlite3_finalize);
  const int rc = sqlite3_step(raw_st);
  if (rc != SQLITE_ROW) return problem(rc);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw_st, 0));
  const std::string first = text != nullptr ? text : "";
  if (first == "ok") return std::optional<std::string>();
  return std::optional<std::string>(first);
}

Prepared open_prepared(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn)
    return {
        std::unexpected(conn.error().context(fmt::format("Failed to open database: {}", path_text(path)))),
        false};
  auto failed = [&](const Error& e) { return Prepared{std::unexpected(e), unreadable_failure(*conn)}; };
  // The busy timeout first: switching a new file to write-ahead logging waits for a reader (another
  // process may be reading the file it just found) instead of failing at once.
  if (auto r = conn->execute_batch("PRAGMA busy_timeout=5000"); !r) return failed(r.error());
  auto other = foreign(*conn);
  if (!other) return failed(other.error());
  if (*other) return {fail("it holds another program's tables"), true};
  if (auto r = conn->execute_batch("PRAGMA journal_mode=WAL"); !r) return failed(r.error());
  if (auto r = apply_schema(*conn); !r) return failed(r.error());
  if (auto r = apply_user_version_ladder(*conn); !r) return failed(r.error());
  return {std::move(*conn), false};
}

}  // namespace

void Connection::report_damage() const {
  if (handle_ && handle_->member) database_file::report_damage(handle_->member->file().get());
}

bool Connection::registered() const {
  return handle_ && handle_->member;
}

Result<Connection> open_watcher_database(const std::filesystem::path& database_dir) {
  return WatcherOpen::open(database_dir, {});
}

Result<Connection> WatcherOpen::open(const std::filesystem::path& database_dir, const Damage& damage) {
  const std::filesystem::path path = database_dir / kWatcherDatabaseFile;
  // Folders 0700, the file 0600; a link, a non-regular file or another user's file is refused.
  // A missing file is made by admit_open, once the side files at the path were looked at.
  if (auto prepared = platform::prepare_database_folder(path); !prepared) {
    if (prepared.error().reason == platform::SecurePathError::Reason::kSystem &&
        prepared.error().path != path)
      return fail(prepared.error().message());
    return std::unexpected(Error(prepared.error().message())
                               .context(fmt::format("Failed to open database: {}", path_text(path))));
  }
  // Among this process's connections to the path: a file no longer there as it was is let go first.
  auto admission = database_file::admit_open(
      path, [](const std::string& line) { log_error(log_target::kDb, "[OxelWatcher] {}", line); });
  if (!admission) return fail(admission.error());
  auto move_aside = [&](std::string_view cause) -> Result<void> {
    if (auto moved = admission->move_unreadable_aside(cause); !moved) return fail(moved.error());
    return {};
  };
  if (admission->unreadable()) {
    if (auto r = move_aside("shorter than its pages, or not an SQLite file"); !r)
      return std::unexpected(r.error());
  } else if (damage.look || damage.known) {
    struct stat st {};
    std::optional<Identity> at_path;
    if (::stat(path.c_str(), &st) == 0)
      at_path.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    std::optional<std::string> problem;
    if (damage.known && at_path == damage.known) {
      problem = "SQLite found it damaged";
    } else if (damage.look && at_path) {
      auto looked = damage_in(path);
      if (!looked) return std::unexpected(looked.error());
      if (*looked) problem = "SQLite finds it damaged: " + **looked;
    }
    if (problem) {
      if (damage.found != nullptr) *damage.found = at_path;
      if (auto r = move_aside(*problem); !r) return std::unexpected(r.error());
    }
  }
  Prepared prepared = open_prepared(path);
  if (!prepared.connection && prepared.unreadable) {
    if (auto r = move_aside(prepared.connection.error().message()); !r) return std::unexpected(r.error());
    prepared = open_prepared(path);
  }
  if (!prepared.connection) return std::unexpected(prepared.connection.error());
  add_file_identity(*prepared.connection);
  Connection::Handle* handle = prepared.connection->handle_.get();
  // Closed as the file is retired; the registration itself goes with the connection.
  auto member = admission->admit(
      handle->db, [handle] { sqlite3_close_v2(std::exchange(handle->db, nullptr)); },
      database_file::LetGo::kByOwner);
  if (!member) return fail(member.error());
  handle->member = std::move(*member);
  log_info(log_target::kDb, "✅ Database schema initialized: {}", path_text(path));
  return std::move(*prepared.connection);
}

Result<void> apply_user_version_ladder(Connection& c) {
  std::int64_t version = 0;
  {
    auto st = c.prepare("PRAGMA user_version");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row && !st->column_is_null(0)) version = st->column_int64(0);
  }
  if (version <= 0) {
    if (auto r = c.execute_batch("PRAGMA user_version = 1"); r) {
      log_info(log_target::kDb, "[OxelWatcher] schema ladder established (user_version 0 -> 1)");
    } else {
      log_warn(log_target::kDb, "[OxelWatcher] could not stamp user_version 1: {}", r.error().message());
    }
  }
  if (version >= 2) return {};
  (void)c.execute_batch("ALTER TABLE index_cursors ADD COLUMN cursor_kind TEXT");
  for (const auto& row : kCursorKindBackfill) {
    (void)c.execute_batch(
        fmt::format("UPDATE index_cursors SET cursor_kind = '{}' WHERE cursor_kind IS NULL AND tool IN ({})",
                    row.kind, row.tools));
  }
  if (index_cursors_has_cursor_kind(c)) {
    if (auto r = c.execute_batch("PRAGMA user_version = 2"); r) {
      log_info(log_target::kDb, "[OxelWatcher] index_cursors gained cursor_kind (user_version 1 -> 2)");
    } else {
      log_warn(log_target::kDb, "[OxelWatcher] could not stamp user_version 2: {}", r.error().message());
    }
  } else {
    log_warn(log_target::kDb,
             "[OxelWatcher] index_cursors has no cursor_kind column yet; leaving the ladder at 1 so the next "
             "start "
             "retries");
  }
  return {};
}

bool file_events_has_identity(Connection& c) {
  auto st = c.prepare("PRAGMA table_info(file_events)");
  if (!st) return false;
  std::size_t found = 0;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    const auto name = st->column_text(1);
    for (const auto column : kFileIdentityColumns)
      if (name && *name == column) ++found;
  }
  return found == std::size(kFileIdentityColumns);
}

bool index_cursors_has_cursor_kind(Connection& c) {
  auto st = c.prepare("PRAGMA table_info(index_cursors)");
  if (!st) return false;
  std::size_t rows = 0;
  bool found = false;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    ++rows;
    if (auto name = st->column_text(1); name && *name == "cursor_kind") found = true;
  }
  return found || rows == 0;
}

Result<void> add_watch_path(Connection& c, std::string_view path, std::string_view label) {
  std::string text(path);
  {
    auto st = c.prepare("SELECT id FROM watch_paths WHERE path = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all({text}); !b) return b;
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) return {};
  }
  auto r = insert_present(c, "INSERT OR IGNORE", "watch_paths",
                          {{"path", text},
                           {"depth", kAddedWatchPathDepth},
                           {"active", std::int64_t{1}},
                           {"is_auto_added", std::int64_t{1}}});
  if (!r) return std::unexpected(r.error());
  log_info(log_target::kDb, "[OxelWatcher] Added {} to watch list: {}", label, text);
  return {};
}

Result<std::vector<std::string>> load_active_watch_paths(Connection& c) {
  auto st = c.prepare("SELECT path FROM watch_paths WHERE active = 1");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    out.push_back(text_or_empty(*st, 0));
  }
  log_debug(log_target::kDb, "Found {} active watch paths", out.size());
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> load_user_exclusions(Connection& c) {
  auto st = c.prepare("SELECT exclusion_type, pattern FROM user_exclusions");
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    out.emplace_back(text_or_empty(*st, 0), text_or_empty(*st, 1));
  }
  log_debug(log_target::kDb, "Found {} user exclusions", out.size());
  return out;
}

std::vector<std::string> table_columns(Connection& c, std::string_view table) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st || !st->bind_all({std::string(table)})) return out;
  for (;;) {
    auto r = st->step();
    if (!r || !*r) break;
    out.push_back(text_or_empty(*st, 0));
  }
  return out;
}

std::string select_list(Connection& c, std::string_view table, std::span<const std::string_view> columns) {
  const auto present = table_columns(c, table);
  std::string out;
  for (const auto column : columns) {
    const bool has = std::find(present.begin(), present.end(), column) != present.end();
    out += fmt::format("{}{}", out.empty() ? "" : ", ", has ? column : "NULL");
  }
  return out;
}

Result<std::int64_t> insert_present(Connection& c, std::string_view verb, std::string_view table,
                                    std::initializer_list<ColumnValue> values) {
  const auto present = table_columns(c, table);
  std::string names, places;
  std::vector<const SqlValue*> bound;
  for (const auto& v : values) {
    if (std::find(present.begin(), present.end(), v.column) == present.end()) continue;
    bound.push_back(&v.value);
    names += fmt::format("{}{}", names.empty() ? "" : ", ", v.column);
    places += fmt::format("{}?{}", places.empty() ? "" : ", ", bound.size());
  }
  auto st = c.prepare(fmt::format("{} INTO {} ({}) VALUES ({})", verb, table, names, places));
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < bound.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i) + 1, *bound[i]); !b) return std::unexpected(b.error());
  if (auto r = st->step(); !r) return std::unexpected(r.error());
  return sqlite3_changes64(c.raw());
}

Result<std::int64_t> update_present(Connection& c, std::string_view table,
                                    std::initializer_list<ColumnValue> values, std::string_view key_column,
                                    const SqlValue& key) {
  const auto present = table_columns(c, table);
  std::string sets;
  std::vector<const SqlValue*> bound = {&key};
  for (const auto& v : values) {
    if (std::find(present.begin(), present.end(), v.column) == present.end()) continue;
    bound.push_back(&v.value);
    sets += fmt::format("{}{} = ?{}", sets.empty() ? "" : ", ", v.column, bound.size());
  }
  if (sets.empty()) return 0;
  auto st = c.prepare(fmt::format("UPDATE {} SET {} WHERE {} = ?1", table, sets, key_column));
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < bound.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i) + 1, *bound[i]); !b) return std::unexpected(b.error());
  if (auto r = st->step(); !r) return std::unexpected(r.error());
  return sqlite3_changes64(c.raw());
}

}  // namespace vorlane::watcher
