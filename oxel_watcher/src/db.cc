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

// Text of column `col`, empty when unreadable (the listing rule).
std::string text_or_empty(const Statement& s, int col) {
  return s.column_text(col).value_or(std::string());
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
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

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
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

void Connection::close_without_checkpoint() {
  if (handle_) handle_->close(false);
}

Result<void> Connection::execute_batch(std::string_view sql) {
  if (raw() == nullptr) return fail(std::string(kClosed));
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(raw(), text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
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
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw(), rc));
  if (stmt == nullptr) return fail("empty statement");
  return Statement(raw(), stmt);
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

void WatcherDatabase::follow_file(std::filesystem::path database_dir, CarryOver carry_over) {
  identity_ = identity_of(database_dir / kWatcherDatabaseFile);
  database_dir_ = std::move(database_dir);
  carry_over_ = std::move(carry_over);
}

void WatcherDatabase::reopen_if_replaced() {
  if (!database_dir_) return;
  const auto path = *database_dir_ / kWatcherDatabaseFile;
  const bool open = connection_.raw() != nullptr;
  if (open) {
    if (!replaced(path)) return;
    log_error(log_target::kDb,
              "[OxelWatcher] Database {} was deleted or replaced while in use; creating it again",
              path_text(path));
    if (carry_over_) pending_take_over_ = carry_over_(connection_);
    // Opening the file at the path lets the old file go first: its log written back into it through
    // this connection (unless it was damaged in place), the connection closed, and the side files at
    // the path, which the new file must never read, moved aside. One opened outside that registry is
    // closed here without writing its log anywhere.
    if (!connection_.registered()) connection_.close_without_checkpoint();
  }
  auto fresh = open_watcher_database(*database_dir_);
  if (!fresh) {
    if (!reopen_failure_logged_) {
      log_error(log_target::kDb, "[OxelWatcher] Cannot create the database again: {}", fresh.error().chain());
    }
    reopen_failure_logged_ = true;
    return;
  }
  reopen_failure_logged_ = false;
  connection_ = std::move(*fresh);
  identity_ = identity_of(path);
  if (auto take_over = std::exchange(pending_take_over_, nullptr)) take_over(connection_);
}

Task<WatcherDatabase::Locked> WatcherDatabase::lock() {
  auto guard = co_await mutex_.lock();
  reopen_if_replaced();
  co_return Locked(std::move(guard), &connection_);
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

// The columns of each table the watcher creates that a file of its own always had, read from its own
// schema: those that must hold a value, and those its indexes are built on.
const std::map<std::string, std::set<std::string>>& watcher_columns() {
  static const std::map<std::string, std::set<std::string>> columns = [] {
    std::map<std::string, std::set<std::string>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) == SQLITE_OK &&
        sqlite3_exec(db, kWatcherSchema, nullptr, nullptr, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT m.name, c.name FROM sqlite_master m, pragma_table_info(m.name) c WHERE "
                             "m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND c.\"notnull\" = 1 AND "
                             "c.dflt_value IS NULL UNION SELECT m.tbl_name, i.name FROM sqlite_master m, "
                             "pragma_index_info(m.name) i WHERE m.type = 'index' AND m.sql IS NOT NULL",
                             -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))].insert(
              reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }();
  return columns;
}

// Another program's file, never written into: tables, none of them one the watcher has ever kept (the
// index program's `index_cursors` counts as the watcher's), or a table of the watcher's name without
// the columns every file of the watcher's has in it.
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
  bool ours = found.contains("index_cursors");
  for (const auto& [table, wanted] : watcher_columns()) {
    auto it = found.find(table);
    if (it == found.end()) continue;
    ours = true;
    if (!std::includes(it->second.begin(), it->second.end(), wanted.begin(), wanted.end())) return true;
  }
  return !ours;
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
  if (auto r = conn->execute_batch(kWatcherSchema); !r) return failed(r.error());
  if (auto r = apply_user_version_ladder(*conn); !r) return failed(r.error());
  return {std::move(*conn), false};
}

}  // namespace

bool Connection::registered() const {
  return handle_ && handle_->member;
}

Result<Connection> open_watcher_database(const std::filesystem::path& database_dir) {
  const std::filesystem::path path = database_dir / kWatcherDatabaseFile;
  // Folders 0700, the file 0600; a link, a non-regular file or another user's file is refused.
  auto prepare = [&]() -> Result<void> {
    auto prepared = platform::prepare_database_file(path);
    if (prepared) return {};
    if (prepared.error().reason == platform::SecurePathError::Reason::kSystem &&
        prepared.error().path != path)
      return fail(prepared.error().message());
    return std::unexpected(Error(prepared.error().message())
                               .context(fmt::format("Failed to open database: {}", path_text(path))));
  };
  if (auto r = prepare(); !r) return std::unexpected(r.error());
  // Among this process's connections to the path: a file no longer there as it was is let go first.
  auto admission = database_file::admit_open(
      path, [](const std::string& line) { log_error(log_target::kDb, "[OxelWatcher] {}", line); });
  if (!admission) return fail(admission.error());
  auto move_aside = [&](std::string_view cause) -> Result<void> {
    if (auto moved = admission->move_unreadable_aside(cause); !moved) return fail(moved.error());
    return prepare();
  };
  if (admission->unreadable()) {
    if (auto r = move_aside("shorter than its pages, or not an SQLite file"); !r)
      return std::unexpected(r.error());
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
  auto member =
      admission->admit(handle->db, [handle] { sqlite3_close_v2(std::exchange(handle->db, nullptr)); });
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
  auto r = c.execute(
      "INSERT OR IGNORE INTO watch_paths (path, depth, active, is_auto_added) VALUES (?1, ?2, ?3, ?4)",
      {text, kAddedWatchPathDepth, std::int64_t{1}, std::int64_t{1}});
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

}  // namespace vorlane::watcher
