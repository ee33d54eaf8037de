// Covered corpus policies: the roots that the index products cover, read from their policy databases.
//
// Each product ("brantle", "quisk") keeps a store folder with a ".registry" file naming one SQLite
// database per indexed root (see tesscache/registry.h). A Brantle database holds, in table
// `brantle_meta` row id 1, `index_root` and `corpus_policy`, a JSON object
//   {"schema":"brantle.corpus-policy.v1","extensions":[..],"scope_ignores":[..],"extra_ignores":[..],
//    "wasm_output_pkg_roots":[..],"additional_roots":[..]}
// (or an array of the same six values in that order). A Quisk database holds, in table
// `project_index_policy` row id 1, `project_root` and `extensions_json` (a JSON array of texts).
// Every database is read read-only under the store's shared lease on the root's lock file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxel_watcher/error.h"
#include "tesscache/registry.h"

namespace vorlane::watcher {

enum class CoveredRootKind : uint8_t { kBrantleRoot = 0, kBrantleAdditionalRoot = 1, kQuiskProjectRoot = 2 };

struct CoveredCorpusPolicy {
  std::filesystem::path root;
  std::vector<std::string> extensions;               // sorted by bytes, unique, never empty
  std::vector<std::filesystem::path> ignore_paths;   // only for kBrantleRoot
  std::optional<std::filesystem::path> anchor_root;  // only for kBrantleAdditionalRoot
  CoveredRootKind kind = CoveredRootKind::kBrantleRoot;
};

// All fields equal, paths compared as paths.
bool operator==(const CoveredCorpusPolicy& a, const CoveredCorpusPolicy& b);

// The policy root as given when it is absolute, has no "." or ".." component and no NUL, line feed or
// carriage return; none otherwise.
std::optional<std::filesystem::path> validate_policy_root(const std::filesystem::path& path);

struct BrantlePolicy {
  std::string index_root;
  std::string schema;
  std::vector<std::string> extensions;
  std::vector<std::string> scope_ignores;
  std::vector<std::string> extra_ignores;
  std::vector<std::string> wasm_output_pkg_roots;
  std::vector<std::string> additional_roots;
};

struct QuiskPolicy {
  std::string project_root;
  std::vector<std::string> extensions;
};

// A policy, nothing (no usable policy; silent), or an error to be logged by the caller.
Result<std::optional<BrantlePolicy>> read_brantle_policy(const std::filesystem::path& database);
Result<std::optional<QuiskPolicy>> read_quisk_policy(const std::filesystem::path& database);

// Reads every registry entry of both snapshots (Brantle first), each under its store lease, and
// returns the covered roots that overlap a watch root, sorted by root and kind, without repeats. Fails
// only when a lease cannot be taken (each wait for a product's exclusive lock is limited to
// tesscache::kPolicyLeaseWaitLimit). Blocking: run it off the run time's workers.
Result<std::vector<CoveredCorpusPolicy>> load_covered_corpus_policies(
    std::span<const std::filesystem::path> watch_roots, const std::filesystem::path& brantle_home,
    const std::filesystem::path& quisk_home, const tesscache::PolicySourceSnapshot& brantle,
    const tesscache::PolicySourceSnapshot& quisk,
    std::chrono::milliseconds lease_limit = std::chrono::milliseconds(5000));

}  // namespace vorlane::watcher
