// The store's SQLite connection: a handle, a cache of up to 16 prepared statements keyed by their SQL
// text, typed binds and column reads, and the transaction guard every operation uses.
#ifndef TERMINAL_TRACE_STORE_CONNECTION_H_
#define TERMINAL_TRACE_STORE_CONNECTION_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "terminal_trace_store/errors.h"

// Returns the error of a failed std::expected from the enclosing function.
#define STORE_TRY(expr)                                      \
  do {                                                       \
    if (auto store_try_ = (expr); !store_try_) {             \
      return std::unexpected(std::move(store_try_.error())); \
    }                                                        \
  } while (0)
// Declares or assigns `lhs` from the value of a std::expected, or returns its error.
#define STORE_ASSIGN(lhs, expr) STORE_ASSIGN_IMPL_(STORE_CONCAT_(store_result_, __LINE__), lhs, expr)
#define STORE_CONCAT_(a, b) STORE_CONCAT_IMPL_(a, b)
#define STORE_CONCAT_IMPL_(a, b) a##b
#define STORE_ASSIGN_IMPL_(tmp, lhs, expr)                  \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp.error())); \
  lhs = std::move(*tmp)

namespace vorlane::trace::store_detail {

inline constexpr std::size_t kStatementCacheSize = 16;

// A BLOB parameter.
struct Blob {
  std::span<const std::uint8_t> bytes;
};
// A TEXT or BLOB parameter that stays valid and unchanged until the statement has run (a row's text the
// caller keeps): bound without a copy.
struct Borrowed {
  std::string_view text;
};
struct BorrowedBlob {
  std::span<const std::uint8_t> bytes;
};
// A NULL parameter.
struct Null {};

class Connection;

// A statement borrowed from the cache; it is reset and returned when this goes away.
class Statement {
 public:
  Statement(Connection* owner, std::string sql, sqlite3_stmt* stmt)
      : owner_(owner), sql_(std::move(sql)), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds the parameters ?1..?N in order; the statement must take exactly that many.
  template <class... Args>
  StoreStatus bind(const Args&... args) {
    if (sqlite3_bind_parameter_count(stmt_) != static_cast<int>(sizeof...(Args)))
      return std::unexpected(parameter_count_error());
    // Result codes until the first failure: the error value is made once, for that failure only.
    int index = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bind_one(++index, args) : rc), ...);
    return check(rc);
  }

  // true: a row is ready; false: done.
  StoreResult<bool> step();
  // Steps to the end, refusing any row, then resets for the next use.
  StoreStatus run();
  // Steps once; no row is a Sqlite error ("query returned no rows").
  StoreStatus single_row();

  StoreResult<std::string> text(int column) const;
  StoreResult<std::optional<std::string>> optional_text(int column) const;
  StoreResult<std::int64_t> integer(int column) const;
  StoreResult<std::uint32_t> u32(int column) const;

 private:
  // Each gives SQLite's result code.
  int bind_one(int index, std::string_view text);
  int bind_one(int index, const std::string& text) { return bind_one(index, std::string_view(text)); }
  int bind_one(int index, const char* text) { return bind_one(index, std::string_view(text)); }
  int bind_one(int index, const std::optional<std::string>& text);
  int bind_one(int index, std::int64_t value);
  int bind_one(int index, std::uint32_t value) { return bind_one(index, static_cast<std::int64_t>(value)); }
  int bind_one(int index, Blob blob);
  int bind_one(int index, Borrowed text);
  int bind_one(int index, BorrowedBlob blob);
  int bind_one(int index, Null);
  StoreStatus check(int rc) const;
  TraceStoreError parameter_count_error() const;
  TraceStoreError column_type_error(int column, std::string_view wanted) const;

  Connection* owner_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  static StoreResult<std::unique_ptr<Connection>> open(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  // Finalizes the cached statements and closes the handle; every later use fails with closed_error().
  // For a connection whose file was retired while nothing used it.
  void close();

  // A statement from the cache (prepared on first use).
  StoreResult<Statement> prepare(std::string_view sql);
  // Runs SQL that returns no rows (transaction control, pragmas, scripts); not cached.
  StoreStatus exec(const char* sql);
  bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  std::int64_t changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }
  // Write or read transactions committed through Transaction on this connection.
  std::uint64_t commits() const { return commits_; }

  // The Sqlite error for a result code, with the connection's message.
  TraceStoreError error(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  friend class Statement;
  friend class Transaction;
  void give_back(std::string sql, sqlite3_stmt* stmt);

  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
    std::uint64_t last_used;
  };
  sqlite3* db_;
  std::vector<Cached> cache_;
  std::uint64_t use_counter_ = 0;
  std::uint64_t commits_ = 0;
};

// One write or read transaction. Begin with "BEGIN IMMEDIATE" (writers) or "BEGIN DEFERRED" (readers);
// whatever is still open when the guard goes is rolled back, its failure ignored.
class Transaction {
 public:
  enum class Mode { kImmediate, kDeferred };
  static StoreResult<Transaction> begin(Connection& connection, Mode mode);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // "COMMIT"; on failure the transaction is rolled back and the commit's error returned.
  StoreStatus commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

TraceStoreError no_rows_error();
// The error of a connection closed because its database file is no longer at its path.
TraceStoreError closed_error();

}  // namespace vorlane::trace::store_detail

#endif  // TERMINAL_TRACE_STORE_CONNECTION_H_
