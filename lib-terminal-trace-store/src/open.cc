// Opening a trace database: trust gate, connection, schema ladder and pragmas.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection.h"
#include "terminal_trace_store/schema.h"
#include "terminal_trace_store/store.h"
#include "vorlane/database_file/live_files.h"
#include "vorlane/platform/secure_paths.h"

namespace vorlane::trace {

using store_detail::Connection;
using store_detail::Transaction;

TraceStore::TraceStore(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
TraceStore::TraceStore(TraceStore&&) noexcept = default;
TraceStore& TraceStore::operator=(TraceStore&& other) noexcept {
  if (this == &other) return *this;
  member_.reset();  // before the connection it names goes
  connection_ = std::move(other.connection_);
  tightened_ = std::move(other.tightened_);
  file_identity_ = other.file_identity_;
  open_faults_ = std::move(other.open_faults_);
  member_ = std::move(other.member_);
  return *this;
}
TraceStore::~TraceStore() = default;
std::shared_ptr<database_file::LiveFile> TraceStore::live_file() const {
  return member_ ? member_->file() : nullptr;
}
void TraceStore::set_member(std::unique_ptr<database_file::Member> member) {
  member_ = std::move(member);
}
std::uint64_t TraceStore::commit_count() const {
  return connection_->commits();
}

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

// The gate's two reasons: the folder cannot hold the database, or the file is not one to trust.
constexpr std::string_view kMissingParent = "missing-parent-directory";
constexpr std::string_view kNotRealFile = "database-is-not-a-real-file";

// The rule that failed, by what was refused and why.
std::string_view rule_of(platform::SecurePathError::Reason reason, bool folder) {
  using R = platform::SecurePathError::Reason;
  switch (reason) {
    case R::kSymlink:
      return folder ? "folder-is-a-link" : "file-is-a-link";
    case R::kNotRegular:
      return "file-is-not-regular";
    case R::kNotDirectory:
      return "folder-is-not-a-folder";
    case R::kOtherOwner:
      return folder ? "folder-owned-by-another-user" : "file-owned-by-another-user";
    case R::kOpenMode:
      return folder ? "folder-is-not-private" : "file-is-not-private";
    case R::kHardLinks:
      return "file-has-other-links";
    case R::kSystem:
      break;
  }
  return "system-error";
}

TraceStoreError path_error(const platform::SecurePathError& e, const std::filesystem::path& file) {
  using R = platform::SecurePathError::Reason;
  if (e.reason == R::kSystem) return TraceStoreError::Io{e.message()};
  const bool folder = e.path != file;
  return TraceStoreError::UntrustedPath{folder ? kMissingParent : kNotRealFile, rule_of(e.reason, folder)};
}

// SQLite's "-wal" and "-shm" files, when present, must be regular files of the user, not links: SQLite
// would write through them.
StoreStatus check_side_files(const std::filesystem::path& file) {
  using R = platform::SecurePathError::Reason;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path side = file;
    side += suffix;
    auto ok = platform::check_database_file(side);
    if (ok) continue;
    switch (ok.error().reason) {
      case R::kSystem:
        return std::unexpected(TraceStoreError::Io{ok.error().message()});
      case R::kSymlink:
        return std::unexpected(TraceStoreError::UntrustedPath{kNotRealFile, "side-file-is-a-link"});
      case R::kOtherOwner:
        return std::unexpected(
            TraceStoreError::UntrustedPath{kNotRealFile, "side-file-owned-by-another-user"});
      default:
        return std::unexpected(TraceStoreError::UntrustedPath{kNotRealFile, "side-file-is-not-regular"});
    }
  }
  return {};
}

// After SQLite has opened the file: the path must still be a regular file of the user, and the very
// file SQLite holds open (SQLite compares its open descriptor's inode with the path's).
StoreStatus check_open_file(Connection& c, const std::filesystem::path& file) {
  if (auto ok = platform::check_database_file(file); !ok)
    return std::unexpected(path_error(ok.error(), file));
  int moved = 1;
  int rc = sqlite3_file_control(c.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (rc != SQLITE_OK) return std::unexpected(c.error(rc));
  if (moved != 0) return std::unexpected(TraceStoreError::UntrustedPath{kNotRealFile, "file-was-replaced"});
  return {};
}

StoreResult<std::int64_t> single_integer(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ok = st->single_row(); !ok) return std::unexpected(std::move(ok.error()));
  return st->integer(0);
}

StoreResult<std::uint32_t> read_user_version(Connection& c) {
  auto v = single_integer(c, "PRAGMA user_version");
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TraceStoreError::Integrity{"negative schema version"});
  }
  return static_cast<std::uint32_t>(*v);
}

StoreResult<std::int64_t> count_user_tables(Connection& c) {
  return single_integer(
      c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
}

enum class Ladder { kVerify, kCreate };

// What the version ladder asks for a file, or why it is refused.
StoreResult<Ladder> climb_ladder(Connection& c) {
  auto version = read_user_version(c);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version > kStoreSchemaVersion) {
    return std::unexpected(TraceStoreError::SchemaTooNew{*version, kStoreSchemaVersion});
  }
  if (*version == kStoreSchemaVersion) return Ladder::kVerify;
  if (*version != 0) return std::unexpected(TraceStoreError::MigrationRequired{*version});
  auto tables = count_user_tables(c);
  if (!tables) return std::unexpected(std::move(tables.error()));
  // A file with tables but no version is never adopted.
  if (*tables != 0) return std::unexpected(TraceStoreError::MigrationRequired{0});
  return Ladder::kCreate;
}

// Creates the schema, unless another connection did so first: the ladder is climbed again under the
// write lock, so two first opens of one fresh file both succeed.
StoreStatus create_store_schema(Connection& c, std::uint64_t created_at_wall_ms) {
  STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kImmediate));
  STORE_ASSIGN(Ladder ladder, climb_ladder(c));
  if (ladder == Ladder::kCreate) {
    if (auto ok = c.exec(kStoreSchemaSql); !ok) return ok;
    auto st = c.prepare(
        "INSERT INTO store_meta (singleton, schema_version, schema_fingerprint, created_at_key) VALUES (1, "
        "?1, ?2, ?3)");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto ok = st->bind(kStoreSchemaVersion, kStoreSchemaFingerprint, fixed_key(created_at_wall_ms)); !ok)
      return ok;
    if (auto ok = st->run(); !ok) return ok;
    if (auto ok = c.exec("PRAGMA user_version = 2"); !ok) return ok;
  }
  return tx.commit();
}

StoreStatus verify_store_meta(Connection& c) {
  auto st = c.prepare("SELECT schema_version, schema_fingerprint FROM store_meta WHERE singleton = 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(TraceStoreError::Integrity{"store_meta row is missing"});
  auto version = st->u32(0);
  if (!version) return std::unexpected(std::move(version.error()));
  auto fingerprint = st->text(1);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  if (*version == kStoreSchemaVersion && *fingerprint == kStoreSchemaFingerprint) return {};
  return std::unexpected(TraceStoreError::Integrity{"store_meta schema " + std::to_string(*version) +
                                                    " or fingerprint does not match user_version"});
}

StoreStatus apply_store_pragmas(Connection& c, std::uint64_t busy_timeout_ms) {
  int rc = sqlite3_busy_timeout(c.handle(), static_cast<int>(busy_timeout_ms));
  if (rc != SQLITE_OK) return std::unexpected(c.error(rc));
  if (auto ok = c.exec("PRAGMA foreign_keys = ON"); !ok) return ok;
  // The mode is not compared: a file system without WAL support keeps another journal. Two connections
  // that switch a fresh file at the same moment can deadlock on the switch, which SQLite reports at once
  // as busy without waiting; the switch is retried for up to the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (int attempt = 0;; ++attempt) {
    auto st = c.prepare("PRAGMA journal_mode=WAL");
    if (!st) return std::unexpected(std::move(st.error()));
    auto ok = st->single_row();
    if (ok) break;
    const auto* sqlite = std::get_if<TraceStoreError::Sqlite>(&ok.error().value);
    if (sqlite == nullptr || (sqlite->code & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return ok;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + attempt, 20)));
  }
  if (auto ok = c.exec("PRAGMA synchronous = FULL"); !ok) return ok;
  return c.exec("PRAGMA secure_delete = ON");
}

// A file SQLite cannot read as a trace database, or another program's: moved aside, never adopted.
bool unreadable(const TraceStoreError& e) {
  if (const auto* sqlite = std::get_if<TraceStoreError::Sqlite>(&e.value)) {
    const int primary = sqlite->code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
  }
  if (const auto* migration = std::get_if<TraceStoreError::MigrationRequired>(&e.value))
    return migration->found == 0;
  return false;
}

struct Opened {
  std::unique_ptr<Connection> connection;
  platform::FileIdentity identity;
  std::unique_ptr<database_file::Member> member;
};

// Opens the file at `real`, checked, its schema created or verified.
StoreResult<Opened> open_checked(const std::filesystem::path& real, std::uint64_t busy_timeout_ms,
                                 std::uint64_t created_at_wall_ms) {
  auto connection = Connection::open(real.string(), kOpenFlags);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  // Read before SQLite is asked whether the path still names its file: when it does, this is its file.
  auto identity = platform::file_identity(real);
  if (!identity) return std::unexpected(path_error(identity.error(), real));
  if (auto ok = check_open_file(c, real); !ok) return std::unexpected(std::move(ok.error()));
  // Before the first statement, which is when SQLite opens the side files.
  if (auto ok = check_side_files(real); !ok) return std::unexpected(std::move(ok.error()));

  int rc = sqlite3_busy_timeout(c.handle(), static_cast<int>(busy_timeout_ms));
  if (rc != SQLITE_OK) return std::unexpected(c.error(rc));
  // The version and the table count are read in one snapshot: another connection may be creating the
  // schema right now.
  Ladder ladder;
  {
    STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kDeferred));
    STORE_ASSIGN(ladder, climb_ladder(c));
    STORE_TRY(tx.commit());
  }
  if (ladder == Ladder::kCreate) {
    if (auto ok = create_store_schema(c, created_at_wall_ms); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = verify_store_meta(c); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = apply_store_pragmas(c, busy_timeout_ms); !ok) return std::unexpected(std::move(ok.error()));
  return Opened{std::move(*connection), *identity, nullptr};
}

// What the registry of live files says of the file. The registry keeps the sink for what it meets
// later, long after this open returned (the file let go, a side file removed, a note it cannot write):
// lines said during the open go with the store, for its caller to log; later ones go to the process's
// error output, as the daemon's other lines of the trace database do.
class FaultSink {
 public:
  void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (collecting_) {
      lines_.push_back(line);
    } else {
      const std::string text = "ERROR trace database: " + line + "\n";
      std::fputs(text.c_str(), stderr);
    }
  }
  // The lines said so far; later ones are written as they come.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    collecting_ = false;
    return std::move(lines_);
  }

 private:
  std::mutex mu_;
  bool collecting_ = true;
  std::vector<std::string> lines_;
};

// The new connection is admitted among the process's connections to the path: a file the path no
// longer names is retired first, and an unreadable file at the path is moved aside once for a new one.
StoreResult<Opened> open_admitted(const std::filesystem::path& real, std::uint64_t busy_timeout_ms,
                                  std::uint64_t created_at_wall_ms,
                                  const std::shared_ptr<FaultSink>& faults) {
  auto admission = database_file::admit_open(real, [faults](const std::string& line) { faults->say(line); });
  if (!admission) return std::unexpected(TraceStoreError::Io{admission.error()});
  auto move_aside = [&](std::string_view cause) -> StoreStatus {
    if (auto moved = admission->move_unreadable_aside(cause); !moved)
      return std::unexpected(TraceStoreError::Io{moved.error()});
    return {};
  };
  if (admission->unreadable()) STORE_TRY(move_aside("shorter than its pages, or not an SQLite file"));
  auto opened = open_checked(real, busy_timeout_ms, created_at_wall_ms);
  if (!opened && unreadable(opened.error())) {
    STORE_TRY(move_aside(opened.error().message()));
    opened = open_checked(real, busy_timeout_ms, created_at_wall_ms);
  }
  if (!opened) return opened;
  Connection* connection = opened->connection.get();
  auto member = admission->admit(connection->handle(), [connection] { connection->close(); });
  if (!member) return std::unexpected(TraceStoreError::UntrustedPath{kNotRealFile, "file-was-replaced"});
  opened->member = std::move(*member);
  return opened;
}
}  // namespace

StoreResult<TraceStore> open_trace_store(const std::filesystem::path& path, std::uint64_t busy_timeout_ms,
                                         std::uint64_t created_at_wall_ms) {
  if (!path.has_filename()) {
    return std::unexpected(TraceStoreError::UntrustedPath{kMissingParent, "path-names-no-file"});
  }
  // The file itself is made once the side files at the path were looked at (admit_open).
  if (auto ok = platform::prepare_database_folder(path); !ok)
    return std::unexpected(path_error(ok.error(), path));

  // The folder has passed the gate; the file is opened by the folder's real path, so that a link above
  // it (a home or data folder reached through a symbolic link) is followed, while SQLite, which refuses
  // a link in any component of what it is given, still refuses one at the file itself. A real path is
  // absolute and never starts with "file:", so SQLite never reads it as a URI.
  std::error_code ec;
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::filesystem::path real_folder = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(TraceStoreError::Io{ec.message()});
  const std::filesystem::path real = real_folder / path.filename();
  // The folder must be private to the user: their own folder with looser modes is tightened (and the
  // caller told, to log it), so no one else can plant or swap the file or its side files in it.
  std::vector<std::filesystem::path> tightened;
  for (const auto& [entry, is_folder] : {std::pair{real_folder, true}, std::pair{real, false}}) {
    if (!is_folder && !std::filesystem::exists(std::filesystem::symlink_status(entry, ec)))
      continue;  // made 0600
    auto made = platform::make_private(entry, is_folder);
    if (!made) return std::unexpected(path_error(made.error(), real));
    if (*made) tightened.push_back(entry);
  }
  auto faults = std::make_shared<FaultSink>();
  auto opened = open_admitted(real, busy_timeout_ms, created_at_wall_ms, faults);
  if (!opened) {
    // Said as they would have been after an open that succeeded.
    const auto said = faults->take();
    for (const std::string& line : said) faults->say(line);
    return std::unexpected(std::move(opened.error()));
  }
  TraceStore store(std::move(opened->connection));
  store.set_member(std::move(opened->member));
  store.set_open_faults(faults->take());
  store.set_tightened(std::move(tightened));
  store.set_file_identity(opened->identity);
  return store;
}

}  // namespace vorlane::trace
