#include "oxel_watcher/policy_cache.h"

#include <algorithm>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "oxel_watcher/log.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;

Error store_error(tesscache::StoreError e) {
  return Error(std::move(e.cause)).context(std::move(e.message));
}

// Whether either store differs from its snapshot (Quisk is tested only when Brantle did not change).
Result<bool> sources_changed(const fs::path& brantle_home, const fs::path& quisk_home,
                             const PolicySnapshots& s) {
  auto b = tesscache::policy_sources_changed(brantle_home, s.first);
  if (!b) return std::unexpected(store_error(std::move(b.error())));
  if (*b) return true;
  auto q = tesscache::policy_sources_changed(quisk_home, s.second);
  if (!q) return std::unexpected(store_error(std::move(q.error())));
  return *q;
}

}  // namespace

Result<StablePolicyLoad> load_stable_corpus_policies_blocking(const std::vector<fs::path>& watch_roots,
                                                              const fs::path& brantle_home,
                                                              const fs::path& quisk_home,
                                                              std::chrono::milliseconds lease_limit,
                                                              const PolicyReader& reader) {
  for (int attempt = 0; attempt < kStableLoadAttempts; ++attempt) {
    auto brantle = tesscache::snapshot_policy_sources(brantle_home);
    if (!brantle) return std::unexpected(store_error(std::move(brantle.error())));
    auto quisk = tesscache::snapshot_policy_sources(quisk_home);
    if (!quisk) return std::unexpected(store_error(std::move(quisk.error())));
    auto policies = reader ? reader(*brantle, *quisk)
                           : load_covered_corpus_policies(watch_roots, brantle_home, quisk_home, *brantle,
                                                          *quisk, lease_limit);
    if (!policies) return std::unexpected(std::move(policies.error()));
    auto b_changed = tesscache::policy_sources_changed(brantle_home, *brantle);
    if (!b_changed) return std::unexpected(store_error(std::move(b_changed.error())));
    if (*b_changed) continue;
    auto q_changed = tesscache::policy_sources_changed(quisk_home, *quisk);
    if (!q_changed) return std::unexpected(store_error(std::move(q_changed.error())));
    if (*q_changed) continue;
    return StablePolicyLoad{std::move(*brantle), std::move(*quisk), std::move(*policies)};
  }
  return fail(
      fmt::format("corpus policy sources changed during all {} stable-load attempts", kStableLoadAttempts));
}

Task<CorpusPolicyCache> build_corpus_policy_cache(std::vector<fs::path> watch_roots, fs::path brantle_home,
                                                  fs::path quisk_home,
                                                  std::shared_ptr<asio::thread_pool> blocking,
                                                  std::chrono::milliseconds lease_limit) {
  auto load = co_await run_blocking(*blocking, [&] {
    return load_stable_corpus_policies_blocking(watch_roots, brantle_home, quisk_home, lease_limit);
  });
  StablePolicyLoad state{tesscache::empty_policy_snapshot(), tesscache::empty_policy_snapshot(), {}};
  if (load) {
    state = std::move(*load);
  } else {
    log_warn(log_target::kCorpusPolicy, "Cannot initialize corpus policy cache: {}", load.error().chain());
  }
  log_info(log_target::kCorpusPolicy, "Loaded {} covered corpus policies", state.policies.size());
  CorpusPolicyCache cache;
  cache.brantle_home = std::move(brantle_home);
  cache.quisk_home = std::move(quisk_home);
  cache.policies = std::make_shared<AsyncShared<std::vector<CoveredCorpusPolicy>>>();
  cache.policies->value = std::move(state.policies);
  cache.watch_roots = std::make_shared<const std::vector<fs::path>>(std::move(watch_roots));
  cache.source_snapshots = std::make_shared<AsyncLocked<PolicySnapshots>>();
  cache.source_snapshots->value = {std::move(state.brantle_snapshot), std::move(state.quisk_snapshot)};
  cache.blocking = std::move(blocking);
  cache.lease_limit = lease_limit;
  co_return cache;
}

Task<bool> refresh_corpus_policy(CorpusPolicyCache cache) {
  auto snapshots = co_await cache.source_snapshots->mutex.lock();
  const PolicySnapshots& held = cache.source_snapshots->value;
  auto outcome = co_await run_blocking(*cache.blocking, [&]() -> Result<std::optional<StablePolicyLoad>> {
    auto changed = sources_changed(cache.brantle_home, cache.quisk_home, held);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (!*changed) return std::nullopt;
    auto load = load_stable_corpus_policies_blocking(*cache.watch_roots, cache.brantle_home, cache.quisk_home,
                                                     cache.lease_limit);
    if (!load) return std::unexpected(std::move(load.error()));
    return std::move(*load);
  });
  if (!outcome) {
    snapshots.unlock();
    log_warn(log_target::kCorpusPolicy, "Cannot refresh corpus policy cache: {}", outcome.error().chain());
    co_return false;
  }
  if (!*outcome) co_return true;
  StablePolicyLoad& load = **outcome;
  std::optional<std::pair<std::vector<CoveredCorpusPolicy>, std::vector<CoveredCorpusPolicy>>> replaced;
  {
    auto write = co_await cache.policies->lock.write();
    auto& current = cache.policies->value;
    if (current != load.policies) {
      log_info(log_target::kCorpusPolicy, "Refreshed {} covered corpus policies", load.policies.size());
      auto before = std::exchange(current, std::move(load.policies));
      replaced.emplace(std::move(before), current);
    }
    cache.source_snapshots->value = {std::move(load.brantle_snapshot), std::move(load.quisk_snapshot)};
  }
  snapshots.unlock();
  if (replaced) {
    PolicyChangeListener listener;
    {
      std::lock_guard lock(cache.refresh_state->mutex);
      listener = cache.refresh_state->listener;
    }
    if (listener) co_await listener(std::move(replaced->first), std::move(replaced->second));
  }
  co_return true;
}

namespace {

// Refreshes until a refresh succeeds or finds nothing changed, pausing between failures; then lets the
// next check start another.
Task<void> refresh_in_background(CorpusPolicyCache cache) {
  std::chrono::milliseconds backoff{0};
  while (!co_await refresh_corpus_policy(cache)) {
    backoff = std::min(std::max(backoff * 2, kPolicyRefreshFirstBackoff), kPolicyRefreshMaxBackoff);
    co_await sleep_for(backoff);
  }
  std::lock_guard lock(cache.refresh_state->mutex);
  cache.refresh_state->loading = false;
}

}  // namespace

Task<void> check_corpus_policy_sources(CorpusPolicyCache cache) {
  auto& state = *cache.refresh_state;
  {
    std::lock_guard lock(state.mutex);
    if (state.loading) co_return;
  }
  {
    // Held only by a refresh, which tests again itself: nothing to do while it runs.
    auto snapshots = cache.source_snapshots->mutex.try_lock();
    if (!snapshots) co_return;
    // Reads a registry and a few bytes per named database: cheap enough to run here, before every batch.
    auto changed = sources_changed(cache.brantle_home, cache.quisk_home, cache.source_snapshots->value);
    // A failed test is reported by the refresh, which repeats it with pauses.
    if (changed && !*changed) co_return;
  }
  {
    std::lock_guard lock(state.mutex);
    if (state.loading) co_return;
    state.loading = true;
  }
  spawn(co_await asio::this_coro::executor, refresh_in_background(cache));
}

void on_corpus_policy_change(const CorpusPolicyCache& cache, PolicyChangeListener listener) {
  std::lock_guard lock(cache.refresh_state->mutex);
  cache.refresh_state->listener = std::move(listener);
}

Task<void> corpus_policy_refresh_task(CorpusPolicyCache cache, std::chrono::steady_clock::duration period) {
  Interval interval(co_await asio::this_coro::executor, period);
  co_await interval.tick();
  for (;;) {
    co_await interval.tick();
    co_await refresh_corpus_policy(cache);
  }
}

Task<std::vector<CoveredCorpusPolicy>> current_policies(const CorpusPolicyCache& cache) {
  auto read = co_await cache.policies->lock.read();
  co_return cache.policies->value;
}

}  // namespace vorlane::watcher
