#include "oxel_watcher/policy_cache.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "oxel_watcher/persistence.h"
#include "stores.h"
#include "tesscache/lease.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using policy_test::brantle_policy;
using policy_test::Store;
using testing::CapturedLog;
using testing::run_task;
using testing::TempDir;

// Another process holding an exclusive lock on a lock file until released (or killed).
// Made before any thread of the test exists, so the child only runs plain system calls.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& lock_path) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto fd = platform::open_lock_file(lock_path, true);
      auto lock = platform::try_lock_file(fd->get(), platform::LockMode::kExclusive);
      const char ok = lock ? '1' : '0';
      [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
      char c;
      n = ::read(release[0], &c, 1);  // until released or the parent goes
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  void release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);
    release_fd_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

class PolicyCacheTest : public ::testing::Test {
 protected:
  std::string w(const std::string& rel) const { return (dir_ / "w" / rel).native(); }
  fs::path lock_path(const std::string& rel) const {
    return tesscache::policy_lock_path("brantle", w(rel), brantle_.dir());
  }
  void add_brantle(const std::string& rel, const std::string& ext) {
    dir_.mkdir("w/" + rel);
    brantle_.brantle_db(rel + ".db", w(rel), brantle_policy(ext));
    registry_ += w(rel) + "\t" + rel + ".db\n";
    brantle_.registry(registry_);
  }
  Runtime& rt() {
    if (!rt_) rt_ = std::make_unique<Runtime>(2);
    return *rt_;
  }
  CorpusPolicyCache build(std::chrono::milliseconds lease_limit = 5000ms) {
    return run_task(rt(),
                    build_corpus_policy_cache(roots_, brantle_.dir(), quisk_.dir(), pool_, lease_limit));
  }
  size_t cached(const CorpusPolicyCache& c) { return run_task(rt(), current_policies(c)).size(); }
  void TearDown() override {
    pool_->join();
    rt_.reset();
  }

  TempDir dir_;
  Store brantle_{dir_ / "stores/brantle"};
  Store quisk_{dir_ / "stores/quisk"};
  std::vector<fs::path> roots_{dir_.mkdir("w")};
  std::string registry_;
  std::shared_ptr<asio::thread_pool> pool_ = std::make_shared<asio::thread_pool>(1);
  std::unique_ptr<Runtime> rt_;
};

TEST_F(PolicyCacheTest, RefreshLoadsOnlyWhenAStoreChanged) {
  CapturedLog log;
  auto cache = build();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Loaded 0 covered corpus policies"}));

  add_brantle("proj", R"(["rs"])");
  run_task(rt(), refresh_corpus_policy(cache));
  EXPECT_EQ(cached(cache), 1u);
  EXPECT_EQ(log.count_starting("Refreshed 1 covered corpus policies"), 1u);

  // Unchanged stamp: nothing is read (no lease is taken, so its lock file is not made again).
  fs::remove(lock_path("proj"));
  run_task(rt(), refresh_corpus_policy(cache));
  EXPECT_FALSE(fs::exists(lock_path("proj")));

  // A comment edit reloads, finds the same list, keeps it quietly and renews the snapshots.
  brantle_.registry("# edited\n" + registry_);
  run_task(rt(), refresh_corpus_policy(cache));
  EXPECT_TRUE(fs::exists(lock_path("proj")));
  EXPECT_EQ(log.count_starting("Refreshed"), 1u);
  fs::remove(lock_path("proj"));
  run_task(rt(), refresh_corpus_policy(cache));
  EXPECT_FALSE(fs::exists(lock_path("proj")));
}

TEST_F(PolicyCacheTest, ALockHeldByAnotherProcessDelaysTheLoadAndTheLimitEndsTheWait) {
  add_brantle("proj", R"(["rs"])");
  {
    LockHolder holder(lock_path("proj"));
    std::thread releaser([&] {
      std::this_thread::sleep_for(300ms);
      holder.release();
    });
    const auto start = std::chrono::steady_clock::now();
    auto cache = build(5000ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    releaser.join();
    EXPECT_EQ(cached(cache), 1u);
    rt_.reset();
    pool_->join();
  }
  LockHolder holder(lock_path("proj"));
  pool_ = std::make_shared<asio::thread_pool>(1);
  CapturedLog log;
  const auto start = std::chrono::steady_clock::now();
  auto cache = build(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // its limit kept, not the holder waited for
  EXPECT_EQ(cached(cache), 0u);
  const auto m = log.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Cannot initialize corpus policy cache: acquire brantle policy lease " +
                      lock_path("proj").native() + ": still locked by another process after 300ms");
  EXPECT_EQ(m[1], "Loaded 0 covered corpus policies");
}

TEST_F(PolicyCacheTest, FailedRefreshKeepsTheLastGoodList) {
  CapturedLog log;
  add_brantle("proj", R"(["rs"])");
  auto cache = build();
  ASSERT_EQ(cached(cache), 1u);
  fs::remove(brantle_.dir() / ".registry");
  fs::create_directory(brantle_.dir() / ".registry");  // unreadable registry
  run_task(rt(), refresh_corpus_policy(cache));
  EXPECT_EQ(cached(cache), 1u);
  EXPECT_EQ(log.count_starting("Cannot refresh corpus policy cache: read corpus registry " +
                               (brantle_.dir() / ".registry").native() + ": not a regular file"),
            1u);
}

TEST_F(PolicyCacheTest, StoresChangingWhileTheyAreReadAreRetriedFourTimes) {
  add_brantle("proj", R"(["rs"])");
  int reads = 0;
  // The product rewrites a database while the watcher reads (the Quisk store: Brantle is checked first).
  quisk_.quisk_db("q.db", w("q"), R"(["ts"])");
  quisk_.registry(w("q") + "\tq.db\n");
  const auto rewrite_while_reading = [&](int changing_reads) {
    reads = 0;
    return [&, changing_reads](const auto& b, const auto& q) {
      auto out = load_covered_corpus_policies(roots_, brantle_.dir(), quisk_.dir(), b, q);
      if (++reads <= changing_reads) {
        auto c = Connection::open(quisk_.dir() / "q.db");
        EXPECT_TRUE(c->execute("UPDATE project_index_policy SET extensions_json = ?1",
                               {R"(["ts","js)" + std::to_string(reads) + R"("])"}));
      }
      return out;
    };
  };
  auto load = load_stable_corpus_policies_blocking(roots_, brantle_.dir(), quisk_.dir(), 5000ms,
                                                   rewrite_while_reading(4));
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().message(), "corpus policy sources changed during all 4 stable-load attempts");
  EXPECT_EQ(reads, 4);

  load = load_stable_corpus_policies_blocking(roots_, brantle_.dir(), quisk_.dir(), 5000ms,
                                              rewrite_while_reading(3));
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(load->policies.size(), 2u);
}

TEST_F(PolicyCacheTest, LogFilesAreRecordedOnlyWhereAPolicyCoversThem) {
  add_brantle("proj", R"(["log","rs"])");
  ConsumerContext ctx;
  ctx.policy_cache = build();
  auto conn = open_watcher_database(dir_ / "db");
  ASSERT_TRUE(conn.has_value());
  ctx.database = std::make_shared<WatcherDatabase>(std::move(*conn));
  ctx.roots = std::make_shared<const std::vector<fs::path>>(roots_);
  ctx.user_exclusions = std::make_shared<AsyncShared<UserExclusionList>>();
  ctx.data_root = dir_ / "data";
  ctx.echo_map = std::make_shared<EchoMap>();
  const auto covered = dir_.write("w/proj/src/app.log");
  const auto uncovered = dir_.write("w/other/app.log");
  WatcherEnvelope envelope{{WatchEvent{EventKind::kCreate, EventDetail::kFile, {covered}, false},
                            WatchEvent{EventKind::kCreate, EventDetail::kFile, {uncovered}, false}}};
  const auto written = run_task(rt(), persist_watcher_envelope(envelope, ctx));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].abs_path, covered.native());
}

TEST_F(PolicyCacheTest, ANewListMakesVisibleOnlyWhatTheOldOneDropped) {
  const auto policy = [&](std::vector<std::string> extensions) {
    return CoveredCorpusPolicy{
        w("proj"), std::move(extensions), {}, std::nullopt, CoveredRootKind::kBrantleRoot};
  };
  const auto top_log = dir_.write("w/proj/a.log");
  const auto deep_log = dir_.write("w/proj/sub/b.log");
  dir_.write("w/proj/c.txt");               // kept with or without a policy
  dir_.write("w/proj/node_modules/d.log");  // a folder the policy never covers
  dir_.write("w/proj/.cache/e.log");        // hidden
  dir_.write("w/other/f.log");              // outside the policy's root
  struct Case {
    std::string_view name;
    std::vector<CoveredCorpusPolicy> before, after;
    std::set<std::string> expected;
  } cases[] = {
      {"newly covered root", {}, {policy({"log"})}, {top_log.native(), deep_log.native()}},
      {"extension added", {policy({"txt"})}, {policy({"log", "txt"})}, {top_log.native(), deep_log.native()}},
      {"same list", {policy({"log"})}, {policy({"log"})}, {}},
      {"coverage removed", {policy({"log"})}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> found;
    for (const auto& event : newly_covered_entries(c.before, c.after, roots_, {}, dir_ / "data")) {
      EXPECT_EQ(event.kind, EventKind::kCreate);
      EXPECT_EQ(event.detail, EventDetail::kFile);
      ASSERT_EQ(event.paths.size(), 1u);
      EXPECT_TRUE(found.insert(event.paths[0].native()).second) << "reported twice: " << event.paths[0];
    }
    EXPECT_EQ(found, c.expected);
  }
}

}  // namespace
}  // namespace vorlane::watcher
