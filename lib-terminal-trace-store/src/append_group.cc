#include "terminal_trace_store/append_group.h"

#include <algorithm>

#include "internal.h"
#include "terminal_trace_store/append.h"

namespace vorlane::trace {

using namespace store_detail;

static_assert(kGroupRolledBack == SQLITE_ABORT_ROLLBACK);

namespace {

constexpr const char* kSavepoint = "SAVEPOINT grouped_batch";
constexpr const char* kReleaseSavepoint = "RELEASE grouped_batch";
constexpr const char* kRollbackToSavepoint = "ROLLBACK TO grouped_batch";

TraceStoreError rolled_back(const TraceStoreError& cause) {
  return TraceStoreError::Sqlite{kGroupRolledBack,
                                 "the batches appended with this one were rolled back: " + cause.message()};
}

// The error of every batch of a group whose COMMIT failed: tried again when the cause may pass (the file
// busy or locked), the cause itself when it will not (a full disk, an I/O error), so that the traces fail
// instead of retrying it for ever.
TraceStoreError commit_failed(const TraceStoreError& cause) {
  if (store_failure_class(cause) == StoreFailureClass::Transient) return rolled_back(cause);
  return cause;
}

// One batch in its own savepoint: kept when it succeeds, undone alone when it fails. False when the
// failure (or undoing it) ended the whole transaction.
bool append_in_savepoint(Connection& c, const GroupedBatch& entry, StoreResult<AppendReceipt>& result) {
  if (auto ok = c.exec(kSavepoint); !ok) {
    result = std::unexpected(std::move(ok.error()));
    return c.in_transaction();
  }
  result = append_in_transaction(c, *entry.session, *entry.batch);
  // A failure such as a full disk or RAISE(ROLLBACK) rolls back the whole transaction itself.
  if (!c.in_transaction()) return false;
  if (result) return static_cast<bool>(c.exec(kReleaseSavepoint));
  return c.exec(kRollbackToSavepoint) && c.exec(kReleaseSavepoint);
}

}  // namespace

std::vector<StoreResult<AppendReceipt>> append_batch_group(TraceStore& store,
                                                           std::span<const GroupedBatch> batches) {
  std::vector<StoreResult<AppendReceipt>> results(batches.size(), std::unexpected(no_rows_error()));
  Connection& c = store.connection();
  auto tx = Transaction::begin(c, Transaction::Mode::kImmediate);
  if (!tx) {
    std::fill(results.begin(), results.end(), std::unexpected(tx.error()));
    return results;
  }
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (append_in_savepoint(c, batches[i], results[i])) continue;
    // Nothing of the group is stored: the failing batch keeps its error, every other one is told so.
    TraceStoreError cause = results[i] ? c.error(SQLITE_ABORT_ROLLBACK) : results[i].error();
    if (results[i]) results[i] = std::unexpected(rolled_back(cause));
    for (std::size_t j = 0; j < batches.size(); ++j)
      if (j != i) results[j] = std::unexpected(rolled_back(cause));
    return results;
  }
  if (auto committed = tx->commit(); !committed) {
    // A batch refused on its own keeps its error; those that would have been stored share the commit's.
    for (auto& r : results)
      if (r) r = std::unexpected(commit_failed(committed.error()));
  }
  return results;
}

// ---- AppendGroup ----

namespace {

}  // namespace

// Called by SQLite after each commit on the shared connection with the frames now in the WAL.
int AppendGroup::after_commit(void* group, sqlite3*, const char*, int frames) {
  auto* self = static_cast<AppendGroup*>(group);
  self->wal_frames_ = frames;
  // In place of the registry's own hook: the commit is this process's.
  database_file::note_commit(self->store_.live_file().get());
  return SQLITE_OK;
}

// SQLite's automatic checkpoint runs inside whichever commit crosses its threshold, so one append in a
// thousand pages pays for it. The shared connection has it off; its leader checkpoints instead, between
// groups (see lead). Every commit is still synced (synchronous FULL).
AppendGroup::AppendGroup(TraceStore store, WriteGate* gate) : store_(std::move(store)), gate_(gate) {
  sqlite3* db = store_.connection().handle();
  sqlite3_wal_autocheckpoint(db, 0);
  sqlite3_wal_hook(db, &AppendGroup::after_commit, this);
}

AppendGroup::~AppendGroup() {
  // The connection is closed already when its file was let go.
  if (sqlite3* db = store_.connection().handle(); db != nullptr) sqlite3_wal_hook(db, nullptr, nullptr);
}

std::size_t AppendGroup::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

std::uint64_t AppendGroup::commits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commits_;
}

StoreResult<AppendReceipt> AppendGroup::append(const TraceStoreSession& session, const PendingBatch& batch,
                                               bool urgent) {
  Request own{&session, &batch, urgent, false, std::nullopt};
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(&own);
  for (;;) {
    if (own.done) return std::move(*own.result);
    if (!leading_) {
      lead(lock, own);
      continue;
    }
    finished_.wait(lock);
  }
}

namespace {

// The write gate's turn, left on every path out of the scope that took it.
class GateTurn {
 public:
  GateTurn(WriteGate* gate, bool urgent) : gate_(gate) {
    if (gate_ != nullptr) gate_->enter(urgent);
  }
  ~GateTurn() {
    if (gate_ != nullptr) gate_->leave();
  }
  GateTurn(const GateTurn&) = delete;
  GateTurn& operator=(const GateTurn&) = delete;

 private:
  WriteGate* gate_;
};

}  // namespace

// Called with `lock` held and no group being written; returns with it held, this group's requests done.
// When it throws (`lock` held again), its own request has left the queue and the group is free for the
// next leader; the other requests of its group wait on for a group of their own.
void AppendGroup::lead(std::unique_lock<std::mutex>& lock, Request& own) {
  leading_ = true;
  struct Leading {
    AppendGroup& group;
    std::unique_lock<std::mutex>& lock;
    Request& own;
    ~Leading() {
      if (!lock.owns_lock()) lock.lock();
      std::erase_if(group.queue_, [&](const Request* r) { return r->done || r == &own; });
      group.leading_ = false;
      group.finished_.notify_all();
    }
  } leading{*this, lock, own};
  const bool urgent = std::any_of(queue_.begin(), queue_.end(), [](const Request* r) { return r->urgent; });
  lock.unlock();
  std::vector<Request*> group;
  std::vector<StoreResult<AppendReceipt>> results;
  std::uint64_t committed = 0;
  {
    // Batches that arrive while the gate is awaited join this group.
    GateTurn turn(gate_, urgent);
    lock.lock();
    group.push_back(&own);
    for (Request* r : queue_) {
      if (group.size() == kMaxGroupBatches) break;
      if (r != &own) group.push_back(r);
    }
    lock.unlock();

    std::vector<GroupedBatch> entries;
    entries.reserve(group.size());
    for (const Request* r : group) entries.push_back(GroupedBatch{r->session, r->batch});
    const std::uint64_t before = store_.commit_count();
    results = append_batch_group(store_, entries);
    committed = store_.commit_count() - before;
  }

  lock.lock();
  commits_ += committed;
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i]->result.emplace(std::move(results[i]));
    group[i]->done = true;
  }
  if (wal_frames_ < kCheckpointWalFrames) return;
  // The group's callers have their results; batches that come meanwhile wait for the next group. A
  // passive checkpoint copies what no reader still needs and waits for no one; its failure (the file busy)
  // leaves the WAL to the next group's turn. The finished requests leave the queue before their callers
  // are woken (and go).
  std::erase_if(queue_, [](const Request* r) { return r->done; });
  finished_.notify_all();
  lock.unlock();
  int wal = 0;
  int copied = 0;
  // Through the file's registry, which notes the write as this process's own (not the file written over).
  if (database_file::checkpoint(store_.live_file().get(), store_.connection().handle(),
                                SQLITE_CHECKPOINT_PASSIVE, &wal, &copied) == SQLITE_OK &&
      copied == wal)
    wal_frames_ = 0;
  lock.lock();
}

}  // namespace vorlane::trace
