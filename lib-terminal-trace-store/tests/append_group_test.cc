// Several traces of one file appending in one transaction: one commit for the group, each batch its own
// chain link, and a batch that fails leaves the others committed and its own trace as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "store_fixture.h"
#include "terminal_trace_store/append_group.h"
#include "terminal_trace_store/schema.h"

namespace vorlane::trace::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kTraces = 4;

std::string trace_name(int t) {
  return "trace://g" + std::to_string(t);
}

// kTraces traces opened in one file, each under its own lease, plus the shared connection that writes
// their groups.
class AppendGroupTest : public ::testing::Test {
 public:
  void SetUp() override { open_all(); }

  void open_all() {
    sessions_.clear();
    shared_.reset();
    for (int t = 0; t < kTraces; ++t) {
      auto s =
          open_session(path(), clock_, initial_manifest(trace_name(t)),
                       "producer-lease://g" + std::to_string(t), "trace-producer://g" + std::to_string(t));
      ASSERT_TRUE(s) << s.error().message();
      sessions_.push_back(std::move(*s));
    }
    auto store = open_trace_store(path(), 5000, clock_->wall_ms());
    ASSERT_TRUE(store) << store.error().message();
    shared_.emplace(std::move(*store));
  }

  fs::path path() const { return tmp_.path() / file_; }

  // What a trace has stored: its horizon and counters, and every batch row with its chain link.
  std::string stored(int t) {
    RawDb db(path());
    const std::string id = "'" + trace_name(t) + "'";
    return db.one(
               "SELECT committed_end_key || ' ' || event_count_key || ' ' || "
               "ifnull(last_batch_chain_root, '-') FROM trace_state WHERE trace_id = " +
               id) +
           "\n" +
           db.one(
               "SELECT ifnull(group_concat(start_key || ifnull(previous_chain_root, '-') || chain_root, "
               "'|'), '') FROM (SELECT * FROM append_batches WHERE trace_id = " +
               id + " ORDER BY start_key)") +
           "\n" + db.one("SELECT COUNT(*) FROM terminal_events WHERE trace_id = " + id);
  }

  TempDir tmp_;
  std::string file_ = "trace.db";
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::vector<TraceStoreSession> sessions_;
  std::optional<TraceStore> shared_;
};

// The chain rows the same batches leave when each is appended alone, one transaction each.
std::vector<std::string> chain_appended_alone(const fs::path& file, const std::vector<PendingBatch>& batches,
                                              const std::string& trace_id) {
  auto clock = std::make_shared<FakeClock>();
  auto session = open_session(file, clock, initial_manifest(trace_id), "producer-lease://alone",
                              "trace-producer://alone");
  EXPECT_TRUE(session) << session.error().message();
  if (!session) return {};
  for (const PendingBatch& b : batches) EXPECT_TRUE(append_batch(*session, b));
  return RawDb(file).column(
      "SELECT ifnull(previous_chain_root, '-') || ' ' || chain_root FROM append_batches "
      "WHERE trace_id = '" +
      trace_id + "' ORDER BY start_key");
}

TEST_F(AppendGroupTest, BatchesOfSeveralTracesCommitInOneTransactionEachItsOwnChainLink) {
  std::vector<std::vector<PendingBatch>> rounds = {{}, {}};
  for (int t = 0; t < kTraces; ++t) {
    rounds[0].push_back(output_batch(0, 3 + t, trace_name(t)));
    rounds[1].push_back(output_batch(3 + t, 2, trace_name(t)));
  }
  for (const auto& round : rounds) {
    std::vector<GroupedBatch> group;
    for (int t = 0; t < kTraces; ++t) group.push_back(GroupedBatch{&sessions_[t], &round[t]});
    const std::uint64_t before = shared_->commit_count();
    auto results = append_batch_group(*shared_, group);
    ASSERT_EQ(results.size(), group.size());
    for (int t = 0; t < kTraces; ++t) {
      ASSERT_TRUE(results[t]) << results[t].error().message();
      EXPECT_EQ(*results[t], (AppendReceipt{round[t].coverage, round[t].records.size(), 0}));
    }
    EXPECT_EQ(shared_->commit_count() - before, 1u) << "one transaction for the whole group";
  }
  RawDb db(path());
  for (int t = 0; t < kTraces; ++t) {
    const std::string id = trace_name(t);
    EXPECT_EQ(db.one("SELECT committed_end_key FROM trace_state WHERE trace_id = '" + id + "'"),
              fixed_key(5 + t));
    const auto grouped = db.column(
        "SELECT ifnull(previous_chain_root, '-') || ' ' || chain_root FROM "
        "append_batches WHERE trace_id = '" +
        id + "' ORDER BY start_key");
    EXPECT_EQ(grouped, chain_appended_alone(tmp_.path() / ("alone" + std::to_string(t) + ".db"),
                                            {rounds[0][t], rounds[1][t]}, id));
  }
}

// A batch that fails inside a group: its own trace keeps what it had, the others commit.
TEST_F(AppendGroupTest, AFailingBatchRollsBackAloneAndTheOthersCommit) {
  struct Case {
    const char* name;
    std::string setup_sql;  // run on the file before the group
    std::function<PendingBatch()> bad_batch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not at the horizon", "", [] { return output_batch(7, 2, "trace://g1"); },
       "batch starts at 7, expected "},
      {"lease taken over",
       "UPDATE producer_leases SET lease_ref = 'producer-lease://other' WHERE trace_id = 'trace://g1'",
       [] { return output_batch(0, 2, "trace://g1"); }, "another live writer owns the trace lease"},
      {"over the item limit", "", [] { return output_batch(0, 5000, "trace://g1"); },
       "batch exceeds configured items limit"},
      // The batch's events are written before its batch row fails: the savepoint takes them back.
      {"write refused halfway",
       "CREATE TRIGGER refuse AFTER INSERT ON append_batches WHEN NEW.trace_id = 'trace://g1' BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END",
       [] { return output_batch(0, 2, "trace://g1"); }, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = std::string(c.name) + ".db";
    ASSERT_NO_FATAL_FAILURE(open_all());
    if (!c.setup_sql.empty()) RawDb(path()).exec(c.setup_sql);
    const std::string bad_before = stored(1);
    const PendingBatch good0 = output_batch(0, 3, trace_name(0));
    const PendingBatch bad = c.bad_batch();
    const PendingBatch good2 = output_batch(0, 4, trace_name(2));
    const std::vector<GroupedBatch> group = {
        {&sessions_[0], &good0}, {&sessions_[1], &bad}, {&sessions_[2], &good2}};
    const std::uint64_t before = shared_->commit_count();
    auto results = append_batch_group(*shared_, group);
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0]) << results[0].error().message();
    ASSERT_TRUE(results[2]) << results[2].error().message();
    ASSERT_FALSE(results[1]);
    EXPECT_NE(results[1].error().message().find(c.error), std::string::npos) << results[1].error().message();
    EXPECT_EQ(shared_->commit_count() - before, 1u);
    EXPECT_EQ(stored(1), bad_before);
    RawDb db(path());
    EXPECT_EQ(db.one("SELECT committed_end_key FROM trace_state WHERE trace_id = 'trace://g0'"),
              fixed_key(3));
    EXPECT_EQ(db.one("SELECT committed_end_key FROM trace_state WHERE trace_id = 'trace://g2'"),
              fixed_key(4));
  }
}

// A group that fails as a whole because of the batch of trace://g1, in its transaction (rolled back) or
// at its COMMIT (a deferred foreign key that the batch breaks): no batch is stored and nothing is
// committed; that batch gets its error, the others a transient one when the failure was the batch's own
// and the COMMIT's error when the COMMIT failed for a cause that does not pass (a retry would fail the
// same way for ever). Tried again (without the batch of trace://g1 where its cause stays), they commit
// in one transaction.
TEST_F(AppendGroupTest, AGroupThatFailsAsAWholeStoresNothingAndItsBatchesMayRetry) {
  struct Case {
    const char* name;
    std::string cause_sql;           // run on the file before the group
    StoreFailureClass g1_class;      // what the batch of trace://g1 is told
    std::string g1_error;            // in its error
    StoreFailureClass others_class;  // what the other batches are told
    std::string others_error;        // in their errors ("" where any text does)
    std::string cure_sql;            // removes the cause before the retry ("": the retry leaves g1 out)
  };
  const std::vector<Case> cases = {
      {"rolled back",
       "CREATE TRIGGER undo_all AFTER INSERT ON append_batches WHEN NEW.trace_id = 'trace://g1' BEGIN "
       "SELECT RAISE(ROLLBACK, 'undone'); END",
       StoreFailureClass::Permanent, "undone", StoreFailureClass::Transient, "", ""},
      {"failed commit",
       "CREATE TABLE probe_parent (id INTEGER PRIMARY KEY); "
       "CREATE TABLE probe_child (parent INTEGER REFERENCES probe_parent(id) DEFERRABLE INITIALLY DEFERRED); "
       "CREATE TRIGGER break_at_commit AFTER INSERT ON append_batches WHEN NEW.trace_id = 'trace://g1' BEGIN "
       "INSERT INTO probe_child VALUES (42); END",
       StoreFailureClass::Permanent, "FOREIGN KEY", StoreFailureClass::Permanent, "FOREIGN KEY",
       "DROP TRIGGER break_at_commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = std::string(c.name) + ".db";
    ASSERT_NO_FATAL_FAILURE(open_all());
    RawDb(path()).exec(c.cause_sql);
    std::vector<std::string> before;
    for (int t = 0; t < 3; ++t) before.push_back(stored(t));
    std::vector<PendingBatch> batches;
    for (int t = 0; t < 3; ++t) batches.push_back(output_batch(0, 2 + t, trace_name(t)));
    const std::vector<GroupedBatch> group = {
        {&sessions_[0], &batches[0]}, {&sessions_[1], &batches[1]}, {&sessions_[2], &batches[2]}};
    const std::uint64_t commits = shared_->commit_count();
    auto results = append_batch_group(*shared_, group);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(shared_->commit_count(), commits);
    for (int t = 0; t < 3; ++t) {
      SCOPED_TRACE(t);
      ASSERT_FALSE(results[t]);
      const std::string message = results[t].error().message();
      EXPECT_EQ(store_failure_class(results[t].error()), t == 1 ? c.g1_class : c.others_class) << message;
      EXPECT_NE(message.find(t == 1 ? c.g1_error : c.others_error), std::string::npos) << message;
      EXPECT_EQ(stored(t), before[t]);
    }

    std::vector<GroupedBatch> retry = group;
    if (c.cure_sql.empty())
      retry.erase(retry.begin() + 1);
    else
      RawDb(path()).exec(c.cure_sql);
    auto again = append_batch_group(*shared_, retry);
    ASSERT_EQ(again.size(), retry.size());
    for (const auto& r : again) ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(shared_->commit_count(), commits + 1);
    EXPECT_EQ(RawDb(path()).one("SELECT committed_end_key FROM trace_state WHERE trace_id = 'trace://g2'"),
              fixed_key(4));
  }
}

// A gate that holds the first writer until the test lets it go.
class HeldGate final : public WriteGate {
 public:
  void enter(bool) override {
    std::unique_lock<std::mutex> lock(mu_);
    open_cv_.wait(lock, [&] { return open_; });
    ++entered_;
  }
  void leave() override {}
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    open_cv_.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Threads that append while another's write waits for its turn are committed with it.
TEST_F(AppendGroupTest, AppendsWaitingWhileTheWriterAwaitsItsTurnShareItsTransaction) {
  HeldGate gate;
  AppendGroup appends(std::move(*shared_), &gate);
  std::vector<PendingBatch> batches;
  for (int t = 0; t < kTraces; ++t) batches.push_back(output_batch(0, 2 + t, trace_name(t)));
  std::vector<std::optional<StoreResult<AppendReceipt>>> results(kTraces);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTraces; ++t)
    threads.emplace_back([&, t] { results[t] = appends.append(sessions_[t], batches[t], t == 2); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (appends.pending() < kTraces && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(appends.pending(), static_cast<std::size_t>(kTraces));
  gate.open();
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kTraces; ++t) {
    ASSERT_TRUE(results[t] && *results[t]) << (results[t] ? results[t]->error().message() : "no result");
    EXPECT_EQ((*results[t])->coverage, batches[t].coverage);
  }
  EXPECT_EQ(appends.commits(), 1u);
  EXPECT_EQ(gate.entered(), 1);
  EXPECT_EQ(appends.pending(), 0u);
}

// Many threads appending many batches at once: every trace ends with all its batches, chained as if
// appended alone, in no more transactions than batches.
TEST_F(AppendGroupTest, ConcurrentAppendersEachKeepTheirWholeChain) {
  constexpr int kBatches = 20;
  AppendGroup appends(std::move(*shared_));
  std::vector<std::vector<PendingBatch>> per_trace(kTraces);
  for (int t = 0; t < kTraces; ++t)
    for (int b = 0; b < kBatches; ++b) per_trace[t].push_back(output_batch(b * 3, 3, trace_name(t)));
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kTraces);
  for (int t = 0; t < kTraces; ++t) {
    threads.emplace_back([&, t] {
      for (const PendingBatch& b : per_trace[t]) {
        auto r = appends.append(sessions_[t], b);
        if (!r) {
          failures[t] = r.error().message();
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(appends.commits(), static_cast<std::uint64_t>(kTraces * kBatches));
  RawDb db(path());
  for (int t = 0; t < kTraces; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[t], "");
    EXPECT_EQ(db.one("SELECT committed_end_key FROM trace_state WHERE trace_id = '" + trace_name(t) + "'"),
              fixed_key(kBatches * 3));
    EXPECT_EQ(db.column("SELECT ifnull(previous_chain_root, '-') || ' ' || chain_root FROM append_batches "
                        "WHERE trace_id = '" +
                        trace_name(t) + "' ORDER BY start_key"),
              chain_appended_alone(tmp_.path() / ("alone" + std::to_string(t) + ".db"), per_trace[t],
                                   trace_name(t)));
  }
}

// The shared connection has SQLite's automatic checkpoint off; its leaders checkpoint between groups, so
// the WAL stays near the threshold however much is appended, and what was appended is all there.
TEST_F(AppendGroupTest, TheWalIsCheckpointedBetweenGroups) {
  constexpr int kBatches = 100;
  constexpr std::uint64_t kEvents = 256;
  AppendGroup appends(std::move(*shared_));
  for (int b = 0; b < kBatches; ++b) {
    auto r = appends.append(sessions_[0], output_batch(b * kEvents, kEvents, trace_name(0)));
    ASSERT_TRUE(r) << r.error().message();
  }
  RawDb db(path());
  const std::int64_t page = std::stoll(db.one("PRAGMA page_size"));
  const std::int64_t pages = std::stoll(db.one("PRAGMA page_count"));
  ASSERT_GT(pages, 3 * AppendGroup::kCheckpointWalFrames) << "enough appended to need checkpoints";
  const auto wal_frames = static_cast<std::int64_t>(fs::file_size(path().string() + "-wal")) / (page + 24);
  EXPECT_LT(wal_frames, AppendGroup::kCheckpointWalFrames * 3 / 2);
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM terminal_events"), std::to_string(kBatches * kEvents));
}

// A gate whose first turn fails (as any step of a group's leader may throw): held until the test lets
// it go, then throws; later turns are given. Counts the turns given and left.
class FailingGate final : public WriteGate {
 public:
  void enter(bool) override {
    std::unique_lock<std::mutex> lock(mu_);
    open_cv_.wait(lock, [&] { return open_; });
    if (!failed_) {
      failed_ = true;
      throw std::runtime_error("turn refused");
    }
    ++entered_;
  }
  void leave() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++left_;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    open_cv_.notify_all();
  }
  std::pair<int, int> turns() {
    std::lock_guard<std::mutex> lock(mu_);
    return {entered_, left_};
  }

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
  bool failed_ = false;
  int entered_ = 0;
  int left_ = 0;
};

// A leader that throws gives up the group: the batches that waited for it are written by the next
// leader, and every turn taken is left.
TEST_F(AppendGroupTest, ALeaderThatThrowsLeavesTheGroupToTheOthers) {
  FailingGate gate;
  AppendGroup appends(std::move(*shared_), &gate);
  std::vector<PendingBatch> batches;
  for (int t = 0; t < kTraces; ++t) batches.push_back(output_batch(0, 2 + t, trace_name(t)));
  std::vector<std::optional<StoreResult<AppendReceipt>>> results(kTraces);
  std::atomic<int> threw{-1};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTraces; ++t) {
    threads.emplace_back([&, t] {
      try {
        results[t] = appends.append(sessions_[t], batches[t]);
      } catch (const std::runtime_error&) {
        threw.store(t);
      }
      ++finished;
    });
  }
  const auto waited = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  EXPECT_TRUE(waited([&] { return appends.pending() == static_cast<std::size_t>(kTraces); }));
  gate.open();
  if (!waited([&] { return finished.load() == kTraces; })) {
    ADD_FAILURE() << finished.load() << " of " << kTraces << " appenders returned; the others hang";
    std::_Exit(1);  // the waiting threads can be neither joined nor left behind
  }
  for (auto& thread : threads) thread.join();
  ASSERT_GE(threw.load(), 0);
  for (int t = 0; t < kTraces; ++t) {
    if (t == threw.load()) continue;
    ASSERT_TRUE(results[t] && *results[t]) << (results[t] ? results[t]->error().message() : "no result");
  }
  // The trace whose leader threw appends again.
  const int again = threw.load();
  auto retried = appends.append(sessions_[again], batches[again]);
  ASSERT_TRUE(retried) << retried.error().message();
  const auto [entered, left] = gate.turns();
  EXPECT_EQ(entered, left);
  EXPECT_EQ(appends.pending(), 0u);
}

}  // namespace
}  // namespace vorlane::trace::testing
