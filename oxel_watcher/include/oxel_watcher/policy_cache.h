// The cache of covered corpus policies: the current list, the store snapshots it was loaded from, and
// its refresh.
//
// A stable load snapshots both stores, reads their databases and keeps the result only when neither
// store changed meanwhile; it tries at most 4 times ("corpus policy sources changed during all 4
// stable-load attempts"). A refresh (every 60 s from its own task, and before every batch of file
// events, in the background) reloads only when a store's registry text or database stamp changed; a failed
// refresh keeps the last good list. Loads run on a blocking pool, and each wait for a product's lock is
// limited to 5 s, so one product holding its lock never stalls event recording for longer. Lock order: the
// snapshot mutex, then the write side of the list.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/thread_pool.hpp>

#include "oxel_watcher/corpus_policy.h"
#include "oxel_watcher/error.h"
#include "oxel_watcher/runtime.h"
#include "tesscache/registry.h"

namespace vorlane::watcher {

inline constexpr int kStableLoadAttempts = 4;
inline constexpr std::chrono::seconds kCorpusPolicyRefreshInterval{60};

struct StablePolicyLoad {
  tesscache::PolicySourceSnapshot brantle_snapshot;
  tesscache::PolicySourceSnapshot quisk_snapshot;
  std::vector<CoveredCorpusPolicy> policies;
};

using PolicySnapshots = std::pair<tesscache::PolicySourceSnapshot, tesscache::PolicySourceSnapshot>;

// First and longest pause after a failed refresh before a batch may start another one.
inline constexpr std::chrono::milliseconds kPolicyRefreshFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kPolicyRefreshMaxBackoff{60000};

// Whether a background refresh runs, and when the next one may start after failures.
struct PolicyRefreshState {
  std::mutex mutex;
  bool running = false;
  std::chrono::steady_clock::time_point retry_after{};
  std::chrono::milliseconds backoff{0};
};

// Copies share one state.
struct CorpusPolicyCache {
  std::filesystem::path brantle_home;
  std::filesystem::path quisk_home;
  std::shared_ptr<AsyncShared<std::vector<CoveredCorpusPolicy>>> policies;
  std::shared_ptr<const std::vector<std::filesystem::path>> watch_roots;
  std::shared_ptr<AsyncLocked<PolicySnapshots>> source_snapshots;
  std::shared_ptr<asio::thread_pool> blocking;  // where loads and lease waits run
  std::chrono::milliseconds lease_limit{5000};
  std::shared_ptr<PolicyRefreshState> refresh_state = std::make_shared<PolicyRefreshState>();
};

// How one attempt reads the databases of two snapshots (load_covered_corpus_policies by default).
using PolicyReader = std::function<Result<std::vector<CoveredCorpusPolicy>>(
    const tesscache::PolicySourceSnapshot& brantle, const tesscache::PolicySourceSnapshot& quisk)>;

// Blocking form of the stable load.
Result<StablePolicyLoad> load_stable_corpus_policies_blocking(
    const std::vector<std::filesystem::path>& watch_roots, const std::filesystem::path& brantle_home,
    const std::filesystem::path& quisk_home, std::chrono::milliseconds lease_limit,
    const PolicyReader& reader = nullptr);

// The start-up build: loads once (logging "Cannot initialize corpus policy cache: ..." on failure and
// "Loaded {} covered corpus policies" always).
Task<CorpusPolicyCache> build_corpus_policy_cache(
    std::vector<std::filesystem::path> watch_roots, std::filesystem::path brantle_home,
    std::filesystem::path quisk_home, std::shared_ptr<asio::thread_pool> blocking,
    std::chrono::milliseconds lease_limit = std::chrono::seconds(5));

// Reloads when a store changed; failures are logged and leave the cache as it was. True unless it failed.
Task<bool> refresh_corpus_policy(CorpusPolicyCache cache);

// Starts a refresh on `ex` in the background unless one runs or the back-off after a failure has not
// passed; never waits. The list in use changes only when the reload is complete.
void request_corpus_policy_refresh(const CorpusPolicyCache& cache, asio::any_io_executor ex);

// Refreshes every `period` (the first tick, due at once, is skipped); never returns.
Task<void> corpus_policy_refresh_task(
    CorpusPolicyCache cache, std::chrono::steady_clock::duration period = kCorpusPolicyRefreshInterval);

// A copy of the current list (read side held only while copying).
Task<std::vector<CoveredCorpusPolicy>> current_policies(const CorpusPolicyCache& cache);

}  // namespace vorlane::watcher
