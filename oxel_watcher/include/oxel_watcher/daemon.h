// The daemon run: builds the shared state and starts everything, in this order:
//   open the database ("✅ Database initialized") -> notification manager ("✅ Notification manager ready")
//   -> seed start-up watch roots -> read active watch paths and user exclusions -> dirty driver
//   -> validate roots -> corpus policy cache -> file watcher ("✅ Started 1 watcher over {} roots")
//   -> "running" worker row -> heartbeat -> control pipe, raced against Ctrl-C.
// The file-watching steps come from a WatchingStartup.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oxel_watcher/db.h"
#include "oxel_watcher/error.h"
#include "oxel_watcher/layout.h"
#include "oxel_watcher/lock_files.h"
#include "oxel_watcher/notifications.h"
#include "oxel_watcher/runtime.h"

namespace vorlane::watcher {

// (exclusion_type, pattern) pairs from user_exclusions, read once at start.
using UserExclusionList = std::vector<std::pair<std::string, std::string>>;
// 0 until the file watcher has started, then the number of registered roots.
using WatcherCount = AsyncLocked<std::size_t>;

// What the run shares with the tasks it starts; every member lives as long as the process.
struct DaemonState {
  WatcherPaths paths;
  asio::any_io_executor executor;
  std::shared_ptr<WatcherDatabase> database;
  std::shared_ptr<NotificationManager> notifications;
  std::shared_ptr<AsyncShared<UserExclusionList>> user_exclusions;
  std::shared_ptr<WatcherCount> watcher_count;
  std::uint32_t pid = 0;
};

// What a shutdown's drain got done.
struct DrainOutcome {
  // Everything recorded was written within the limit.
  bool written = true;
  // The folders whose rescan after a policy change the shutdown cut short (only when `written`): each is
  // owed a rescan row.
  std::vector<std::filesystem::path> rescans_cut_short;
};

// The file-watching steps of start-up, called once each, in the order below. Whatever they start
// (tasks, threads, the notifier) they keep alive themselves for the life of the process.
class WatchingStartup {
 public:
  virtual ~WatchingStartup() = default;
  // Under the database lock: adds the start-up roots (add_watch_path). An error ends the run.
  virtual Task<Result<void>> seed_startup_watch_roots(Connection& db, const WatcherPaths& paths) = 0;
  // Reads the dirty-driver settings, creates the trigger and starts its probe; logs its own lines.
  virtual Task<void> start_dirty_driver(const DaemonState& state) = 0;
  // The usable, de-duplicated roots (canonical), in the order of `active_paths`.
  virtual Task<std::vector<std::filesystem::path>> validate_watch_roots(
      const std::vector<std::string>& active_paths) = 0;
  // Builds the corpus-policy cache over `roots` and starts its refresh task.
  virtual Task<void> start_corpus_policy(const DaemonState& state,
                                         const std::vector<std::filesystem::path>& roots) = 0;
  // Starts the notifier, the ordered batch consumer and the batch thread; returns the number of
  // registered roots, or the start-up error.
  virtual Task<Result<std::size_t>> start_file_watcher(const DaemonState& state,
                                                       const std::vector<std::filesystem::path>& roots) = 0;
  // A rescan was recorded outside the file watcher (rows for every root of a database made again): the
  // index program is to run as after any recorded change.
  virtual void request_index_pass() {}
  // Shutdown: ends the running index pass, then writes out what was recorded within `limit`.
  virtual Task<DrainOutcome> drain(std::chrono::milliseconds limit) {
    (void)limit;
    co_return DrainOutcome{};
  }
};

inline constexpr std::string_view kNoReadableRoots =
    "no readable filesystem watch roots remain after validation";

// The run. Returns only with an error; "shutdown", Ctrl-C and SIGTERM end the process through `runtime`
// (status 0) after draining `watching` (bounded), marking the own worker row "stopped" when everything
// recorded was written (with a rescan row for each folder whose policy rescan was cut short, in the same
// transaction), closing the database connection (its log written back into the file and removed), and
// releasing `lock`.
Task<Result<void>> run_watcher_daemon(const WatcherPaths& paths, InstanceLock& lock, Runtime& runtime,
                                      WatchingStartup& watching);

// The main body: command line, logging, banner, folders, single-instance check, the run, release.
// Returns the exit status; an error has been written to standard error as "Error: ...".
Task<int> watcher_daemon_main(std::vector<std::string> args, Runtime& runtime, WatchingStartup& watching);

}  // namespace vorlane::watcher
