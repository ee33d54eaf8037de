#include "oxel_watcher/persistence.h"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "../core/test_support.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::eventually;
using testing::run_task;
using testing::TempDir;

struct Row {
  std::string type;
  std::string abs;
  std::optional<std::string> rel;
  std::string base;
  std::optional<std::int64_t> size;
  bool dir = false;
};

WatchEvent event(EventKind kind, EventDetail detail, std::vector<fs::path> paths, bool rescan = false) {
  return WatchEvent{kind, detail, std::move(paths), rescan};
}

class Persistence : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.mkdir("w1");
    dir_.mkdir("w2");
    auto conn = open_watcher_database(dir_ / "db");
    ASSERT_TRUE(conn.has_value());
    ctx_.database = std::make_shared<WatcherDatabase>(std::move(*conn));
    auto reader = Connection::open(dir_ / "db" / kWatcherDatabaseFile);
    ASSERT_TRUE(reader.has_value());
    reader_.emplace(std::move(*reader));
    ctx_.roots = std::make_shared<const std::vector<fs::path>>(std::vector<fs::path>{w1(), w2()});
    ctx_.policy_cache = run_task(
        rt_, build_corpus_policy_cache(*ctx_.roots, dir_ / "stores/brantle", dir_ / "stores/quisk", pool_));
    ctx_.user_exclusions = std::make_shared<AsyncShared<UserExclusionList>>();
    ctx_.data_root = dir_ / "data";
    ctx_.echo_map = std::make_shared<EchoMap>();
    ctx_.timing = PersistenceTiming{10ms, 40ms, 3, 300ms};
  }
  void TearDown() override { pool_->join(); }

  fs::path w1() const { return dir_ / "w1"; }
  fs::path w2() const { return dir_ / "w2"; }

  // The envelope's rows, then those owed below the folders it moved.
  std::vector<FileEvent> persist(std::vector<WatchEvent> events) {
    WatcherEnvelope envelope{std::move(events)};
    auto written = run_task(rt_, persist_watcher_envelope(envelope, ctx_));
    while (owes_tree_rows(ctx_)) {
      for (auto& e : run_task(rt_, persist_owed_tree_rows(ctx_))) written.push_back(std::move(e));
    }
    return written;
  }
  std::vector<Row> rows() {
    auto st = reader_->prepare(
        "SELECT event_type, abs_path, rel_path, basename, file_size, is_directory FROM file_events ORDER BY "
        "id");
    std::vector<Row> out;
    while (st && *st->step()) {
      Row r{*st->column_text(0), *st->column_text(1),     st->column_text(2), st->column_text(3).value_or(""),
            std::nullopt,        st->column_int64(5) != 0};
      if (!st->column_is_null(4)) r.size = st->column_int64(4);
      out.push_back(std::move(r));
    }
    return out;
  }

  TempDir dir_;
  Runtime rt_{2};
  std::shared_ptr<asio::thread_pool> pool_ = std::make_shared<asio::thread_pool>(1);
  ConsumerContext ctx_;
  std::optional<Connection> reader_;
};

TEST_F(Persistence, ClassifiesPathsAndSuppressesSameEnvelopeEchoes) {
  const auto a = dir_.write("w1/a.txt", "hello");
  const auto folder = dir_.mkdir("w2/folder");
  const auto written = persist({
      event(EventKind::kAccess, EventDetail::kNone, {a}),
      event(EventKind::kCreate, EventDetail::kFile, {a}),
      event(EventKind::kModify, EventDetail::kData, {a}),
      event(EventKind::kModify, EventDetail::kData, {a}),                // same envelope: one change row
      event(EventKind::kCreate, EventDetail::kFolder, {w1() / "gone"}),  // vanished before it was seen
      event(EventKind::kModify, EventDetail::kMetadata, {folder}),
      event(EventKind::kModify, EventDetail::kData, {w2()}),  // the root itself
      event(EventKind::kCreate, EventDetail::kFile, {dir_ / "outside.txt"}),
      event(EventKind::kCreate, EventDetail::kFile, {w1() / "node_modules/x.js"}),
  });
  const auto r = rows();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(written.size(), 5u);
  EXPECT_EQ(r[0].type, "create");
  EXPECT_EQ(r[0].abs, a.native());
  EXPECT_EQ(r[0].rel, "a.txt");
  EXPECT_EQ(r[0].base, "a.txt");
  EXPECT_EQ(r[0].size, 5);
  EXPECT_FALSE(r[0].dir);
  EXPECT_EQ(r[1].type, "change");
  EXPECT_EQ(r[2].type, "unlink");
  EXPECT_EQ(r[2].size, std::nullopt);
  EXPECT_TRUE(r[2].dir);  // from the event's folder flag
  EXPECT_EQ(r[3].type, "change");
  EXPECT_TRUE(r[3].dir);
  EXPECT_EQ(r[3].rel, "folder");
  ASSERT_TRUE(r[3].size.has_value());  // a folder's own entry size
  EXPECT_GT(*r[3].size, 0);
  EXPECT_EQ(r[4].abs, w2().native());
  EXPECT_EQ(r[4].rel, "");
  EXPECT_EQ(r[4].base, "w2");
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(written[i].event_type, r[i].type);
    EXPECT_EQ(written[i].abs_path, r[i].abs);
    EXPECT_EQ(written[i].size, r[i].size);
  }
}

TEST_F(Persistence, ALargeEnvelopeKeepsArrivalOrder) {
  // Enough paths that their classification is split over the workers.
  constexpr int kFiles = 1500;
  std::vector<WatchEvent> events;
  std::vector<std::pair<std::string, std::string>> expected;  // (type, path) in arrival order
  for (int i = 0; i < kFiles; ++i) {
    const bool ignored = i % 11 == 0;
    const bool gone = i % 7 == 0;
    const auto name = fs::path(i % 2 == 0 ? "w1" : "w2") / fmt::format("f{}.{}", i, ignored ? "log" : "txt");
    const auto file = dir_.write(name);
    if (gone) fs::remove(file);
    events.push_back(event(EventKind::kCreate, EventDetail::kFile, {file}));
    events.push_back(event(EventKind::kModify, EventDetail::kData, {file}));
    events.push_back(event(EventKind::kModify, EventDetail::kData, {file}));  // a same-envelope echo
    if (ignored) continue;
    if (gone) {
      expected.emplace_back("unlink", file.native());  // one row: the change after it is the same type
    } else {
      expected.emplace_back("create", file.native());
      expected.emplace_back("change", file.native());
    }
  }
  const auto written = persist(std::move(events));
  const auto r = rows();
  ASSERT_EQ(r.size(), expected.size());
  ASSERT_EQ(written.size(), expected.size());
  for (size_t i = 0; i < r.size(); ++i) {
    ASSERT_EQ(std::make_pair(r[i].type, r[i].abs), expected[i]) << "row " << i;
    EXPECT_EQ(written[i].abs_path, r[i].abs);
  }
}

TEST_F(Persistence, EchoWindowAcrossEnvelopes) {
  // A window no loaded machine outlasts between two calls, then one that has surely passed.
  ctx_.timing.echo_window = 60s;
  const auto a = dir_.write("w1/a.txt");
  EXPECT_EQ(persist({event(EventKind::kModify, EventDetail::kData, {a})}).size(), 1u);
  EXPECT_TRUE(persist({event(EventKind::kModify, EventDetail::kData, {a})}).empty());
  EXPECT_TRUE(persist({event(EventKind::kAccess, EventDetail::kNone, {a})}).empty());
  ctx_.timing.echo_window = 50ms;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(persist({event(EventKind::kModify, EventDetail::kData, {a})}).size(), 1u);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(Persistence, AFolderRenamedOrRemovedBringsTheRowsBelowItInLine) {
  // Recorded: cur/{a, sub/b, gone-before}; then cur is swapped with a tree holding a, c and sub/d, and
  // old is removed with an entry still recorded.
  const auto cur = w1() / "cur";
  dir_.write("w1/cur/a.txt", "a");
  dir_.write("w1/cur/sub/b.txt", "b");
  dir_.write("w1/old/kept.txt", "k");
  (void)persist({event(EventKind::kCreate, EventDetail::kFile, {cur / "a.txt"}),
                 event(EventKind::kCreate, EventDetail::kFile, {cur / "sub/b.txt"}),
                 event(EventKind::kCreate, EventDetail::kFile, {cur / "gone-before.txt"}),  // "unlink"
                 event(EventKind::kCreate, EventDetail::kFile, {w1() / "old/kept.txt"})});
  fs::rename(cur, w1() / "elsewhere");
  dir_.write("w1/alt/a.txt", "a2");
  dir_.write("w1/alt/c.txt", "c");
  dir_.write("w1/alt/sub/d.txt", "d");
  dir_.write("w1/alt/node_modules/x.js", "x");  // ignored: no row
  fs::rename(w1() / "alt", cur);
  fs::remove_all(w1() / "old");
  const auto before = rows().size();
  (void)persist({event(EventKind::kModify, EventDetail::kRename, {w1() / "alt", cur}),
                 event(EventKind::kRemove, EventDetail::kFolder, {w1() / "old"})});
  std::map<std::string, std::string> last;
  for (const auto& r : rows()) last[r.abs] = r.type;
  EXPECT_EQ(last[(cur / "a.txt").native()], "change");  // there before and now, with another size
  EXPECT_EQ(last[(cur / "sub/b.txt").native()], "unlink");
  EXPECT_EQ(last[(cur / "c.txt").native()], "create");
  EXPECT_EQ(last[(cur / "sub/d.txt").native()], "create");
  EXPECT_EQ(last[(cur / "sub").native()], "create");
  EXPECT_EQ(last[(w1() / "old/kept.txt").native()], "unlink");
  EXPECT_FALSE(last.contains((cur / "node_modules/x.js").native()));
  EXPECT_EQ(last[(cur / "gone-before.txt").native()], "unlink");
  // Once in line, another pass over the same folders writes nothing below them.
  const auto after = rows().size();
  EXPECT_GT(after, before);
  (void)persist({event(EventKind::kRemove, EventDetail::kFolder, {w1() / "old"})});
  std::this_thread::sleep_for(ctx_.timing.echo_window);
  (void)persist({event(EventKind::kModify, EventDetail::kRename, {w1() / "alt", cur})});
  std::size_t below = 0;
  const auto now = rows();
  for (std::size_t i = after; i < now.size(); ++i)
    if (now[i].abs.starts_with(cur.native() + "/") || now[i].abs.starts_with((w1() / "old/").native()))
      ++below;
  EXPECT_EQ(below, 0u);
}

// By the time a rename's row is written the folder may have moved on, so that neither of its paths is a
// folder any more: the notifier's flag says it was one. A path removed or renamed with rows below it is a
// folder too, whatever its event says.
TEST_F(Persistence, AFolderThatMovedOnBeforeItsRowStillBringsTheRowsBelowItInLine) {
  struct Case {
    std::string_view name;
    WatchEvent (*moved)(const fs::path& from, const fs::path& to);
  } cases[] = {
      {"rename flagged as a folder's",
       [](const fs::path& from, const fs::path& to) {
         auto e = event(EventKind::kModify, EventDetail::kRename, {from, to});
         e.folder = true;
         return e;
       }},
      {"removal reported as a file's",
       [](const fs::path& from, const fs::path&) {
         return event(EventKind::kRemove, EventDetail::kFile, {from});
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rel = fs::path("w1") / fmt::format("big{}", n++);
    const auto big = dir_ / rel;
    const auto a = dir_.write(rel / "a.txt", "a");
    const auto b = dir_.write(rel / "sub/b.txt", "b");
    (void)persist({event(EventKind::kCreate, EventDetail::kFile, {a}),
                   event(EventKind::kCreate, EventDetail::kFile, {b})});
    // Renamed twice; only the first rename is persisted here, with the folder at its third name.
    const auto second = fs::path(big.native() + "-2");
    fs::rename(big, second);
    fs::rename(second, fs::path(big.native() + "-3"));
    (void)persist({c.moved(big, second)});
    std::map<std::string, std::string> last;
    for (const auto& r : rows()) last[r.abs] = r.type;
    EXPECT_EQ(last[a.native()], "unlink");
    EXPECT_EQ(last[b.native()], "unlink");
  }
}

// The rows below a big moved folder come in several transactions (the first of them the envelope's own),
// and an envelope persisted between two of them is written at once; the last rows agree with the disk at
// the end.
TEST_F(Persistence, ABigMovedFolderIsOwedRowsInSharesThatLetOtherEnvelopesThrough) {
  constexpr std::size_t kFiles = 5000;
  for (std::size_t i = 0; i < kFiles; ++i) dir_.write(fmt::format("w1/big/f{}.txt", i), "x");
  fs::rename(w1() / "big", w1() / "moved");
  const auto other = dir_.write("w2/other.txt");
  WatcherEnvelope renamed{{event(EventKind::kModify, EventDetail::kRename, {w1() / "big", w1() / "moved"})}};
  const auto first = run_task(rt_, persist_watcher_envelope(renamed, ctx_));
  EXPECT_GT(first.size(), 2u);
  EXPECT_LT(first.size(), kFiles);
  ASSERT_TRUE(owes_tree_rows(ctx_));
  WatcherEnvelope elsewhere{{event(EventKind::kCreate, EventDetail::kFile, {other})}};
  const auto between = run_task(rt_, persist_watcher_envelope(elsewhere, ctx_));
  ASSERT_EQ(between.size(), 1u);
  EXPECT_EQ(between[0].abs_path, other.native());
  std::size_t shares = 0;
  for (; owes_tree_rows(ctx_); ++shares)
    EXPECT_LT(run_task(rt_, persist_owed_tree_rows(ctx_)).size(), kFiles);
  EXPECT_GT(shares, 1u);
  std::map<std::string, std::string> last;
  for (const auto& r : rows()) last[r.abs] = r.type;
  for (std::size_t i = 0; i < kFiles; ++i) {
    ASSERT_EQ(last[(w1() / fmt::format("moved/f{}.txt", i)).native()], "create") << i;
  }
}

TEST_F(Persistence, RefusedWritesEndInOneRowPerAffectedRoot) {
  CapturedLog log;
  ASSERT_TRUE(
      reader_->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON file_events BEGIN SELECT RAISE(ABORT, "
                             "'writes refused'); END;"));
  const auto a = dir_.write("w1/a.txt");
  const auto b = dir_.write("w2/sub/b.txt");
  WatcherEnvelope envelope{{event(EventKind::kCreate, EventDetail::kFile, {a}),
                            event(EventKind::kCreate, EventDetail::kFile, {b})}};
  auto pending = asio::co_spawn(rt_.context(), persist_watcher_envelope(envelope, ctx_), asio::use_future);
  ASSERT_TRUE(eventually(
      [&] { return log.count_starting("Ordered watcher reconciliation persistence failed") >= 2; }));
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);  // never given up
  ASSERT_TRUE(reader_->execute_batch("DROP TRIGGER refuse;"));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  const auto written = pending.get();

  EXPECT_EQ(log.count_starting(
                "Ordered watcher batch persistence failed (attempt 1/3): writes refused; retrying in 10ms"),
            1u);
  EXPECT_EQ(log.count_starting(
                "Ordered watcher batch persistence failed (attempt 2/3): writes refused; retrying in 20ms"),
            1u);
  EXPECT_EQ(
      log.count_starting("Ordered watcher batch exact persistence failed after 3 attempts: writes refused"),
      1u);
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].abs, w1().native());
  EXPECT_EQ(r[1].abs, w2().native());
  for (const auto& row : r) {
    EXPECT_EQ(row.type, "change");
    EXPECT_TRUE(row.dir);
    EXPECT_EQ(row.size, std::nullopt);
    EXPECT_EQ(row.rel, "");
  }
  ASSERT_EQ(written.size(), 2u);
}

TEST_F(Persistence, RefusedWritesReconcileNoRootForPathsTheFilterDrops) {
  CapturedLog log;
  ASSERT_TRUE(reader_->execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON file_events WHEN NEW.file_size IS NOT "
      "NULL OR NEW.event_type != 'change' BEGIN SELECT RAISE(ABORT, 'writes refused'); "
      "END;"));
  const auto kept = dir_.write("w1/a.txt");
  // A database's side files, as the daemon's own writes make them: dropped by the filter.
  const auto dropped = dir_.write("w2/own.db-wal");
  WatcherEnvelope envelope{{event(EventKind::kModify, EventDetail::kData, {dropped}),
                            event(EventKind::kCreate, EventDetail::kFile, {kept}),
                            event(EventKind::kModify, EventDetail::kData, {dropped})}};
  auto written = run_task(rt_, persist_watcher_envelope(envelope, ctx_));
  EXPECT_EQ(log.count_starting("Ordered watcher batch exact persistence failed after 3 attempts"), 1u);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].abs, w1().native());
  EXPECT_EQ(written.size(), 1u);
}

TEST_F(Persistence, RescanReconcilesEveryNamedRootAndKeepsCommittedRows) {
  CapturedLog log;
  const auto a = dir_.write("w1/a.txt");
  // Refuse only root rows (folders without a size), so the exact attempt commits and the rescan fails.
  ASSERT_TRUE(
      reader_->execute_batch("CREATE TRIGGER refuse_roots BEFORE INSERT ON file_events WHEN NEW.is_directory "
                             "= 1 AND NEW.file_size IS "
                             "NULL BEGIN SELECT RAISE(ABORT, 'roots refused'); END;"));
  WatcherEnvelope envelope{{event(EventKind::kCreate, EventDetail::kFile, {a}),
                            event(EventKind::kOther, EventDetail::kNone, {w1(), w2()}, /*rescan=*/true)}};
  auto pending = asio::co_spawn(rt_.context(), persist_watcher_envelope(envelope, ctx_), asio::use_future);
  ASSERT_TRUE(eventually(
      [&] { return log.count_starting("Ordered watcher reconciliation persistence failed") >= 3; }));
  ASSERT_TRUE(reader_->execute_batch("DROP TRIGGER refuse_roots;"));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  const auto written = pending.get();

  // The file's row is written once and announced, then one row per root named by the overflow
  // (no policy covers them).
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].abs, a.native());
  EXPECT_EQ(r[1].abs, w1().native());
  EXPECT_EQ(r[2].abs, w2().native());
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].abs_path, a.native());
  EXPECT_EQ(log.count_starting("Ordered watcher batch persistence failed"), 0u);
}

}  // namespace
}  // namespace vorlane::watcher
