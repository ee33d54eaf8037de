// Looks at a watcher database from outside the daemon, as another program would: read only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "oxel_watcher/db.h"

namespace vorlane::watcher::e2e {

// The first column of the first row of `sql` (with `param` as ?1 when given); -1 when the file is missing
// or the statement fails.
inline std::int64_t scalar(const std::filesystem::path& db, const std::string& sql,
                           const std::string& param = {}) {
  if (!std::filesystem::exists(db)) return -1;
  sqlite3* h = nullptr;
  std::int64_t out = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      if (!param.empty()) sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

inline bool whole(const std::filesystem::path& db) {
  return scalar(db, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'") == 1;
}

inline std::int64_t rows_for(const std::filesystem::path& db, const std::filesystem::path& file) {
  return scalar(db, "SELECT count(*) FROM file_events WHERE abs_path = ?1", file.string());
}

// The daemon's log as written, a line each.
inline std::vector<std::string> log_lines(const Home& home) {
  std::ifstream in(home.log_file());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

inline std::string listening_line() {
  return "✅ Control server listening at: vorlane-oxel-watcher-control";
}

// The home's database made with `root` as its one watch root (and `sql` run in it), before a daemon runs.
inline ::testing::AssertionResult watched(const Home& home, const std::filesystem::path& root,
                                          const std::string& sql = {}) {
  std::filesystem::create_directories(root);
  auto db = open_watcher_database(home.database().parent_path());
  if (!db) return ::testing::AssertionFailure() << db.error().chain();
  if (auto added = add_watch_path(*db, root.string(), "test"); !added)
    return ::testing::AssertionFailure() << added.error().chain();
  if (auto done = db->execute_batch(sql); !sql.empty() && !done)
    return ::testing::AssertionFailure() << done.error().chain();
  return ::testing::AssertionSuccess();
}

}  // namespace vorlane::watcher::e2e
