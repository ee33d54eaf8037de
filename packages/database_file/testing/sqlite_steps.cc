// A plain SQLite program for tests of what SQLite itself does with a database file, its log and its
// index: it runs the steps given as arguments on the database at the first argument, in order, and
// prints one line for each step done ("ok <step>" or the step's own answer), so that a test that kills
// or stops it knows how far it got. No automatic checkpoint runs: the log is written back only by a
// "checkpoint" step (or by the close at the end).
//
//   sqlite_steps DB STEP...
//     create               journal_mode=WAL and the table rows (n INTEGER PRIMARY KEY, text TEXT)
//     insert A B           rows A..B-1, one commit each, each row's text 3000 bytes of its own
//     reader               a second connection begins a read and holds its snapshot from here on
//     end-reader           that connection ends its read
//     count                prints "count <rows in the table rows>"
//     checkpoint MODE      reads the schema, then PRAGMA wal_checkpoint(MODE); prints "checkpoint <busy> <log> <written back>"
//     wait                 prints "waiting" and reads a line from its input
//     no-checkpoint-on-close   the connection's close neither writes the log back nor removes it
// It ends with its connections closed; an error is printed ("error <step>: <message>") and ends it
// with status 1.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

bool exec(sqlite3* db, const std::string& sql, const std::string& step) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::cout << "error " << step << ": " << (message != nullptr ? message : sqlite3_errmsg(db)) << std::endl;
  sqlite3_free(message);
  return false;
}

sqlite3* open(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) {
    std::cout << "error open: " << sqlite3_errmsg(db) << std::endl;
    std::exit(1);
  }
  sqlite3_busy_timeout(db, 10000);
  return db;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: sqlite_steps DB STEP...\n";
    return 2;
  }
  const char* path = argv[1];
  sqlite3* db = open(path);
  sqlite3* reader = nullptr;
  int status = 0;
  if (!exec(db, "PRAGMA wal_autocheckpoint=0", "open")) return 1;
  for (int i = 2; i < argc && status == 0; ++i) {
    const std::string_view step = argv[i];
    if (step == "create") {
      if (!exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE rows (n INTEGER PRIMARY KEY, text TEXT)",
                "create"))
        status = 1;
    } else if (step == "insert" && i + 2 < argc) {
      const long from = std::strtol(argv[i + 1], nullptr, 10);
      const long to = std::strtol(argv[i + 2], nullptr, 10);
      i += 2;
      for (long n = from; n < to && status == 0; ++n) {
        const std::string sql = "INSERT INTO rows VALUES (" + std::to_string(n) + ", printf('%d', " +
                                std::to_string(n) + ") || substr(hex(zeroblob(1500)), 1, 3000))";
        if (!exec(db, sql, "insert")) status = 1;
      }
    } else if (step == "reader") {
      reader = open(path);
      if (!exec(reader, "BEGIN; SELECT count(*) FROM rows", "reader")) status = 1;
    } else if (step == "end-reader" && reader != nullptr) {
      if (!exec(reader, "COMMIT", "end-reader")) status = 1;
    } else if (step == "count") {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM rows", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        std::cout << "count " << sqlite3_column_int64(statement, 0) << std::endl;
      } else {
        std::cout << "error count: " << sqlite3_errmsg(db) << std::endl;
        status = 1;
      }
      sqlite3_finalize(statement);
      if (status == 0) continue;
    } else if (step == "checkpoint" && i + 1 < argc) {
      const std::string mode = argv[++i];
      // A connection that has not read the file yet has not opened its log: it would write nothing back.
      if (!exec(db, "SELECT count(*) FROM sqlite_master", "checkpoint")) {
        status = 1;
        continue;
      }
      int log = -1;
      int written = -1;
      const int rc = sqlite3_wal_checkpoint_v2(db, nullptr,
                                               mode == "TRUNCATE"  ? SQLITE_CHECKPOINT_TRUNCATE
                                               : mode == "RESTART" ? SQLITE_CHECKPOINT_RESTART
                                               : mode == "FULL"    ? SQLITE_CHECKPOINT_FULL
                                                                   : SQLITE_CHECKPOINT_PASSIVE,
                                               &log, &written);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        std::cout << "error checkpoint: " << sqlite3_errmsg(db) << std::endl;
        status = 1;
      } else {
        std::cout << "checkpoint " << (rc == SQLITE_BUSY) << ' ' << log << ' ' << written << std::endl;
        continue;
      }
    } else if (step == "wait") {
      std::cout << "waiting" << std::endl;
      std::string line;
      std::getline(std::cin, line);
    } else if (step == "no-checkpoint-on-close") {
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    } else {
      std::cout << "error " << step << ": no such step" << std::endl;
      status = 1;
    }
    if (status == 0) std::cout << "ok " << step << std::endl;
  }
  sqlite3_close(reader);
  sqlite3_close(db);
  return status;
}
