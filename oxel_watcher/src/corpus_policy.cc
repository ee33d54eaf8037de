#include "oxel_watcher/corpus_policy.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "oxel_watcher/log.h"
#include "oxel_watcher/path_utils.h"
#include "tesscache/lease.h"
#include "tesscache/path_text.h"
#include "vorlane/json/record.h"
#include "vorlane/json/text.h"

namespace vj = vorlane::json;

// The JSON form of a Brantle corpus policy (without the stamped index root, which has its own column).
template <>
struct vj::Fields<vorlane::watcher::BrantlePolicy> {
  using P = vorlane::watcher::BrantlePolicy;
  static constexpr std::string_view expecting = "struct StampedBrantlePolicy";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{vj::field("schema", &P::schema),
                                          vj::field("extensions", &P::extensions),
                                          vj::field("scope_ignores", &P::scope_ignores),
                                          vj::field("extra_ignores", &P::extra_ignores),
                                          vj::field("wasm_output_pkg_roots", &P::wasm_output_pkg_roots),
                                          vj::field("additional_roots", &P::additional_roots)};
};

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBrantleSchema = "brantle.corpus-policy.v1";
constexpr std::string_view kBrantleStore = "brantle";
constexpr std::string_view kQuiskStore = "quisk";
// How long a read waits for a product that is writing its policy database.
constexpr int kPolicyBusyTimeoutMs = 1000;
constexpr std::string_view kPolicyDatabaseBusy = "policy database busy";

// A read-only SQLite connection, closed with its owner.
class ReadOnlyDb {
 public:
  ~ReadOnlyDb() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  static Result<ReadOnlyDb> open(const fs::path& path, std::string_view context) {
    ReadOnlyDb out;
    const int rc =
        sqlite3_open_v2(path.c_str(), &out.db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string cause = out.db_ != nullptr ? sqlite3_errmsg(out.db_) : sqlite3_errstr(rc);
      return std::unexpected(
          Error(std::move(cause)).context(fmt::format("{} {}", context, tesscache::path_text(path))));
    }
    sqlite3_busy_timeout(out.db_, kPolicyBusyTimeoutMs);
    return out;
  }
  ReadOnlyDb(ReadOnlyDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  sqlite3* get() const { return db_; }

 private:
  ReadOnlyDb() = default;
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// A busy or locked database is marked so that the load fails (and is retried) instead of dropping the
// policy until the product's files change again.
Error sqlite_error(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  Error e(sqlite3_errmsg(db));
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
    return std::move(e).context(std::string(kPolicyDatabaseBusy));
  return e;
}

bool is_busy(const Error& e) {
  return e.message() == kPolicyDatabaseBusy;
}

Result<bool> policy_table_exists(sqlite3* db, std::string_view table) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1", -1,
                         &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db));
  }
  Stmt stmt(raw);
  sqlite3_bind_text(raw, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db));
}

// The two text columns of row id 1 of `table`; nothing when the file, table or row is missing.
Result<std::optional<std::pair<std::string, std::string>>> read_policy_row(const fs::path& database,
                                                                           std::string_view context,
                                                                           std::string_view table,
                                                                           const char* select) {
  std::error_code ec;
  const auto st = fs::symlink_status(database, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;  // missing, a folder, a link, a FIFO, a device
  auto db = ReadOnlyDb::open(database, context);
  if (!db) return std::unexpected(std::move(db.error()));
  auto exists = policy_table_exists(db->get(), table);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::nullopt;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db->get(), select, -1, &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db->get()));
  }
  Stmt stmt(raw);
  const int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db->get()));
  std::string cols[2];
  for (int i = 0; i < 2; ++i) {
    if (sqlite3_column_type(raw, i) != SQLITE_TEXT) {
      return std::unexpected(Error(fmt::format("column {} of {} is not text", i, table)));
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
    cols[i].assign(text, static_cast<size_t>(sqlite3_column_bytes(raw, i)));
  }
  return std::pair{std::move(cols[0]), std::move(cols[1])};
}

bool forbidden_extension_char(std::string_view ext) {
  for (size_t i = 0; i < ext.size(); ++i) {
    const auto c = static_cast<unsigned char>(ext[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < ext.size()) {
      const auto n = static_cast<unsigned char>(ext[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::vector<std::string>> brantle_extensions(const std::vector<std::string>& given) {
  if (given.empty()) return std::nullopt;
  for (const auto& e : given) {
    if (e.empty() || forbidden_extension_char(e)) return std::nullopt;
  }
  std::vector<std::string> out = given;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::vector<std::string>> quisk_extensions(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& e : given) {
    std::string_view t = vj::trim_white_space(e);
    while (t.starts_with('.')) t.remove_prefix(1);
    std::string ext(t);
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext.empty() || forbidden_extension_char(ext)) return std::nullopt;
    out.push_back(std::move(ext));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return std::nullopt;
  return out;
}

bool overlaps_any(const fs::path& root, std::span<const fs::path> watch_roots) {
  return std::any_of(watch_roots.begin(), watch_roots.end(), [&](const fs::path& w) {
    return path_has_root_prefix(root, w) || path_has_root_prefix(w, root);
  });
}

Error lease_error(tesscache::StoreError e) {
  return Error(std::move(e.cause)).context(std::move(e.message));
}

bool roots_agree(const fs::path& r, const fs::path& s) {
  return path_has_root_prefix(r, s) && path_has_root_prefix(s, r);
}

bool optional_paths_equal(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || tesscache::paths_equal(*a, *b);
}

}  // namespace

bool operator==(const CoveredCorpusPolicy& a, const CoveredCorpusPolicy& b) {
  if (!tesscache::paths_equal(a.root, b.root) || a.extensions != b.extensions) return false;
  if (a.ignore_paths.size() != b.ignore_paths.size()) return false;
  for (size_t i = 0; i < a.ignore_paths.size(); ++i) {
    if (!tesscache::paths_equal(a.ignore_paths[i], b.ignore_paths[i])) return false;
  }
  return optional_paths_equal(a.anchor_root, b.anchor_root) && a.kind == b.kind;
}

std::optional<fs::path> validate_policy_root(const fs::path& path) {
  const std::string& s = path.native();
  if (s.empty() || s.front() != '/') return std::nullopt;
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
  }
  if (s.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return std::nullopt;
  return path;
}

Result<std::optional<BrantlePolicy>> read_brantle_policy(const fs::path& database) {
  auto row = read_policy_row(database, "open Brantle policy DB", "brantle_meta",
                             "SELECT index_root, corpus_policy FROM brantle_meta WHERE id = 1");
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto policy = vj::from_text<BrantlePolicy>((*row)->second);
  if (!policy) return std::unexpected(Error(policy.error().display()));
  if (policy->schema != kBrantleSchema) return std::nullopt;
  policy->index_root = std::move((*row)->first);
  return std::move(*policy);
}

Result<std::optional<QuiskPolicy>> read_quisk_policy(const fs::path& database) {
  auto row = read_policy_row(database, "open Quisk policy DB", "project_index_policy",
                             "SELECT project_root, extensions_json FROM project_index_policy WHERE id = 1");
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto extensions = vj::from_text<std::vector<std::string>>((*row)->second);
  if (!extensions) return std::unexpected(Error(extensions.error().display()));
  return QuiskPolicy{std::move((*row)->first), std::move(*extensions)};
}

Result<std::vector<CoveredCorpusPolicy>> load_covered_corpus_policies(
    std::span<const fs::path> watch_roots, const fs::path& brantle_home, const fs::path& quisk_home,
    const tesscache::PolicySourceSnapshot& brantle, const tesscache::PolicySourceSnapshot& quisk,
    std::chrono::milliseconds lease_limit) {
  std::vector<CoveredCorpusPolicy> result;
  for (const auto& entry : brantle.entries) {
    auto lease = tesscache::acquire_policy_lease(kBrantleStore, entry.root, brantle_home, lease_limit);
    if (!lease) return std::unexpected(lease_error(std::move(lease.error())));
    auto policy = read_brantle_policy(entry.database);
    if (!policy && is_busy(policy.error())) {
      return std::unexpected(
          std::move(policy.error())
              .context(fmt::format("read Brantle corpus policy {}", tesscache::path_text(entry.database))));
    }
    if (!policy) {
      log_warn(log_target::kCorpusPolicy, "Cannot read Brantle corpus policy {}: {}",
               tesscache::path_text(entry.database), policy.error().chain());
      continue;
    }
    if (!*policy) continue;
    const auto& p = **policy;
    const auto r = validate_policy_root(entry.root);
    const auto s = validate_policy_root(fs::path(p.index_root));
    if (!r || !s) continue;
    if (!roots_agree(*r, *s)) {
      log_warn(log_target::kCorpusPolicy, "Ignoring Brantle policy root mismatch: registry={} stamp={}",
               tesscache::path_text(*r), tesscache::path_text(*s));
      continue;
    }
    auto extensions = brantle_extensions(p.extensions);
    if (!extensions) continue;
    std::vector<fs::path> ignores;
    for (const auto* list : {&p.scope_ignores, &p.extra_ignores, &p.wasm_output_pkg_roots}) {
      for (const auto& text : *list) {
        if (auto v = validate_policy_root(fs::path(text))) ignores.push_back(std::move(*v));
      }
    }
    tesscache::sort_unique_paths(ignores);
    if (overlaps_any(*r, watch_roots)) {
      result.push_back(
          CoveredCorpusPolicy{*r, *extensions, ignores, std::nullopt, CoveredRootKind::kBrantleRoot});
    }
    for (const auto& additional : p.additional_roots) {
      const auto a = validate_policy_root(fs::path(additional));
      if (!a || !overlaps_any(*a, watch_roots)) continue;
      const fs::path* anchor = nullptr;
      size_t depth = 0;
      const auto consider = [&](const fs::path& candidate) {
        if (!path_has_root_prefix(*a, candidate)) return;
        const size_t d = normalized_path_components(candidate).size();
        if (anchor == nullptr || d >= depth) {
          anchor = &candidate;
          depth = d;
        }
      };
      for (const auto& w : watch_roots) consider(w);
      consider(*r);
      result.push_back(CoveredCorpusPolicy{
          *a, *extensions, {}, anchor != nullptr ? *anchor : *a, CoveredRootKind::kBrantleAdditionalRoot});
    }
  }
  for (const auto& entry : quisk.entries) {
    auto lease = tesscache::acquire_policy_lease(kQuiskStore, entry.root, quisk_home, lease_limit);
    if (!lease) return std::unexpected(lease_error(std::move(lease.error())));
    auto policy = read_quisk_policy(entry.database);
    if (!policy && is_busy(policy.error())) {
      return std::unexpected(
          std::move(policy.error())
              .context(fmt::format("read Quisk project policy {}", tesscache::path_text(entry.database))));
    }
    if (!policy) {
      log_warn(log_target::kCorpusPolicy, "Cannot read Quisk project policy {}: {}",
               tesscache::path_text(entry.database), policy.error().chain());
      continue;
    }
    if (!*policy) continue;
    const auto r = validate_policy_root(entry.root);
    const auto s = validate_policy_root(fs::path((*policy)->project_root));
    if (!r || !s) continue;
    if (!roots_agree(*r, *s)) {
      log_warn(log_target::kCorpusPolicy, "Ignoring Quisk policy root mismatch: registry={} stamp={}",
               tesscache::path_text(*r), tesscache::path_text(*s));
      continue;
    }
    auto extensions = quisk_extensions((*policy)->extensions);
    if (!extensions) continue;
    if (overlaps_any(*r, watch_roots)) {
      result.push_back(CoveredCorpusPolicy{
          *r, std::move(*extensions), {}, std::nullopt, CoveredRootKind::kQuiskProjectRoot});
    }
  }
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
    const int c = tesscache::compare_paths(a.root, b.root);
    return c != 0 ? c < 0 : a.kind < b.kind;
  });
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

}  // namespace vorlane::watcher
