// For tests: the ways a user replaces a database file under a running program, as one table, and what
// each leaves of the file the program wrote.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace vorlane::database_file::testing {

namespace fs = std::filesystem;

inline void write_over(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;  // in place: the same file
}

inline std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another program's SQLite file, with one row of its own.
inline void create_foreign(const fs::path& file) {
  sqlite3* h = nullptr;
  if (sqlite3_open(file.c_str(), &h) == SQLITE_OK)
    sqlite3_exec(h, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')", nullptr, nullptr,
                 nullptr);
  sqlite3_close(h);
}

// The files a database at `db` was moved aside to as unreadable ("<name>.corrupt-<time>").
inline std::vector<fs::path> moved_aside_as_corrupt(const fs::path& db) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(db.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(db.filename().string() + ".corrupt-") && !name.ends_with("-wal") &&
        !name.ends_with("-shm") && !name.ends_with("-journal"))
      out.push_back(entry.path());
  }
  return out;
}

// The names of the files set aside beside a database at `db`: taken for another file's
// ("<name>.replaced-<time>-...") or unreadable ("<name>.corrupt-<time>...").
inline std::vector<std::string> set_aside(const fs::path& db) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(db.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(db.filename().string() + ".replaced-") ||
        name.starts_with(db.filename().string() + ".corrupt-"))
      out.push_back(name);
  }
  return out;
}

// What is left of the file the program wrote.
enum class Left {
  kNothing,  // removed or emptied: what matters is that nothing else was harmed
  kAside,    // moved aside to "<db>.aside": every row it held is in it
  kBackup,   // a backup put at the path: every row of the backup is in the file there
  kCorrupt,  // unreadable at the path: moved aside as "<db>.corrupt-<time>", untouched
  // Cut short: unreadable as kCorrupt, unless SQLite still reads it whole (the pages cut off are in its
  // log): then it stays, with every row.
  kCorruptOrWhole,
};

struct Replacement {
  const char* name;
  // Changes the database `db`; `backup` is a copy of it taken while it was written.
  std::function<void(const fs::path& db, const fs::path& backup)> change;
  Left left;
};

inline const std::vector<Replacement>& replacements() {
  static const std::vector<Replacement> table = {
      {"deleted", [](const fs::path& db, const fs::path&) { fs::remove(db); }, Left::kNothing},
      {"deleted with its side files",
       [](const fs::path& db, const fs::path&) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
       },
       Left::kNothing},
      {"moved aside", [](const fs::path& db, const fs::path&) { fs::rename(db, db.string() + ".aside"); },
       Left::kAside},
      {"a backup moved over it", [](const fs::path& db, const fs::path& backup) { fs::rename(backup, db); },
       Left::kBackup},
      {"a copy written over it in place",
       [](const fs::path& db, const fs::path& backup) { write_over(db, read_all(backup)); }, Left::kBackup},
      {"truncated to zero", [](const fs::path& db, const fs::path&) { fs::resize_file(db, 0); },
       Left::kNothing},
      {"truncated to half",
       [](const fs::path& db, const fs::path&) { fs::resize_file(db, fs::file_size(db) / 2); },
       Left::kCorruptOrWhole},
      {"garbage",
       [](const fs::path& db, const fs::path&) {
         std::string junk;
         for (int i = 0; i < 2000; ++i) junk += "this is not a database\n";
         write_over(db, junk);
       },
       Left::kCorrupt},
      {"a foreign SQLite file",
       [](const fs::path& db, const fs::path& backup) {
         const fs::path foreign = backup.string() + ".foreign";
         create_foreign(foreign);
         fs::rename(foreign, db);
       },
       Left::kCorrupt},
      {"the folder removed",
       [](const fs::path& db, const fs::path&) {
         // As `rm -rf` run again until it is done: the running program may add a file meanwhile.
         std::error_code ec;
         for (int attempt = 0; attempt < 50 && fs::exists(db.parent_path()); ++attempt)
           fs::remove_all(db.parent_path(), ec);
       },
       Left::kNothing},
  };
  return table;
}

}  // namespace vorlane::database_file::testing
