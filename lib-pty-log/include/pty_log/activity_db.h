// The activity database: $XDG_DATA_HOME (else ~/.local/share) + Vorlane/protocols/oxel/database/
// quorin-term.db, folders 0700 and the file 0600 (links and files of other users are refused; an own
// database folder open to group or others is made 0700 before use).
//
// Table parsed_activities, columns in order:
//   id INTEGER PRIMARY KEY AUTOINCREMENT, terminal_id TEXT NOT NULL, terminal_name, session_id, operation,
//   target, raw_log TEXT NOT NULL, content, details, line_count INTEGER, saved_lines INTEGER, ai_provider,
//   path, rel_path (never written), content_hash TEXT DEFAULT '' (the first 64 characters of content,
//   computed by SQLite), trace_source_mode, trace_id, trace_trigger_source_sequence,
//   trace_trigger_event_sequence (decimal text), trace_projection_version INTEGER, trace_lineage_quality,
//   timestamp DATETIME DEFAULT CURRENT_TIMESTAMP.
// Indexes: timestamp; terminal_id; path; trace_id; and the de-duplication rule, UNIQUE (terminal_id,
// session_id, operation, target, content_hash, line_count) WHERE content_hash != ''.
//
// Opening upgrades older files: the seven trace-era columns are added when missing, old rows get their
// content_hash, rows that would collide under the unique index are removed (the lowest id of each group
// stays), then the indexes are built.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pty_log/lineage.h"
#include "pty_log/parser.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorlane::pty_log {

inline constexpr std::string_view kPtyLogDbRelativePath = "Vorlane/protocols/oxel/database/quorin-term.db";
inline constexpr std::string_view kPtyLogDbPathUnavailable = "legacy pty-log database path is unavailable";

// The default path, or nullopt when the user has no data folder.
std::optional<std::filesystem::path> default_pty_log_db_path();
// Told when an existing database folder had to be made private.
using PathNotice = std::function<void(const std::string&)>;

// The default path with its folder created (0700); the error text when that fails. An existing folder of
// this user that grants group or other access is made 0700, and `notice` told so.
std::expected<std::filesystem::path, std::string> prepare_pty_log_db_path(const PathNotice& notice = {});

// Who wrote a row.
struct ActivityIdentity {
  std::string terminal_id;
  std::optional<std::string> terminal_name;
  std::string pty_session_id;
  std::optional<std::string> ai_provider;
};

class ActivityDatabase {
 public:
  static std::expected<ActivityDatabase, std::string> open(const std::filesystem::path& path);

  ActivityDatabase(ActivityDatabase&&) noexcept;
  ActivityDatabase& operator=(ActivityDatabase&&) noexcept;
  ~ActivityDatabase();

  // INSERT OR IGNORE: 1 when the row was stored, 0 when the unique index refused it as a duplicate.
  // When the file at the path is no longer the one opened (removed, moved aside, replaced, or let go by
  // another open there), the row goes to the file now at the path.
  std::expected<int, std::string> insert(const ActivityIdentity& who, const ParsedActivity& activity,
                                         const TraceLineage& lineage);

 private:
  ActivityDatabase() = default;
  // The connection, its insert statement and its place among the process's connections to the file:
  // kept in one place however the object moves, since the file's retirement closes them.
  struct Handles;
  std::expected<int, std::string> insert_open(const ActivityIdentity& who, const ParsedActivity& activity,
                                              const TraceLineage& lineage);
  std::filesystem::path path_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace vorlane::pty_log
