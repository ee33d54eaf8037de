// The daemon run's start-up order and its two early failure paths, with stand-in watching steps.
#include <gtest/gtest.h>

#include "oxel_watcher/daemon.h"
#include "oxel_watcher/worker_status.h"
#include "test_support.h"

namespace vorlane::watcher {
namespace {

using testing::CapturedLog;
using testing::run_task;
using testing::TempDir;

// Records the order of the steps; roots and the watcher's outcome are set by each test.
class FakeWatching : public WatchingStartup {
 public:
  std::vector<std::string> steps;
  std::vector<std::filesystem::path> roots;
  Result<std::size_t> started = std::size_t{0};

  Task<Result<void>> seed_startup_watch_roots(Connection& db, const WatcherPaths&) override {
    steps.push_back("seed");
    co_return add_watch_path(db, "/fake/root", "protocols");
  }
  Task<void> start_dirty_driver(const DaemonState&) override {
    steps.push_back("dirty");
    co_return;
  }
  Task<std::vector<std::filesystem::path>> validate_watch_roots(
      const std::vector<std::string>& active) override {
    steps.push_back("validate " + std::to_string(active.size()));
    co_return roots;
  }
  Task<void> start_corpus_policy(const DaemonState&, const std::vector<std::filesystem::path>&) override {
    steps.push_back("policy");
    co_return;
  }
  Task<Result<std::size_t>> start_file_watcher(const DaemonState&,
                                               const std::vector<std::filesystem::path>&) override {
    steps.push_back("watch");
    co_return started;
  }
};

struct RunFixture {
  TempDir tmp;
  WatcherPaths paths;
  Runtime rt{2};
  RunFixture() {
    paths.database_dir = tmp.path() / "db";
    paths.runtime_dir = tmp.path() / "run";
    paths.sockets_dir = tmp.path() / "sockets";
  }
  std::string worker_row() {
    auto c = Connection::open(paths.database_dir / kWatcherDatabaseFile);
    auto st = c->prepare(
        fmt::format("SELECT status || ':' || watcher_count || ':' || ifnull(error_message, 'NULL') "
                    "FROM worker_status WHERE pid = {}",
                    current_process_id()));
    if (!st || !st->step().value_or(false)) return "<none>";
    return st->column_text(0).value_or("");
  }
};

TEST(DaemonRun, NoUsableRootRecordsTheErrorRowAndEndsTheRun) {
  RunFixture f;
  FakeWatching watching;
  InstanceLock lock(f.paths.runtime_dir);
  CapturedLog log;
  auto r = run_task(f.rt, run_watcher_daemon(f.paths, lock, f.rt, watching));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no readable filesystem watch roots remain after validation");
  EXPECT_EQ(watching.steps, (std::vector<std::string>{"seed", "dirty", "validate 1"}));
  EXPECT_EQ(f.worker_row(), "error:0:no readable filesystem watch roots remain after validation");
  auto m = log.messages();
  std::vector<std::string> tail(m.end() - 5, m.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"✅ Database initialized", "✅ Notification manager ready",
                                            "[OxelWatcher] Added protocols to watch list: /fake/root",
                                            "Found 1 active watch paths in database",
                                            "Loaded 0 user exclusions from database"}));
}

TEST(DaemonRun, WatcherStartFailureRecordsItsOutermostTextAndReturnsTheWholeError) {
  RunFixture f;
  FakeWatching watching;
  watching.roots = {"/a", "/b"};
  watching.started =
      std::unexpected(Error("inotify limit").context("no filesystem watch roots could be registered"));
  InstanceLock lock(f.paths.runtime_dir);
  auto r = run_task(f.rt, run_watcher_daemon(f.paths, lock, f.rt, watching));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "no filesystem watch roots could be registered: inotify limit");
  EXPECT_EQ(watching.steps, (std::vector<std::string>{"seed", "dirty", "validate 1", "policy", "watch"}));
  EXPECT_EQ(f.worker_row(), "error:0:no filesystem watch roots could be registered");
}

}  // namespace
}  // namespace vorlane::watcher
