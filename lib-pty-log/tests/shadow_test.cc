#include "pty_log/shadow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vorlane::pty_log {
namespace {

using namespace std::chrono_literals;
using testing::query;
using testing::TempDir;

// A deadline no worker misses unless it is stuck, however busy the machine.
constexpr auto kPatient = 30s;
constexpr std::string_view kReadBlock = "\u23FA Read(notes.md)\r\n  \u23BF  Read 2 lines\r\n> ";

// A gate the worker waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

// Opens the gate, then waits (bounded) until the detached worker has ended: the worker's copy of its
// hooks shares the gate and goes when the worker does. A worker still running when the test binary exits
// would touch what the exit frees.
bool open_and_wait_for_worker_end(std::shared_ptr<Gate>& gate, ShadowHooks& hooks) {
  hooks = {};
  gate->open();
  const auto deadline = std::chrono::steady_clock::now() + kPatient;
  while (gate.use_count() > 1) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  // The thread itself ends just after it lets go of its arguments.
  std::this_thread::sleep_for(50ms);
  return true;
}

PtyLogShadowConfig config(std::string session_id, PtyLogShadowMode mode, std::size_t capacity = 128) {
  return PtyLogShadowConfig{session_id, session_id, "pty-daemon", std::nullopt, capacity, mode, {}};
}

PtyLogTrigger traced(std::uint64_t event) {
  return PtyLogTrigger{event + 100, event, "trace://shadow-test", false};
}

// Waits (bounded) until the worker has taken `n` inputs.
bool wait_processed(const PtyLogShadow& shadow, std::uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (shadow_status(shadow).processed_inputs < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Shadow, ModeOffRunsNoWorker) {
  auto shadow = start_pty_log_shadow(config("", PtyLogShadowMode::off), std::nullopt);
  ASSERT_TRUE(shadow);  // an empty id is not checked when the mode is off
  EXPECT_EQ(submit_shadow_input(*shadow, {}, "x"), SubmitOutcome::disabled);
  const PtyLogShadowStatus status = shadow_status(*shadow);
  EXPECT_EQ(status.mode, PtyLogShadowMode::off);
  EXPECT_EQ(status.state, PtyLogShadowRunState::disabled);
  EXPECT_EQ(shutdown_shadow(*shadow, kPatient).state, PtyLogShadowRunState::disabled);
}

TEST(Shadow, StartFailures) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_symlink(dir.path() / "real" / "x.db", dir.path() / "link.db");
  struct Case {
    PtyLogShadowConfig config;
    ShadowDbPath path;
    std::string message;
  };
  const Case cases[] = {
      {config(" \t", PtyLogShadowMode::compare_only), std::nullopt,
       "invalid pty-log shadow configuration: terminal_id and pty_session_id must be non-empty"},
      {config("s", PtyLogShadowMode::compare_only, 0), std::nullopt,
       "invalid pty-log shadow configuration: pty-log shadow queue capacity must be nonzero"},
      {config("s", PtyLogShadowMode::legacy_write), std::nullopt,
       "pty-log shadow database path failed: legacy pty-log database path is unavailable"},
      {config("s", PtyLogShadowMode::legacy_write), std::unexpected(std::string("Permission denied")),
       "pty-log shadow database path failed: Permission denied"},
      {config("s", PtyLogShadowMode::legacy_write), dir.path() / "link.db",
       "pty-log shadow database open failed: refusing " + (dir.path() / "link.db").string() +
           ": it is a symbolic link"},
  };
  for (const Case& c : cases) {
    auto started = start_pty_log_shadow(c.config, c.path);
    ASSERT_FALSE(started) << c.message;
    EXPECT_EQ(started.error().message(), c.message);
  }
}

TEST(Shadow, ThreadNameKeepsLettersAndDigits) {
  EXPECT_EQ(shadow_thread_name("abc-123_DEF"), "pty-log-shadow-abc123DEF");
  EXPECT_EQ(shadow_thread_name("a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z"),
            "pty-log-shadow-abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(shadow_thread_name("--"), "pty-log-shadow-");
}

// For the tests that are not about the start limit: the worker creates its database before it answers,
// which a sanitizer build on a loaded machine can take longer than the daemon's limit to do.
ShadowHooks patient(ShadowHooks hooks = {}) {
  hooks.handshake_timeout = std::chrono::minutes(1);
  return hooks;
}

TEST(Shadow, LegacyWriteStoresEachActivityOnceWithoutTrace) {
  TempDir dir;
  const auto path = dir.path() / "data" / "quorin-term.db";
  auto shadow =
      start_pty_log_shadow(config("sess-write-once", PtyLogShadowMode::legacy_write), path, patient());
  ASSERT_TRUE(shadow) << shadow.error().message();
  EXPECT_EQ(submit_shadow_input(*shadow, {}, "plain output\r\n"), SubmitOutcome::accepted);
  EXPECT_EQ(submit_shadow_input(*shadow, {}, kReadBlock), SubmitOutcome::accepted);
  EXPECT_EQ(submit_shadow_input(*shadow, {}, "\x1b[H" + std::string(kReadBlock)), SubmitOutcome::accepted);
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.state, PtyLogShadowRunState::sealed);
  EXPECT_EQ(status.failure, std::nullopt);
  EXPECT_EQ(status.accepted_inputs, 3u);
  EXPECT_EQ(status.processed_inputs, 3u);
  EXPECT_EQ(status.classified_blocks, 1u);
  EXPECT_EQ(status.rows_written, 1u);
  EXPECT_EQ(query(path,
                  "SELECT terminal_id, session_id, operation, target, trace_source_mode, trace_id, "
                  "trace_lineage_quality FROM parsed_activities"),
            (std::vector<std::string>{
                "sess-write-once|sess-write-once|Read|notes.md|legacy_unframed|NULL|legacy_unframed"}));
  // After shutdown the shadow takes nothing.
  EXPECT_EQ(submit_shadow_input(*shadow, {}, "x"), SubmitOutcome::disabled);
}

// A header drawn in two chunks is stored once and whole, as soon as its row is complete; one whose row
// the cursor is still on when the output ends (it went back there) is stored at shutdown, with the
// lineage of the last chunk.
TEST(Shadow, HeaderInPiecesIsStoredWholeAndTheLastBlockAtShutdown) {
  TempDir dir;
  const auto path = dir.path() / "pieces.db";
  auto shadow = start_pty_log_shadow(config("sess-pieces", PtyLogShadowMode::legacy_write), path, patient());
  ASSERT_TRUE(shadow) << shadow.error().message();
  submit_shadow_input(*shadow, traced(1), "\u23FA Read(docs/");
  submit_shadow_input(*shadow, traced(2), "a.md)\r\n  \u23BF  Read 2 lines\r\n\u23FA Bash(ls");
  submit_shadow_input(*shadow, traced(3), ")\r\n  \u23BF  a.md\x1b[3;11H");
  ASSERT_TRUE(wait_processed(*shadow, 3));
  EXPECT_EQ(shadow_status(*shadow).rows_written, 1u);
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.state, PtyLogShadowRunState::sealed);
  EXPECT_EQ(status.classified_blocks, 2u);
  EXPECT_EQ(status.rows_written, 2u);
  EXPECT_EQ(
      query(path,
            "SELECT raw_log, content, line_count, trace_trigger_event_sequence FROM parsed_activities "
            "ORDER BY id"),
      (std::vector<std::string>{"\u23FA Read(docs/a.md)|\u23FA Read(docs/a.md)\n  \u23BF  Read 2 lines|2|2",
                                "\u23FA Bash(ls)|\u23FA Bash(ls)\n  \u23BF  a.md|98|3"}));
}

// Notices the worker gave, as the daemon's log would have them.
class Notices {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu_);
      texts_.push_back(text);
    };
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

std::string read_block(std::string_view target) {
  return "\u23FA Read(" + std::string(target) + ")\r\n  \u23BF  Read 2 lines\r\n> ";
}

// A link put at the database's path: the rows the shadow reads meanwhile are refused. The failure is told
// when it happens, once, the rows are held, and once the link is gone they are stored, in order, while
// output comes (no more tool calls needed); the notice says so.
TEST(Shadow, RefusedRowsAreHeldAndStoredWhenTheCauseClears) {
  TempDir dir;
  const auto path = dir.path() / "held.db";
  Notices notices;
  PtyLogShadowConfig cfg = config("sess-held", PtyLogShadowMode::legacy_write);
  cfg.notice = notices.sink();
  auto shadow = start_pty_log_shadow(cfg, path, patient());
  ASSERT_TRUE(shadow) << shadow.error().message();
  submit_shadow_input(*shadow, {}, read_block("one.md"));
  // Inputs are counted as taken before their rows are stored: the last one is stored once the next is
  // taken.
  submit_shadow_input(*shadow, {}, "plain output\r\n");
  ASSERT_TRUE(wait_processed(*shadow, 2));
  EXPECT_EQ(shadow_status(*shadow).rows_written, 1u);

  std::filesystem::rename(path, dir.path() / "aside.db");
  std::filesystem::create_symlink(dir.path() / "elsewhere.db", path);
  submit_shadow_input(*shadow, {}, "\x1b[H\x1b[2J" + read_block("two.md"));
  submit_shadow_input(*shadow, {}, "\x1b[H\x1b[2J" + read_block("three.md"));
  submit_shadow_input(*shadow, {}, "plain output\r\n");
  ASSERT_TRUE(wait_processed(*shadow, 5));
  const std::string refused =
      "insert pty-log shadow row: refusing " + path.string() + ": it is a symbolic link";
  EXPECT_EQ(notices.texts(), std::vector<std::string>{refused + "; rows are held until it clears"});
  EXPECT_EQ(shadow_status(*shadow).rows_written, 1u);
  EXPECT_EQ(shadow_status(*shadow).failure, refused);

  std::filesystem::remove(path);
  const auto deadline = std::chrono::steady_clock::now() + kPatient;
  std::uint64_t inputs = 5;
  while (shadow_status(*shadow).rows_written < 3 && std::chrono::steady_clock::now() < deadline) {
    submit_shadow_input(*shadow, {}, "plain output\r\n");
    ASSERT_TRUE(wait_processed(*shadow, ++inputs));
    std::this_thread::sleep_for(20ms);
  }
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.rows_written, 3u);
  EXPECT_EQ(query(path, "SELECT target FROM parsed_activities ORDER BY id"),
            (std::vector<std::string>{"two.md", "three.md"}));
  EXPECT_EQ(notices.texts(),
            (std::vector<std::string>{refused + "; rows are held until it clears",
                                      "pty-log shadow rows stored again after: " + refused}));
}

// Held rows are tried again on time, also when no more output comes; once they are stored the status no
// longer shows the failure they were held for.
TEST(Shadow, HeldRowsAreStoredWithoutMoreOutputAndTheFailureClears) {
  TempDir dir;
  const auto path = dir.path() / "timer.db";
  auto shadow = start_pty_log_shadow(config("sess-timer", PtyLogShadowMode::legacy_write), path, patient());
  ASSERT_TRUE(shadow) << shadow.error().message();
  std::filesystem::rename(path, dir.path() / "aside.db");
  std::filesystem::create_symlink(dir.path() / "elsewhere.db", path);
  submit_shadow_input(*shadow, {}, read_block("one.md") + "\r\n" + read_block("two.md"));
  submit_shadow_input(*shadow, {}, "plain output\r\n");
  ASSERT_TRUE(wait_processed(*shadow, 2));
  ASSERT_EQ(shadow_status(*shadow).state, PtyLogShadowRunState::degraded);

  std::filesystem::remove(path);
  const auto deadline = std::chrono::steady_clock::now() + kPatient;
  while (shadow_status(*shadow).rows_written < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shadow_status(*shadow).rows_written, 2u);
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.state, PtyLogShadowRunState::sealed);
  EXPECT_EQ(status.failure, std::nullopt);
  EXPECT_EQ(query(path, "SELECT target FROM parsed_activities ORDER BY id"),
            (std::vector<std::string>{"one.md", "two.md"}));
}

// Rows still refused when the output ends are tried once more, then counted as not stored.
TEST(Shadow, RowsStillRefusedAtTheEndAreReported) {
  TempDir dir;
  const auto path = dir.path() / "end.db";
  auto shadow = start_pty_log_shadow(config("sess-end", PtyLogShadowMode::legacy_write), path, patient());
  ASSERT_TRUE(shadow) << shadow.error().message();
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir.path() / "elsewhere.db", path);
  submit_shadow_input(*shadow, {}, read_block("one.md") + "\r\n" + read_block("two.md"));
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.state, PtyLogShadowRunState::degraded);
  EXPECT_EQ(status.rows_written, 0u);
  EXPECT_EQ(status.failure, "2 pty-log shadow rows not stored: insert pty-log shadow row: refusing " +
                                path.string() + ": it is a symbolic link");
}

TEST(Shadow, DuplicateRowIsCountedOnce) {
  TempDir dir;
  const auto path = dir.path() / "dup.db";
  auto shadow = start_pty_log_shadow(config("sess-dup", PtyLogShadowMode::legacy_write), path, patient());
  ASSERT_TRUE(shadow);
  // Two headers that differ only in their glyph: two blocks, one row key (operation, target, the box
  // title as content and the line count).
  const std::string box = "\r\n  \u250C\u2500\u2510\r\n  \u2502 T \u2502\r\n  \u2514\u2500\u2518\r\n";
  submit_shadow_input(*shadow, {}, "\u23FA Read(a) \u250C" + box + "\u2022 Read(a) \u250C" + box + "> ");
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.classified_blocks, 2u);
  EXPECT_EQ(status.rows_written, 1u);
  EXPECT_EQ(query(path, "SELECT count(*) FROM parsed_activities"), (std::vector<std::string>{"1"}));
}

TEST(Shadow, CompareOnlyCountsWithoutDatabase) {
  auto shadow = start_pty_log_shadow(config("sess-compare", PtyLogShadowMode::compare_only), std::nullopt);
  ASSERT_TRUE(shadow);
  submit_shadow_input(*shadow, {}, kReadBlock);
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.mode, PtyLogShadowMode::compare_only);
  EXPECT_EQ(status.state, PtyLogShadowRunState::sealed);
  EXPECT_EQ(status.classified_blocks, 1u);
  EXPECT_EQ(status.rows_written, 0u);
}

TEST(Shadow, FullQueueDropsAndMarksTheNextInputAsGapped) {
  TempDir dir;
  const auto path = dir.path() / "gap.db";
  Gate gate;
  std::atomic<int> calls{0};
  ShadowHooks hooks;
  hooks.before_input = [&] {
    if (calls.fetch_add(1) == 0) gate.wait();
  };
  auto shadow =
      start_pty_log_shadow(config("sess-gap", PtyLogShadowMode::legacy_write, 1), path, patient(hooks));
  ASSERT_TRUE(shadow);
  ASSERT_TRUE(gate.wait_entered(5s));
  EXPECT_EQ(submit_shadow_input(*shadow, traced(1), "plain\r\n"), SubmitOutcome::accepted);
  EXPECT_EQ(submit_shadow_input(*shadow, traced(2), "lost\r\n"), SubmitOutcome::full);
  EXPECT_EQ(shadow_status(*shadow).dropped_inputs, 1u);
  gate.open();
  ASSERT_TRUE(wait_processed(*shadow, 1));
  EXPECT_EQ(submit_shadow_input(*shadow, traced(3), kReadBlock), SubmitOutcome::accepted);
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.accepted_inputs, 2u);
  EXPECT_EQ(status.dropped_inputs, 1u);
  EXPECT_EQ(status.state, PtyLogShadowRunState::sealed);
  EXPECT_EQ(query(path,
                  "SELECT trace_source_mode, trace_id, trace_trigger_source_sequence, "
                  "trace_trigger_event_sequence, trace_lineage_quality FROM parsed_activities"),
            (std::vector<std::string>{"trace_observer|trace://shadow-test|103|3|gapped"}));
}

TEST(Shadow, IncompleteLineageDegradesAndGapsTheNextRows) {
  TempDir dir;
  const auto path = dir.path() / "lineage.db";
  auto shadow = start_pty_log_shadow(config("sess-lineage", PtyLogShadowMode::legacy_write), path, patient());
  ASSERT_TRUE(shadow);
  PtyLogTrigger incomplete{std::nullopt, std::nullopt, "trace://shadow-test", false};
  submit_shadow_input(*shadow, incomplete, "\u23FA Read(first.md)\r\n> ");
  submit_shadow_input(*shadow, traced(5), "plain\r\n");  // no activities: the gap stays pending
  submit_shadow_input(*shadow, traced(6), "\r\n\u23FA Read(second.md)\r\n> ");
  submit_shadow_input(*shadow, traced(7), "\r\n\u23FA Read(third.md)\r\n> ");
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.state, PtyLogShadowRunState::degraded);
  EXPECT_EQ(status.failure, "pty-log shadow trigger has incomplete trace lineage");
  EXPECT_EQ(status.rows_written, 2u);
  EXPECT_EQ(query(path,
                  "SELECT target, trace_trigger_event_sequence, trace_lineage_quality FROM "
                  "parsed_activities ORDER BY id"),
            (std::vector<std::string>{"second.md|6|gapped", "third.md|7|trigger_only"}));
}

TEST(Shadow, InvalidTraceIdIsRecorded) {
  auto shadow = start_pty_log_shadow(config("sess-bad-id", PtyLogShadowMode::compare_only), std::nullopt);
  ASSERT_TRUE(shadow);
  submit_shadow_input(*shadow, PtyLogTrigger{1, 1, "trace://", false}, kReadBlock);
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, kPatient);
  EXPECT_EQ(status.state, PtyLogShadowRunState::degraded);
  EXPECT_EQ(status.failure, "trace observer lineage has invalid trace_id");
}

TEST(Shadow, ShutdownPastTheDeadlineAbandonsTheWorker) {
  // The abandoned worker outlives the test: what it touches is shared with it.
  auto gate = std::make_shared<Gate>();
  ShadowHooks hooks;
  hooks.before_input = [gate] { gate->wait(); };
  auto shadow =
      start_pty_log_shadow(config("sess-stall", PtyLogShadowMode::compare_only), std::nullopt, hooks);
  ASSERT_TRUE(shadow);
  ASSERT_TRUE(gate->wait_entered(5s));
  submit_shadow_input(*shadow, {}, kReadBlock);
  const auto start = std::chrono::steady_clock::now();
  const PtyLogShadowStatus status = shutdown_shadow(*shadow, 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not for as long as the worker is stuck
  EXPECT_EQ(status.state, PtyLogShadowRunState::abandoned);
  EXPECT_EQ(status.failure, "pty-log shadow shutdown deadline exceeded");
  // The detached worker drains its queue and ends by itself.
  EXPECT_TRUE(open_and_wait_for_worker_end(gate, hooks));
}

TEST(Shadow, HandshakeTimeoutLeavesTheWorkerToEndByItself) {
  auto gate = std::make_shared<Gate>();
  auto reached_loop = std::make_shared<std::atomic<bool>>(false);
  ShadowHooks hooks;
  hooks.before_handshake = [gate] { gate->wait(); };
  hooks.before_input = [reached_loop] { reached_loop->store(true); };
  hooks.handshake_timeout = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto shadow =
      start_pty_log_shadow(config("sess-slow", PtyLogShadowMode::compare_only), std::nullopt, hooks);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not for as long as the worker is stuck
  ASSERT_FALSE(shadow);
  EXPECT_EQ(shadow.error().message(),
            "pty-log shadow worker failed to start: startup handshake failed: timed out waiting on channel");
  EXPECT_TRUE(open_and_wait_for_worker_end(gate, hooks));
  EXPECT_FALSE(reached_loop->load());
}

}  // namespace
}  // namespace vorlane::pty_log
