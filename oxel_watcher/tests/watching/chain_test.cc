// The whole chain on real folders: notifier -> batch thread -> ordered consumer -> file_events rows and
// "file-events-added" lines to a subscriber.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <asio/local/connect_pair.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <fstream>
#include <set>

#include "../core/test_support.h"
#include "oxel_watcher/watcher.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::eventually;
using testing::run_task;
using testing::TempDir;

struct Row {
  std::int64_t id;
  std::string type;
  std::string abs;
  bool dir;
  bool has_size;
};

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.mkdir("w1");
    dir_.mkdir("w2");
    auto conn = open_watcher_database(dir_ / "db");
    ASSERT_TRUE(conn.has_value());
    ctx_->database = std::make_shared<WatcherDatabase>(std::move(*conn));
    auto reader = Connection::open(dir_ / "db" / kWatcherDatabaseFile);
    ASSERT_TRUE(reader.has_value());
    reader_.emplace(std::move(*reader));
    const std::vector<fs::path> roots = {dir_ / "w1", dir_ / "w2"};
    ctx_->policy_cache = run_task(
        rt_, build_corpus_policy_cache(roots, dir_ / "stores/brantle", dir_ / "stores/quisk", pool_));
    ctx_->user_exclusions = std::make_shared<AsyncShared<UserExclusionList>>();
    ctx_->user_exclusions->value = {{"folder", "skipme"}};
    ctx_->data_root = dir_ / "data";
    ctx_->echo_map = std::make_shared<EchoMap>();
    ctx_->notifications = std::make_shared<NotificationManager>();
    subscribe();
    auto started = start_file_watcher(rt_.executor(), roots, ctx_);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    watcher_ = std::move(*started);
  }
  void TearDown() override {
    watcher_.reset();
    if (subscriber_ >= 0) ::close(subscriber_);
    pool_->join();
  }

  void subscribe() {
    asio::local::stream_protocol::socket ours(rt_.context()), theirs(rt_.context());
    asio::local::connect_pair(ours, theirs);
    auto slot = ctx_->notifications->reserve_client();
    ASSERT_TRUE(slot.has_value());
    run_task(rt_, ctx_->notifications->add_client(std::move(*slot), std::move(ours)));
    subscriber_ = theirs.release();
  }

  // Lines the subscriber has received so far (waits up to `limit` for more to arrive).
  std::vector<std::string> subscriber_lines(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{subscriber_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::read(subscriber_, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    size_t i = 0;
    for (size_t j; (j = received_.find('\n', i)) != std::string::npos; i = j + 1)
      lines.push_back(received_.substr(i, j - i));
    return lines;
  }

  std::vector<Row> rows() {
    auto st = reader_->prepare(
        "SELECT id, event_type, abs_path, is_directory, file_size IS NOT NULL FROM file_events ORDER BY id");
    std::vector<Row> out;
    while (st && *st->step()) {
      out.push_back(Row{st->column_int64(0), *st->column_text(1), *st->column_text(2),
                        st->column_int64(3) != 0, st->column_int64(4) != 0});
    }
    return out;
  }
  static std::optional<size_t> index_of(const std::vector<Row>& rows, std::string_view type,
                                        const fs::path& p) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].type == type && rows[i].abs == p.native()) return i;
    }
    return std::nullopt;
  }

  TempDir dir_;
  Runtime rt_{2};
  std::shared_ptr<asio::thread_pool> pool_ = std::make_shared<asio::thread_pool>(1);
  std::shared_ptr<ConsumerContext> ctx_ = std::make_shared<ConsumerContext>();
  std::optional<Connection> reader_;
  std::unique_ptr<FileWatcher> watcher_;
  int subscriber_ = -1;
  std::string received_;
};

TEST_F(Chain, ChangesUnderTwoRootsArriveInOrderAndIgnoredPathsNever) {
  const auto a = dir_.write("w1/a.txt", "one");
  const auto b = dir_.write("w2/b.txt", "two");
  std::this_thread::sleep_for(700ms);  // a later batch: the change is not an echo of the creation
  std::ofstream(a, std::ios::app) << "more";
  fs::rename(b, dir_ / "w2/c.txt");
  dir_.write("w1/node_modules/x.js");
  dir_.write("w2/.DS_Store");
  dir_.write("w1/skipme/y.txt");
  dir_.write("w1/app.log");
  std::this_thread::sleep_for(700ms);
  fs::remove(a);

  ASSERT_TRUE(eventually([&] { return index_of(rows(), "unlink", a).has_value(); }));
  const auto r = rows();
  const auto created = index_of(r, "create", a);
  const auto changed = index_of(r, "change", a);
  const auto removed = index_of(r, "unlink", a);
  ASSERT_TRUE(created && changed && removed);
  EXPECT_LT(*created, *changed);
  EXPECT_LT(*changed, *removed);
  ASSERT_TRUE(index_of(r, "create", b));
  EXPECT_TRUE(index_of(r, "unlink", b));  // the rename's old path is gone
  EXPECT_TRUE(index_of(r, "change", dir_ / "w2/c.txt"));
  for (const auto& row : r) {
    for (const char* hidden : {"node_modules", ".DS_Store", "skipme", "app.log"}) {
      EXPECT_EQ(row.abs.find(hidden), std::string::npos) << row.abs;
    }
  }

  // One line per recorded batch, carrying every row in the same order.
  std::vector<std::string> announced;
  ASSERT_TRUE(eventually([&] {
    announced.clear();
    for (const auto& line : subscriber_lines(100ms)) {
      EXPECT_TRUE(line.starts_with("{\"type\":\"file-events-added\",")) << line;
      for (size_t i = 0; (i = line.find("\"abs_path\":\"", i)) != std::string::npos;) {
        i += 12;
        announced.push_back(line.substr(i, line.find('"', i) - i));
      }
    }
    return announced.size() == r.size();
  }));
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(announced[i], r[i].abs);
}

TEST_F(Chain, BurstOf20000CreationsLosesNothing) {
  CapturedLog log;
  const auto burst = dir_.mkdir("w1/burst");
  // Short queues between the threads, so that the chain backs up quickly.
  watcher_.reset();
  auto restarted =
      start_file_watcher(rt_.executor(), {dir_ / "w1", dir_ / "w2"}, ctx_, {kBatchWindow, 64, 1, {}});
  ASSERT_TRUE(restarted.has_value());
  watcher_ = std::move(*restarted);
  // Hold the database while the files are made, as a busy writer would: the chain backs up and the
  // kernel queue (16384 events) overflows, which must end in a rescan of the root, not in lost changes.
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  spawn(rt_.executor(),
        [](std::shared_ptr<WatcherDatabase> database, std::atomic<bool>* holding,
           std::atomic<bool>* release) -> Task<void> {
          auto db = co_await database->lock();
          *holding = true;
          while (!*release) co_await sleep_for(10ms);
        }(ctx_->database, &holding, &release));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  const auto first_id = rows().empty() ? 0 : rows().back().id;
  // Three batches: one in the consumer, one queued, one waiting in the batch thread's send.
  for (int i = 0; i < 3; ++i) {
    dir_.write("w2/early" + std::to_string(i));
    std::this_thread::sleep_for(650ms);
  }
  constexpr int kFiles = 20000;  // 40000 events (creation and write) against a queue of 16384
  for (int i = 0; i < kFiles; ++i) std::ofstream(burst / ("f" + std::to_string(i) + ".txt")) << i;
  std::this_thread::sleep_for(300ms);
  release = true;

  bool root_reconciled = false;
  const auto accounted = [&] {
    std::set<std::string> seen;
    for (const auto& row : rows()) {
      if (row.id <= first_id) continue;
      seen.insert(row.abs);
      if (row.dir && !row.has_size && row.abs == (dir_ / "w1").native()) {
        root_reconciled = true;
      }
    }
    if (root_reconciled) return true;
    for (int i = 0; i < kFiles; ++i) {
      if (!seen.contains((burst / ("f" + std::to_string(i) + ".txt")).native())) return false;
    }
    return true;
  };
  // Generous: a sanitizer build on a loaded machine writes the 20000 rows slowly (6 s alone, over 60 s
  // beside other builds); what counts is that none is lost.
  EXPECT_TRUE(eventually(accounted, 180s));
  EXPECT_TRUE(root_reconciled);  // the overflow really happened and was answered by a rescan row
}

}  // namespace
}  // namespace vorlane::watcher
