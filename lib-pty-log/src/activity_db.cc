#include "pty_log/activity_db.h"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "vorlane/database_file/live_files.h"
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

struct ActivityDatabase::Handles {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::unique_ptr<database_file::Member> member;

  // Called with nothing in use: when the file is retired, or by the owner (after `member` went).
  void close() {
    sqlite3_finalize(std::exchange(insert, nullptr));
    sqlite3_close_v2(std::exchange(db, nullptr));
  }
  ~Handles() {
    member.reset();
    close();
  }
};

ActivityDatabase::ActivityDatabase(ActivityDatabase&&) noexcept = default;
ActivityDatabase& ActivityDatabase::operator=(ActivityDatabase&& other) noexcept = default;
ActivityDatabase::~ActivityDatabase() = default;

namespace {

// A file SQLite cannot read, or another program's: moved aside, never written into.
bool unreadable_failure(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db) & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// Tables, none of them parsed_activities.
std::expected<bool, std::string> foreign(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT count(*), count(*) FILTER (WHERE name = 'parsed_activities') FROM "
                              "sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
                              -1, &raw, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db, rc));
  rc = sqlite3_step(raw);
  const bool other =
      rc == SQLITE_ROW && sqlite3_column_int64(raw, 0) > 0 && sqlite3_column_int64(raw, 1) == 0;
  sqlite3_finalize(raw);
  if (rc != SQLITE_ROW) return std::unexpected(error_text(db, rc));
  return other;
}

// Prepares an open connection: schema, upgrades, indexes. The error text, and whether it says the file
// is unreadable or another program's.
std::expected<void, std::pair<std::string, bool>> prepare_schema(sqlite3* db) {
  auto failed = [&](std::string text) {
    return std::unexpected(std::pair{std::move(text), unreadable_failure(db)});
  };
  if (const int busy = sqlite3_busy_timeout(db, kBusyTimeoutMs); busy != SQLITE_OK)
    return failed(error_text(db, busy));
  auto other = foreign(db);
  if (!other) return failed(other.error());
  if (*other) return std::unexpected(std::pair{std::string("it holds another program's tables"), true});
  if (auto schema = exec(db, kSchema); !schema)
    return failed(fmt::format("initialize pty-log shadow database: {}", schema.error()));
  for (const AddedColumn& column : kAddedColumns) {
    auto present = has_column(db, column.name);
    if (!present) return failed(present.error());
    if (*present) continue;
    if (auto added =
            exec(db, fmt::format("ALTER TABLE parsed_activities ADD COLUMN {} {}", column.name, column.type));
        !added)
      return failed(added.error());
  }
  if (auto indexed = build_indexes(db); !indexed)
    return failed(fmt::format("index pty-log shadow database: {}", indexed.error()));
  return {};
}

}  // namespace

std::expected<ActivityDatabase, std::string> ActivityDatabase::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto folder = make_private_folder(path.parent_path(), {}); !folder)
      return std::unexpected(folder.error());
  }
  if (auto prepared = platform::prepare_database_folder(path); !prepared)
    return std::unexpected(prepared.error().message());
  // Among this process's connections to the path: a file no longer there as it was is let go first; a
  // missing file is made.
  auto admission = database_file::admit_open(path, [](const std::string& line) {
    const std::string text = fmt::format("ERROR pty-log shadow database: {}\n", line);
    std::fputs(text.c_str(), stderr);
  });
  if (!admission) return std::unexpected(admission.error());
  auto move_aside = [&](std::string_view cause) -> std::expected<void, std::string> {
    if (auto moved = admission->move_unreadable_aside(cause); !moved) return std::unexpected(moved.error());
    return {};
  };
  if (admission->unreadable()) {
    if (auto moved = move_aside("shorter than its pages, or not an SQLite file"); !moved)
      return std::unexpected(moved.error());
  }
  ActivityDatabase out;
  out.path_ = path;
  for (int attempt = 0;; ++attempt) {
    // The folder is private now; what another user left in it while it was open is not used.
    if (auto sides = platform::check_database_side_files(path); !sides)
      return std::unexpected(sides.error().message());
    out.handles_ = std::make_unique<Handles>();
    const int rc = sqlite3_open_v2(path.c_str(), &out.handles_->db, kOpenFlags, nullptr);
    if (rc != SQLITE_OK)
      return std::unexpected(
          fmt::format("open pty-log shadow database: {}", error_text(out.handles_->db, rc)));
    auto prepared = prepare_schema(out.handles_->db);
    if (prepared) break;
    out.handles_.reset();
    if (!prepared.error().second || attempt > 0) return std::unexpected(prepared.error().first);
    if (auto moved = move_aside(prepared.error().first); !moved) return std::unexpected(moved.error());
  }
  Handles* handles = out.handles_.get();
  if (const int prc = sqlite3_prepare_v3(handles->db, kInsert.data(), static_cast<int>(kInsert.size()),
                                         SQLITE_PREPARE_PERSISTENT, &handles->insert, nullptr);
      prc != SQLITE_OK)
    return std::unexpected(error_text(handles->db, prc));
  auto member = admission->admit(handles->db, [handles] { handles->close(); });
  if (!member) return std::unexpected(member.error());
  handles->member = std::move(*member);
  return out;
}

std::expected<int, std::string> ActivityDatabase::insert(const ActivityIdentity& who, const ParsedActivity& a,
                                                         const TraceLineage& l) {
  // The path is looked at before each row, as every long-lived connection of the process does: a file
  // removed, moved aside or replaced there meanwhile is let go, and the row goes to the file now at the
  // path (as it does once another open at the path let this file go).
  if (!database_file::changed(path_)) {
    const database_file::Use use = handles_->member->file()->use();
    if (use) return insert_open(who, a, l);
  }
  auto reopened = open(path_);
  if (!reopened) return std::unexpected(reopened.error());
  *this = std::move(*reopened);
  const database_file::Use use = handles_->member->file()->use();
  if (!use) return std::unexpected(std::string("the database file was replaced again while it was opened"));
  return insert_open(who, a, l);
}

std::expected<int, std::string> ActivityDatabase::insert_open(const ActivityIdentity& who,
                                                              const ParsedActivity& a,
                                                              const TraceLineage& l) {
  sqlite3* db = handles_->db;
  sqlite3_stmt* stmt = handles_->insert;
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
