// Ordered persistence of watcher envelopes into `file_events`.
//
// One envelope at a time, in arrival order. Its events become rows in one "BEGIN IMMEDIATE"
// transaction: each path with a covering watch root that the ignore filter keeps is classified
// from the path's state as read inside that transaction (a path that no longer exists is "unlink"; one
// that exists is "create" for a creation, or a removal followed by a re-creation, and "change" otherwise)
// and written unless the path's last written row, in this envelope or less than 2 s ago, has the same
// type, size, last-write time and file identity (echo suppression), so that once changes settle the last
// row of every path agrees with the disk. A path whose state cannot be read (EACCES: a folder on the way
// may not be searched) gets no row; its watch root is rescanned once the path can be read again. A folder
// removed or renamed (the notifier reports only the folder and says it is one; a path removed or renamed
// with rows below it counts as one too) has the last rows below it compared with the disk: "unlink" for
// each recorded entry that is gone, a row for each entry found there whose last row does not say what is
// there now (none, "unlink", another kind, another file (device and inode), or for a file another size or
// last-write time; a last row written before the identity columns existed never agrees). One share of a
// bounded number of entries goes into the envelope's own transaction; the rest is owed and written a share
// per transaction between the next envelopes (persist_owed_tree_rows). The paths of a large envelope are
// classified on all the run time's workers at once; the echo checks and the rows then follow one by one, in
// arrival order. A failed transaction is rolled back and retried after 100 ms, doubling up to 5 s; after 3
// failed attempts the envelope's rows are replaced by one row per watch root of a path the ignore filter
// keeps and per covered policy root (a root reconciliation: "change", or "unlink" for a root that is gone, no
// size, folder flag set), retried until every required root row is durable. An envelope that carries a rescan
// request (a notifier overflow) is reconciled too, over every watch root it names and every covered root; the
// rows its exact attempt committed are kept and never written twice. The envelope is never given up.
//
// Before every attempt the policy stores' change test runs; a change is loaded in the background and the
// attempt goes on with the list in force. When the new list lands, what it newly covers comes back through
// the consumer as creation events (newly_covered_entries), so no covered file written meanwhile is missed.
//
// Row: file_events(ts = Unix ms, event_type, abs_path, rel_path (NULL when not under the root),
//      basename, file_size (NULL for unlink or unknown), is_directory 0/1, file_device, file_inode,
//      file_mtime_ns (NULL for unlink, a reconciliation row, or a table without the columns)); a column
//      the table lacks (an older build made it) is not written, and reads as NULL.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxel_watcher/daemon.h"
#include "oxel_watcher/db.h"
#include "oxel_watcher/dirty_trigger.h"
#include "oxel_watcher/notifications.h"
#include "oxel_watcher/notifier.h"
#include "oxel_watcher/policy_cache.h"
#include "oxel_watcher/runtime.h"

namespace vorlane::watcher {

// One batch of notifier events, in arrival order; never empty.
struct WatcherEnvelope {
  std::vector<WatchEvent> events;
};

// What a row says of its path: a repeat that says the same within the echo window is suppressed. A
// rewrite that changes the size or the last-write time is not a repeat.
struct RowState {
  std::string type;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> modified_ns;
  std::optional<std::int64_t> device;
  std::optional<std::int64_t> inode;
  bool operator==(const RowState&) const = default;
};

// abs_path -> what the path's last written row said and when it was written (reconciliation rows
// included). A repeat of that within the echo window is suppressed; any other row replaces the entry.
// `order` lists the writes oldest first, so that pruning the entries that have aged past the window
// touches only those.
struct EchoMap {
  struct Entry {
    RowState state;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order;
};

struct PersistenceTiming {
  std::chrono::milliseconds initial_retry{100};
  std::chrono::milliseconds max_retry{5000};
  int exact_attempts = 3;
  std::chrono::milliseconds echo_window{2000};
};

// The rows owed below one folder that an envelope moved or removed (defined where they are written).
struct OwedTree;

// Everything the ordered batch consumer needs; shared for the daemon's life.
struct ConsumerContext {
  std::shared_ptr<WatcherDatabase> database;
  CorpusPolicyCache policy_cache;
  std::shared_ptr<DirtyTrigger> dirty;  // may be null: no re-index trigger
  std::shared_ptr<NotificationManager> notifications;
  std::shared_ptr<const std::vector<std::filesystem::path>> roots;  // the registered watch roots
  std::shared_ptr<AsyncShared<UserExclusionList>> user_exclusions;
  std::filesystem::path data_root;
  std::shared_ptr<EchoMap> echo_map;
  PersistenceTiming timing;
  // Folders moved or removed by persisted envelopes whose trees are still owed rows, oldest first; only
  // the consumer touches them.
  std::deque<std::shared_ptr<OwedTree>> owed_trees;
  // Watch roots with a path that could not be looked at (EACCES: a folder on the way may not be searched;
  // such a path gets no row), each with one such path: the root is rescanned with the first envelope after
  // that path can be looked at again. Only the consumer touches them.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> unreadable_paths;
};

Result<void> insert_file_event(Connection& db, const std::string& event_type, const std::string& abs_path,
                               const std::optional<std::string>& rel_path, const std::string& basename,
                               std::optional<std::int64_t> file_size, bool is_directory);

// Returns the events whose rows reached the database, in the order written; waits (retrying) as long as
// the database cannot be written.
Task<std::vector<FileEvent>> persist_watcher_envelope(const WatcherEnvelope& envelope,
                                                      ConsumerContext& context);

// Whether folders moved or removed by persisted envelopes are still owed rows below them.
bool owes_tree_rows(const ConsumerContext& context);

// The next share of those rows, in one transaction of a bounded number of entries (the oldest folder's
// first); waits (retrying) as long as the database cannot be written. Returns the rows written. The
// consumer writes a share between envelopes, so that a folder of any size holds no other row up.
Task<std::vector<FileEvent>> persist_owed_tree_rows(ConsumerContext& context);

// One rescan row per folder, in the caller's transaction: "change", or "unlink" for a folder that is gone,
// no size, the folder flag set, `rel_path` under the deepest of `watch_roots` that holds it (empty for a
// root itself). The index program rescans what such a row names. Returns the rows written.
Result<std::vector<FileEvent>> write_rescan_rows(Connection& db,
                                                 const std::vector<std::filesystem::path>& folders,
                                                 const std::vector<std::filesystem::path>& watch_roots);

// The folders a rescan after a policy change walks: the covered folders (as a rescan reconciliation lists
// them) of the policies in `after` that are not in `before` alike.
std::vector<std::filesystem::path> policy_rescan_folders(
    std::span<const CoveredCorpusPolicy> before, std::span<const CoveredCorpusPolicy> after,
    const std::vector<std::filesystem::path>& watch_roots);

// What a new list of covered policies makes visible: below the folders that `after` covers and `before`
// did not cover alike, every entry that the ignore filter keeps with `after` and dropped with `before`,
// as a creation event (folder or file), parents first. Walks those folders (no links followed); files
// written while the old list was still in use are among them. Once `stop` is requested the walk ends
// at the next entry and what was found so far is returned.
std::vector<WatchEvent> newly_covered_entries(std::span<const CoveredCorpusPolicy> before,
                                              std::span<const CoveredCorpusPolicy> after,
                                              const std::vector<std::filesystem::path>& watch_roots,
                                              const UserExclusionList& exclusions,
                                              const std::filesystem::path& data_root,
                                              std::stop_token stop = {});

}  // namespace vorlane::watcher
