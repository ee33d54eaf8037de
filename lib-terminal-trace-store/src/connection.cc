#include "connection.h"

#include <algorithm>
#include <limits>

namespace vorlane::trace::store_detail {

TraceStoreError no_rows_error() {
  return TraceStoreError::Sqlite{SQLITE_DONE, "query returned no rows"};
}

TraceStoreError closed_error() {
  return TraceStoreError::UntrustedPath{"database-is-not-a-real-file", "file-was-replaced"};
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      sql_(std::move(other.sql_)),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Every use binds all parameters again, so the old values need no clearing.
  sqlite3_reset(stmt_);
  owner_->give_back(std::move(sql_), stmt_);
}

StoreStatus Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(owner_->error(rc));
}

TraceStoreError Statement::parameter_count_error() const {
  return TraceStoreError::Sqlite{SQLITE_RANGE, "wrong number of parameters for statement: " + sql_};
}

TraceStoreError Statement::column_type_error(int column, std::string_view wanted) const {
  return TraceStoreError::Sqlite{SQLITE_MISMATCH, "column " + std::to_string(column) + " is not " +
                                                      std::string(wanted) + " in: " + sql_};
}

int Statement::bind_one(int index, std::string_view text) {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::bind_one(int index, const std::optional<std::string>& text) {
  if (!text) return sqlite3_bind_null(stmt_, index);
  return bind_one(index, std::string_view(*text));
}

int Statement::bind_one(int index, std::int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value);
}

int Statement::bind_one(int index, Blob blob) {
  // A zero-length blob must still be a BLOB, not NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.bytes.empty() ? &kEmpty : blob.bytes.data();
  return sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT);
}

int Statement::bind_one(int index, Borrowed text) {
  return sqlite3_bind_text64(stmt_, index, text.text.data(), text.text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int Statement::bind_one(int index, BorrowedBlob blob) {
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.bytes.empty() ? &kEmpty : blob.bytes.data();
  return sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_STATIC);
}

int Statement::bind_one(int index, Null) {
  return sqlite3_bind_null(stmt_, index);
}

StoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(owner_->error(rc));
}

StoreStatus Statement::run() {
  auto row = step();
  sqlite3_reset(stmt_);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    return std::unexpected(TraceStoreError::Sqlite{SQLITE_MISUSE, "statement returned a row: " + sql_});
  }
  return {};
}

StoreStatus Statement::single_row() {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_rows_error());
  return {};
}

StoreResult<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
    return std::unexpected(column_type_error(column, "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

StoreResult<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(column);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

StoreResult<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(column, "an integer"));
  }
  return sqlite3_column_int64(stmt_, column);
}

StoreResult<std::uint32_t> Statement::u32(int column) const {
  auto v = integer(column);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(TraceStoreError::Sqlite{
        SQLITE_RANGE,
        "integer " + std::to_string(*v) + " out of range for u32 in column " + std::to_string(column)});
  }
  return static_cast<std::uint32_t>(*v);
}

// ---- Connection ----

StoreResult<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(TraceStoreError::Sqlite{rc, std::move(message)});
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

TraceStoreError Connection::error(int rc) const {
  if (db_ == nullptr) return closed_error();
  // The connection's message belongs to the latest failure, which is this one.
  const char* message = sqlite3_errmsg(db_);
  return TraceStoreError::Sqlite{rc, message != nullptr ? message : sqlite3_errstr(rc)};
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(closed_error());
  ++use_counter_;
  auto it = std::find_if(cache_.begin(), cache_.end(), [&](const Cached& c) { return c.sql == sql; });
  if (it != cache_.end()) {
    Cached c = std::move(*it);
    cache_.erase(it);
    return Statement(this, std::move(c.sql), c.stmt);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return Statement(this, std::string(sql), stmt);
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  cache_.push_back(Cached{std::move(sql), stmt, use_counter_});
  if (cache_.size() <= kStatementCacheSize) return;
  auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                 [](const Cached& a, const Cached& b) { return a.last_used < b.last_used; });
  sqlite3_finalize(oldest->stmt);
  cache_.erase(oldest);
}

StoreStatus Connection::exec(const char* sql) {
  if (db_ == nullptr) return std::unexpected(closed_error());
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(TraceStoreError::Sqlite{sqlite3_extended_errcode(db_), std::move(text)});
}

// ---- Transaction ----

StoreResult<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  auto status = connection.exec(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!status) return std::unexpected(std::move(status.error()));
  return Transaction(&connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
}

StoreStatus Transaction::commit() {
  auto status = connection_->exec("COMMIT");
  if (status) ++connection_->commits_;
  if (!status && connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
  connection_ = nullptr;
  return status;
}

}  // namespace vorlane::trace::store_detail
