// Group commit: the batches of several traces of one database file appended in one transaction.
//
// Every commit of the file waits for its sync to disk (synchronous FULL), so a file commits a few
// hundred transactions a second however small they are. When many traces of one file append at once,
// their batches are therefore committed together: one transaction, one sync, and inside it each batch
// in its own savepoint, checked, digested, chained and written exactly as append_batch does. A batch
// that fails its checks rolls back alone and only its trace gets the error; the others commit. Nothing
// of a trace moves before the shared transaction has committed: when it cannot commit, no batch of the
// group is stored. When a batch's write rolled the whole transaction back, that batch gets its error and
// every other one the transient kGroupRolledBack error, to be tried again. When the COMMIT fails, every
// batch gets kGroupRolledBack if the cause may pass (the file busy or locked) and the COMMIT's own error
// otherwise (a full disk, an I/O error), which fails the traces instead of retrying them for ever.
#ifndef TERMINAL_TRACE_STORE_APPEND_GROUP_H_
#define TERMINAL_TRACE_STORE_APPEND_GROUP_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "terminal_trace_records/prepared.h"
#include "terminal_trace_records/store_adapter.h"
#include "terminal_trace_store/errors.h"
#include "terminal_trace_store/store.h"

namespace vorlane::trace {

// The SQLite result code given to a batch that was written but not committed because its group's
// transaction was rolled back (SQLite's own code for a statement undone by a transaction's rollback);
// store_failure_class counts it as transient.
inline constexpr int kGroupRolledBack = 516;  // SQLITE_ABORT_ROLLBACK

// One trace's batch in a group. The session names the trace, its lease and clock; its own connection
// is not used.
struct GroupedBatch {
  const TraceStoreSession* session = nullptr;
  const PendingBatch* batch = nullptr;
};

// Appends the batches in one write transaction on `store`, which must be a connection to the file of
// every batch's session. One result per batch, in order.
std::vector<StoreResult<AppendReceipt>> append_batch_group(TraceStore& store,
                                                           std::span<const GroupedBatch> batches);

// What the writers of one process hold while they write a database file, so that they take turns
// among themselves instead of polling SQLite's lock (see the daemon's trace worker store).
class WriteGate {
 public:
  virtual ~WriteGate() = default;
  // Blocks until this writer may write; `urgent`: a caller is waiting for the write.
  virtual void enter(bool urgent) = 0;
  virtual void leave() = 0;
};

// The appends of many traces of one file, from many threads at once. A thread that appends while no
// group is being written leads: it takes the write gate, then every batch waiting by then (up to
// kMaxGroupBatches, its own first), appends them with append_batch_group on the shared connection and
// hands each waiting thread its result. The others wait for that; one whose batch did not fit leads
// the next group. A leader that throws leaves the gate and the group on its way out (its exception goes
// to its caller) and the batches it had taken wait for the next leader. Thread-safe; the sessions must
// outlive their calls. The shared connection checkpoints the WAL only here: once a group has committed
// and its callers have their results, its leader runs a passive checkpoint when the WAL holds
// kCheckpointWalFrames frames or more, before the next group starts.
class AppendGroup {
 public:
  static constexpr std::size_t kMaxGroupBatches = 64;
  // SQLite's own automatic checkpoint threshold.
  static constexpr int kCheckpointWalFrames = 1000;

  // `gate` (may be null) must outlive the group.
  explicit AppendGroup(TraceStore store, WriteGate* gate = nullptr);
  ~AppendGroup();
  AppendGroup(const AppendGroup&) = delete;
  AppendGroup& operator=(const AppendGroup&) = delete;

  StoreResult<AppendReceipt> append(const TraceStoreSession& session, const PendingBatch& batch,
                                    bool urgent = false);

  // Batches waiting for a group or being written.
  std::size_t pending() const;
  // Transactions committed on the shared connection.
  std::uint64_t commits() const;

 private:
  static int after_commit(void* group, sqlite3* db, const char* schema, int frames);
  struct Request {
    const TraceStoreSession* session;
    const PendingBatch* batch;
    bool urgent;
    bool done = false;
    std::optional<StoreResult<AppendReceipt>> result;
  };

  void lead(std::unique_lock<std::mutex>& lock, Request& own);

  mutable std::mutex mu_;
  std::condition_variable finished_;
  std::deque<Request*> queue_;  // waiting and being written, in arrival order
  bool leading_ = false;
  std::uint64_t commits_ = 0;
  TraceStore store_;    // used by the leader only, outside mu_
  int wal_frames_ = 0;  // in the WAL after the last commit; the leader's, like store_
  WriteGate* gate_;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_STORE_APPEND_GROUP_H_
