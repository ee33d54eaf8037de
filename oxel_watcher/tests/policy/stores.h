// Fixture stores of the index products, made by the tests: a store folder with its ".registry" and one
// SQLite policy database per root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../core/test_support.h"
#include "oxel_watcher/db.h"

namespace vorlane::watcher::policy_test {

namespace fs = std::filesystem;

class Store {
 public:
  explicit Store(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  const fs::path& dir() const { return dir_; }

  void registry(const std::string& text) const {
    std::ofstream(dir_ / ".registry", std::ios::binary) << text;
  }

  // A Brantle database with `policy_json` stamped for `index_root`.
  void brantle_db(const std::string& name, const std::string& index_root,
                  const std::string& policy_json) const {
    auto c = Connection::open(dir_ / name);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute_batch(
        "CREATE TABLE brantle_meta (id INTEGER PRIMARY KEY, index_root TEXT, corpus_policy TEXT);"));
    ASSERT_TRUE(c->execute("INSERT INTO brantle_meta VALUES (1, ?1, ?2)", {index_root, policy_json}));
  }
  void quisk_db(const std::string& name, const std::string& project_root,
                const std::string& extensions_json) const {
    auto c = Connection::open(dir_ / name);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(
        c->execute_batch("CREATE TABLE project_index_policy (id INTEGER PRIMARY KEY, project_root TEXT, "
                         "extensions_json TEXT);"));
    ASSERT_TRUE(
        c->execute("INSERT INTO project_index_policy VALUES (1, ?1, ?2)", {project_root, extensions_json}));
  }

 private:
  fs::path dir_;
};

inline std::string brantle_policy(const std::string& extensions, const std::string& scope_ignores = "[]",
                                  const std::string& extra_ignores = "[]",
                                  const std::string& additional = "[]") {
  return R"({"schema":"brantle.corpus-policy.v1","extensions":)" + extensions + R"(,"scope_ignores":)" +
         scope_ignores + R"(,"extra_ignores":)" + extra_ignores +
         R"(,"wasm_output_pkg_roots":[],"additional_roots":)" + additional + "}";
}

inline std::string json_list(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const auto& i : items) out += (out.size() > 1 ? ",\"" : "\"") + i + "\"";
  return out + "]";
}

}  // namespace vorlane::watcher::policy_test
