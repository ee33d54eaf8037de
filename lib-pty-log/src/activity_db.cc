#include "pty_log/activity_db.h"

#include <sqlite3.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "vorlane/platform/known_folders.h"
#include "vorlane/platform/secure_paths.h"

namespace vorlane::pty_log {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::filesystem::perms kGroupOtherAccess =
    std::filesystem::perms::group_all | std::filesystem::perms::others_all;

constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA cache_size=10000;
CREATE TABLE IF NOT EXISTS parsed_activities (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  terminal_id TEXT NOT NULL,
  terminal_name TEXT,
  session_id TEXT,
  operation TEXT,
  target TEXT,
  raw_log TEXT NOT NULL,
  content TEXT,
  details TEXT,
  line_count INTEGER,
  saved_lines INTEGER,
  ai_provider TEXT,
  path TEXT,
  rel_path TEXT,
  content_hash TEXT DEFAULT '',
  trace_source_mode TEXT,
  trace_id TEXT,
  trace_trigger_source_sequence TEXT,
  trace_trigger_event_sequence TEXT,
  trace_projection_version INTEGER,
  trace_lineage_quality TEXT,
  timestamp DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_parsed_timestamp ON parsed_activities(timestamp);
CREATE INDEX IF NOT EXISTS idx_parsed_terminal ON parsed_activities(terminal_id);
CREATE INDEX IF NOT EXISTS idx_parsed_path ON parsed_activities(path);
)sql";

struct AddedColumn {
  std::string_view name;
  std::string_view type;
};
constexpr std::array<AddedColumn, 7> kAddedColumns = {{
    {"content_hash", "TEXT DEFAULT ''"},
    {"trace_source_mode", "TEXT"},
    {"trace_id", "TEXT"},
    {"trace_trigger_source_sequence", "TEXT"},
    {"trace_trigger_event_sequence", "TEXT"},
    {"trace_projection_version", "INTEGER"},
    {"trace_lineage_quality", "TEXT"},
}};

constexpr std::string_view kFillContentHash =
    "UPDATE parsed_activities SET content_hash = SUBSTR(COALESCE(content,''), 1, 64) "
    "WHERE content_hash = '' OR content_hash IS NULL;";

// Rows that would collide under the unique index: equal in every key column, none of them NULL (the
// index treats NULLs as distinct), content_hash not empty. The lowest id of each group stays.
constexpr std::string_view kRemoveCollisions = R"sql(
DELETE FROM parsed_activities WHERE id IN (
  SELECT a.id FROM parsed_activities a
  WHERE a.content_hash != '' AND a.session_id IS NOT NULL AND a.operation IS NOT NULL
    AND a.target IS NOT NULL AND a.line_count IS NOT NULL
    AND EXISTS (SELECT 1 FROM parsed_activities b
                WHERE b.id < a.id AND b.terminal_id = a.terminal_id AND b.session_id = a.session_id
                  AND b.operation = a.operation AND b.target = a.target
                  AND b.content_hash = a.content_hash AND b.line_count = a.line_count));
)sql";

constexpr std::string_view kIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_parsed_dedup ON parsed_activities(
  terminal_id, session_id, operation, target, content_hash, line_count) WHERE content_hash != '';
CREATE INDEX IF NOT EXISTS idx_parsed_trace_id ON parsed_activities(trace_id);
)sql";

constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO parsed_activities (terminal_id, terminal_name, session_id, operation, target, "
    "raw_log, content, details, line_count, saved_lines, ai_provider, content_hash, trace_source_mode, "
    "trace_id, trace_trigger_source_sequence, trace_trigger_event_sequence, trace_projection_version, "
    "trace_lineage_quality) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "SUBSTR(COALESCE(?7,''), 1, 64), ?12, ?13, ?14, ?15, ?16, ?17)";

std::string error_text(sqlite3* db, int rc) {
  return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
}

std::expected<void, std::string> exec(sqlite3* db, std::string_view sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

std::expected<bool, std::string> has_column(sqlite3* db, std::string_view name) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA table_info(parsed_activities)", -1, &raw, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db, rc));
  bool found = false;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    if (text != nullptr && std::string_view(text) == name) found = true;
  }
  sqlite3_finalize(raw);
  if (rc != SQLITE_DONE) return std::unexpected(error_text(db, rc));
  return found;
}

std::expected<bool, std::string> has_dedup_index(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc =
      sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_parsed_dedup'",
                         -1, &raw, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db, rc));
  rc = sqlite3_step(raw);
  sqlite3_finalize(raw);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(error_text(db, rc));
  return rc == SQLITE_ROW;
}

std::expected<void, std::string> build_indexes(sqlite3* db) {
  auto present = has_dedup_index(db);
  if (!present) return std::unexpected(present.error());
  std::string script = "BEGIN IMMEDIATE;";
  script += kFillContentHash;
  if (!*present) script += kRemoveCollisions;
  script += kIndexes;
  script += "COMMIT;";
  if (auto done = exec(db, script); !done) {
    (void)exec(db, "ROLLBACK;");
    return done;
  }
  return {};
}

// Bound texts stay alive until the statement has been stepped and reset.
int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

int bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  return text ? bind_text(stmt, index, std::string_view(*text)) : sqlite3_bind_null(stmt, index);
}

int bind_decimal(sqlite3_stmt* stmt, int index, const std::optional<std::uint64_t>& value) {
  if (!value) return sqlite3_bind_null(stmt, index);
  const std::string text = std::to_string(*value);
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Creates `dir` as a private folder, or checks that an existing one is a folder of this user; one that
// grants group or other access (where another user could plant the -wal and -shm files) is made 0700.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir,
                                                     const PathNotice& notice) {
  namespace fs = std::filesystem;
  if (auto made = platform::ensure_private_dir(dir); !made) return std::unexpected(made.error().message());
  std::error_code ec;
  const fs::perms mode = fs::symlink_status(dir, ec).permissions();
  if (ec) return std::unexpected(ec.message());
  if ((mode & kGroupOtherAccess) == fs::perms::none) return {};
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec.message());
  if (notice) {
    notice(
        fmt::format("pty-log database folder {} was open to other users (mode {:03o}); made private (0700)",
                    dir.string(), static_cast<unsigned>(mode)));
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> default_pty_log_db_path() {
  auto base = platform::roaming_app_data_dir();
  if (!base) return std::nullopt;
  return *base / kPtyLogDbRelativePath;
}

std::expected<std::filesystem::path, std::string> prepare_pty_log_db_path(const PathNotice& notice) {
  auto path = default_pty_log_db_path();
  if (!path) return std::unexpected(std::string(kPtyLogDbPathUnavailable));
  if (auto made = make_private_folder(path->parent_path(), notice); !made)
    return std::unexpected(made.error());
  return *path;
}

void ActivityDatabase::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}
void ActivityDatabase::Closer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

ActivityDatabase::ActivityDatabase(ActivityDatabase&&) noexcept = default;
ActivityDatabase& ActivityDatabase::operator=(ActivityDatabase&& other) noexcept {
  insert_.reset();
  db_ = std::move(other.db_);
  insert_ = std::move(other.insert_);
  return *this;
}
ActivityDatabase::~ActivityDatabase() {
  insert_.reset();
}

std::expected<ActivityDatabase, std::string> ActivityDatabase::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto folder = make_private_folder(path.parent_path(), {}); !folder)
      return std::unexpected(folder.error());
  }
  if (auto prepared = platform::prepare_database_file(path); !prepared)
    return std::unexpected(prepared.error().message());
  // The folder is private now; what another user left in it while it was open is not used.
  if (auto sides = platform::check_database_side_files(path); !sides)
    return std::unexpected(sides.error().message());
  ActivityDatabase out;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  out.db_.reset(raw);
  if (rc != SQLITE_OK)
    return std::unexpected(fmt::format("open pty-log shadow database: {}", error_text(raw, rc)));
  sqlite3* db = out.db_.get();
  if (const int busy = sqlite3_busy_timeout(db, kBusyTimeoutMs); busy != SQLITE_OK)
    return std::unexpected(error_text(db, busy));
  if (auto schema = exec(db, kSchema); !schema)
    return std::unexpected(fmt::format("initialize pty-log shadow database: {}", schema.error()));
  for (const AddedColumn& column : kAddedColumns) {
    auto present = has_column(db, column.name);
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    if (auto added =
            exec(db, fmt::format("ALTER TABLE parsed_activities ADD COLUMN {} {}", column.name, column.type));
        !added)
      return std::unexpected(added.error());
  }
  if (auto indexed = build_indexes(db); !indexed)
    return std::unexpected(fmt::format("index pty-log shadow database: {}", indexed.error()));
  sqlite3_stmt* stmt = nullptr;
  if (const int prc = sqlite3_prepare_v3(db, kInsert.data(), static_cast<int>(kInsert.size()),
                                         SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      prc != SQLITE_OK)
    return std::unexpected(error_text(db, prc));
  out.insert_.reset(stmt);
  return out;
}

std::expected<int, std::string> ActivityDatabase::insert(const ActivityIdentity& who, const ParsedActivity& a,
                                                         const TraceLineage& l) {
  sqlite3* db = db_.get();
  sqlite3_stmt* stmt = insert_.get();
  const std::array<int, 17> bound = {
      bind_text(stmt, 1, std::string_view(who.terminal_id)),
      bind_text(stmt, 2, who.terminal_name),
      bind_text(stmt, 3, std::string_view(who.pty_session_id)),
      bind_text(stmt, 4, a.operation),
      bind_text(stmt, 5, a.target),
      bind_text(stmt, 6, std::string_view(a.raw_log)),
      bind_text(stmt, 7, a.content),
      bind_text(stmt, 8, a.details),
      sqlite3_bind_int64(stmt, 9, a.line_count),
      sqlite3_bind_int64(stmt, 10, a.saved_lines),
      bind_text(stmt, 11, who.ai_provider),
      bind_text(stmt, 12, trace_source_mode_name(l.trace_source_mode)),
      bind_text(stmt, 13, l.trace_id),
      bind_decimal(stmt, 14, l.trace_trigger_source_sequence),
      bind_decimal(stmt, 15, l.trace_trigger_event_sequence),
      sqlite3_bind_int64(stmt, 16, l.trace_projection_version),
      bind_text(stmt, 17, lineage_quality_name(l.trace_lineage_quality)),
  };
  auto finish = [&](std::expected<int, std::string> result) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return result;
  };
  for (int rc : bound) {
    if (rc != SQLITE_OK) return finish(std::unexpected(error_text(db, rc)));
  }
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return finish(std::unexpected(error_text(db, rc)));
  return finish(sqlite3_changes(db));
}

}  // namespace vorlane::pty_log
