// Watch roots and the chain from the notifier to the database:
//
//   notifier thread --(hand-off queue, 8192 results, blocking)--> batch thread
//     --(ordered channel, 64 envelopes, one per 500 ms window)--> ordered batch consumer task
//     --> persist_watcher_envelope --> dirty-index bump --> "file-events-added" broadcast
//
// Every link is bounded and blocking, so a slow database stalls the chain instead of dropping events;
// when the kernel queue overflows meanwhile, the notifier reports a rescan and the roots are reconciled.
// When a refresh of the policy cache puts a new list in force, the entries it newly covers enter the
// ordered channel as creation events (in envelopes of at most 4096), after the envelopes already queued.
// FileWatching is the daemon's set of file-watching start-up steps (see daemon.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oxel_watcher/daemon.h"
#include "oxel_watcher/db.h"
#include "oxel_watcher/error.h"
#include "oxel_watcher/notifier.h"
#include "oxel_watcher/persistence.h"
#include "oxel_watcher/runtime.h"

namespace vorlane::watcher {

inline constexpr std::size_t kHandOffCapacity = 8192;
inline constexpr std::size_t kOrderedChannelCapacity = 64;
inline constexpr std::chrono::milliseconds kBatchWindow{500};
// In runtime_dir: the session of the running index pass (see dirty_trigger.h).
inline constexpr std::string_view kDirtyPassRecordFile = "oxel-watcher-dirty-pass";

// The start-up roots, in order: (protocols_dir, "protocols"), (<home>/.vorlane, "user config"); a home
// folder that cannot be found gives the relative ".vorlane".
Result<void> seed_startup_watch_roots(Connection& db, const WatcherPaths& paths);

// Canonical, existing, listable folders, without duplicates (the first of two equal roots stays; nested
// roots are both kept), in the order given.
std::vector<std::filesystem::path> validate_watch_roots(const std::vector<std::string>& active_paths);

// The running chain. Dropping it stops the notifier and the batch thread (the daemon keeps it for life).
class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  virtual std::size_t registered_roots() const = 0;
  // Shutdown: stops the rescans after policy changes, closes the notifier, writes out the batch window and
  // the ordered channel, and stops the consumer. Says whether all of it was written within `limit` (else
  // the next start rescans every root) and which folders' rescans were cut short.
  virtual Task<DrainOutcome> drain(std::chrono::milliseconds limit) = 0;
};

// How long a shutdown waits for recorded changes to be written out.
inline constexpr std::chrono::milliseconds kShutdownDrainLimit{5000};

struct FileWatcherOptions {
  std::chrono::milliseconds batch_window = kBatchWindow;
  std::size_t handoff_capacity = kHandOffCapacity;
  std::size_t ordered_capacity = kOrderedChannelCapacity;
  NotifierOptions notifier;
};

// Registers the roots (logging each), spawns the ordered batch consumer on `ex` and starts the batch
// thread. Fails with "no filesystem watch roots could be registered" when none registered.
Result<std::unique_ptr<FileWatcher>> start_file_watcher(asio::any_io_executor ex,
                                                        const std::vector<std::filesystem::path>& roots,
                                                        std::shared_ptr<ConsumerContext> context,
                                                        FileWatcherOptions options = {});

struct FileWatchingOptions {
  FileWatcherOptions watcher;
  PersistenceTiming timing;
  std::chrono::milliseconds lease_limit{5000};
  DirtyTrigger::PassFn dirty_pass;  // null: run the index program
};

// At start-up after a daemon that did not end cleanly (a worker row still "running": called before the
// own row is written, so every such row is stale, whatever its process id, which a new daemon may share
// with a crashed one): one reconciliation row per root ("change", or "unlink" for a root that is gone;
// folder flag set, no size) so that the index program rescans what was lost, and those rows marked
// "ended". Returns the rows written.
Result<std::vector<FileEvent>> reconcile_after_unclean_end(Connection& db,
                                                           const std::vector<std::filesystem::path>& roots);

// The file-watching start-up steps for the daemon run.
std::unique_ptr<WatchingStartup> file_watching(FileWatchingOptions options = {});

}  // namespace vorlane::watcher
