// The cache of covered corpus policies: the current list, the store snapshots it was loaded from, and
// its refresh.
//
// A stable load snapshots both stores, reads their databases and keeps the result only when neither
// store changed meanwhile; it tries at most 4 times ("corpus policy sources changed during all 4
// stable-load attempts"). A refresh (every 60 s from its own task) reloads only when a store's registry
// text or database stamp changed; a failed refresh keeps the last good list. Before every batch of file
// events the change test alone runs (no database is opened); when it finds a change, the load runs in the
// background, so that a product holding its lock never stalls event recording, and when it lands with a
// different list the change listener is told (the batch consumer rescans what became covered). Loads run on
// a blocking pool, and each wait for a product's lock is limited to 5 s. Lock order: the snapshot mutex,
// then the write side of the list.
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

// First and longest pause between the attempts of a background load that keeps failing.
inline constexpr std::chrono::milliseconds kPolicyRefreshFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kPolicyRefreshMaxBackoff{60000};

// Told, after a refresh replaced the list and released its locks, what was covered before and what is now.
using PolicyChangeListener = std::function<Task<void>(std::vector<CoveredCorpusPolicy> before,
                                                      std::vector<CoveredCorpusPolicy> after)>;

// Whether a background load runs, and who hears of a new list.
struct PolicyRefreshState {
  std::mutex mutex;
  bool loading = false;
  PolicyChangeListener listener;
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

// Reloads when a store changed; failures are logged and leave the cache as it was. A new list is then
// handed to the change listener, awaited after both locks are released. True unless it failed.
Task<bool> refresh_corpus_policy(CorpusPolicyCache cache);

// The check before a batch of file events: unless a refresh is loading, runs the change test; when a
// store changed (or the test failed), starts a refresh in the background, which retries after failures
// (1 s, doubling up to 60 s) until it succeeds or finds nothing changed. Never waits for a load.
Task<void> check_corpus_policy_sources(CorpusPolicyCache cache);

// Sets the listener that hears of every replaced list (replacing any earlier one).
void on_corpus_policy_change(const CorpusPolicyCache& cache, PolicyChangeListener listener);

// Refreshes every `period` (the first tick, due at once, is skipped); never returns.
Task<void> corpus_policy_refresh_task(
    CorpusPolicyCache cache, std::chrono::steady_clock::duration period = kCorpusPolicyRefreshInterval);

// A copy of the current list (read side held only while copying).
Task<std::vector<CoveredCorpusPolicy>> current_policies(const CorpusPolicyCache& cache);

}  // namespace vorlane::watcher
