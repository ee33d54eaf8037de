#include "terminal_trace_store/append_group.h"

#include <algorithm>

#include "internal.h"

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
    // A batch refused on its own keeps its error; those that would have been stored are tried again.
    for (auto& r : results)
      if (r) r = std::unexpected(rolled_back(committed.error()));
  }
  return results;
}

// ---- AppendGroup ----

AppendGroup::AppendGroup(TraceStore store, WriteGate* gate) : store_(std::move(store)), gate_(gate) {}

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

// Called with `lock` held and no group being written; returns with it held, this group's requests done.
void AppendGroup::lead(std::unique_lock<std::mutex>& lock, Request& own) {
  leading_ = true;
  const bool urgent = std::any_of(queue_.begin(), queue_.end(), [](const Request* r) { return r->urgent; });
  lock.unlock();
  // Batches that arrive while the gate is awaited join this group.
  if (gate_ != nullptr) gate_->enter(urgent);
  lock.lock();
  std::vector<Request*> group{&own};
  for (Request* r : queue_) {
    if (group.size() == kMaxGroupBatches) break;
    if (r != &own) group.push_back(r);
  }
  lock.unlock();

  std::vector<GroupedBatch> entries;
  entries.reserve(group.size());
  for (const Request* r : group) entries.push_back(GroupedBatch{r->session, r->batch});
  const std::uint64_t before = store_.commit_count();
  std::vector<StoreResult<AppendReceipt>> results = append_batch_group(store_, entries);
  const std::uint64_t committed = store_.commit_count() - before;
  if (gate_ != nullptr) gate_->leave();

  lock.lock();
  commits_ += committed;
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i]->result.emplace(std::move(results[i]));
    group[i]->done = true;
  }
  std::erase_if(queue_, [](const Request* r) { return r->done; });
  leading_ = false;
  finished_.notify_all();
}

}  // namespace vorlane::trace
