// The asynchronous pieces: mutex, read-write lock, interval, child processes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>

#include "oxel_watcher/runtime.h"
#include "test_support.h"

namespace vorlane::watcher {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

TEST(AsyncMutex, ExcludesAcrossWorkersWhileHeldOverAwaits) {
  Runtime rt(4);
  AsyncMutex mutex;
  int inside = 0;
  int max_inside = 0;
  int total = 0;
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto g = co_await mutex.lock();
      max_inside = std::max(max_inside, ++inside);
      co_await sleep_for(100us);
      ++total;
      --inside;
    }
  };
  auto all = [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (worker() && worker() && worker() && worker() && worker() && worker());
  };
  run_task(rt, all());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 120);
}

TEST(RunInShares, EveryIndexOnceAndTheFirstErrorAfterAllShares) {
  Runtime rt(4);
  struct Case {
    std::size_t count;
    std::size_t shares;
  };
  for (const auto& c : {Case{0, 4}, Case{1, 4}, Case{5, 1}, Case{7, 3}, Case{1000, 8}}) {
    std::vector<std::atomic<int>> seen(c.count);
    run_task(rt, run_in_shares(c.count, c.shares, [&](std::size_t begin, std::size_t end) {
               for (std::size_t i = begin; i < end; ++i) ++seen[i];
             }));
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << c.count << "/" << c.shares;
  }

  std::atomic<int> finished{0};
  auto failing = run_in_shares(8, 4, [&](std::size_t begin, std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(begin == 0 ? 0 : 20));
    ++finished;
    if (begin == 0) throw std::runtime_error("share failed");
  });
  EXPECT_THROW(run_task(rt, std::move(failing)), std::runtime_error);
  EXPECT_EQ(finished.load(), 4);  // the caller resumed only after the slower shares
}

// The last share may finish and end the caller's frame while the others are still being handed out:
// many short runs, several at once, so that a read of the frame after the last hand-over shows up
// under the address and thread sanitizers.
TEST(RunInShares, ManyShortRunsAtOnceNeverOutliveTheirCaller) {
  constexpr int kRounds = 300;
  constexpr int kRunsAtOnce = 8;
  constexpr std::size_t kShares = 6;
  Runtime rt(4);
  std::atomic<std::size_t> covered{0};
  auto one = [](std::atomic<std::size_t>* covered) -> Task<void> {
    // Shares that end at once, so the last one tends to resume the caller before the hand-out returns.
    co_await run_in_shares(
        kShares, kShares, [covered](std::size_t begin, std::size_t end) { covered->fetch_add(end - begin); });
  };
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::future<void>> runs;
    for (int i = 0; i < kRunsAtOnce; ++i)
      runs.push_back(asio::co_spawn(rt.context(), one(&covered), asio::use_future));
    for (auto& f : runs) f.get();
  }
  EXPECT_EQ(covered.load(), std::size_t{kRounds} * kRunsAtOnce * kShares);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime rt(1);
  AsyncMutex mutex;
  std::vector<int> order;
  auto body = [&]() -> Task<void> {
    auto first = co_await mutex.lock();
    auto ex = co_await asio::this_coro::executor;
    // Coroutine lambdas take what they use as parameters: the frame keeps those, not the lambda.
    auto waiter = [](AsyncMutex* m, std::vector<int>* out, int i) -> Task<void> {
      auto g = co_await m->lock();
      out->push_back(i);
    };
    for (int i = 0; i < 5; ++i) {
      spawn(ex, waiter(&mutex, &order, i));
      co_await sleep_for(1ms);  // let each waiter queue before the next
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
    first.unlock();
    for (int i = 0; i < 100 && order.size() < 5; ++i) co_await sleep_for(1ms);
  };
  run_task(rt, body());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The run time ends while the mutex is being handed to a waiter (its resumption is queued but never
// runs): the hand-over is not lost with it, the mutex goes on to the next waiter and is free at the end,
// so no waiter is left queued for ever with what its task holds (here the mutex's own owner).
TEST(AsyncMutex, AHandOverThatNeverRunsPassesTheMutexOn) {
  auto shared = std::make_shared<AsyncLocked<int>>();
  const std::weak_ptr<AsyncLocked<int>> watched = shared;
  {
    Runtime rt(1);
    auto held = shared->mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    std::atomic<int> queued{0};
    auto waiter = [](std::shared_ptr<AsyncLocked<int>> s, std::atomic<int>* queued) -> Task<void> {
      ++*queued;  // the lock() below queues it in the same turn of the one worker
      auto g = co_await s->mutex.lock();
      ++s->value;
    };
    for (int i = 0; i < 2; ++i) spawn(rt.executor(), waiter(shared, &queued));
    ASSERT_TRUE(testing::eventually([&] { return queued.load() == 2; }));
    run_task(rt, []() -> Task<void> { co_return; }());  // the second waiter's turn has ended
    rt.context().stop();
    held->unlock();  // hands the mutex to the first waiter, whose resumption will never run
  }
  EXPECT_EQ(shared->value, 0);
  EXPECT_TRUE(shared->mutex.try_lock().has_value());
  shared.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  Runtime rt(2);
  AsyncRwLock lock;
  std::vector<std::string> events;
  std::mutex m;
  std::function<void(std::string)> note_fn = [&](std::string e) {
    std::lock_guard g(m);
    events.push_back(std::move(e));
  };
  auto& note = note_fn;
  auto body = [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // a second reader gets in at once
    note("two readers");
    auto writer = [](AsyncRwLock* l, std::function<void(std::string)>* note) -> Task<void> {
      auto w = co_await l->write();
      (*note)("writer");
      co_await sleep_for(5ms);
      (*note)("writer done");
    };
    auto reader = [](AsyncRwLock* l, std::function<void(std::string)>* note) -> Task<void> {
      auto r = co_await l->read();
      (*note)("late reader");
    };
    spawn(ex, writer(&lock, &note_fn));
    co_await sleep_for(5ms);
    spawn(ex, reader(&lock, &note_fn));
    co_await sleep_for(5ms);
    note("releasing readers");
    r1.unlock();
    r2.unlock();
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard g(m);
        if (events.size() == 5) break;
      }
      co_await sleep_for(1ms);
    }
  };
  run_task(rt, body());
  EXPECT_EQ(events, (std::vector<std::string>{"two readers", "releasing readers", "writer", "writer done",
                                              "late reader"}));
}

// As for the mutex: the lock handed to a queued writer whose resumption never runs goes on to the reader
// queued behind it, and is free at the end.
TEST(AsyncRwLock, AHandOverThatNeverRunsPassesTheLockOn) {
  auto shared = std::make_shared<AsyncShared<int>>();
  const std::weak_ptr<AsyncShared<int>> watched = shared;
  {
    Runtime rt(1);
    auto reading = run_task(rt, shared->lock.read());
    std::atomic<int> queued{0};
    auto writer = [](std::shared_ptr<AsyncShared<int>> s, std::atomic<int>* queued) -> Task<void> {
      ++*queued;
      auto g = co_await s->lock.write();
      ++s->value;
    };
    auto reader = [](std::shared_ptr<AsyncShared<int>> s, std::atomic<int>* queued) -> Task<void> {
      ++*queued;
      auto g = co_await s->lock.read();
      ++s->value;
    };
    spawn(rt.executor(), writer(shared, &queued));
    ASSERT_TRUE(testing::eventually([&] { return queued.load() == 1; }));
    spawn(rt.executor(), reader(shared, &queued));  // behind the waiting writer
    ASSERT_TRUE(testing::eventually([&] { return queued.load() == 2; }));
    run_task(rt, []() -> Task<void> { co_return; }());
    rt.context().stop();
    reading.unlock();  // hands the lock to the writer, whose resumption will never run
  }
  EXPECT_EQ(shared->value, 0);
  shared.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(Interval, FirstTickAtOnceAndMissedTicksBackToBack) {
  // Periods long enough that a loaded machine's scheduling delays stay well inside one of them.
  constexpr auto kPeriod = 1000ms;
  Runtime rt(1);
  auto body = [&]() -> Task<std::vector<std::chrono::milliseconds>> {
    using clock = std::chrono::steady_clock;
    Interval interval(co_await asio::this_coro::executor, kPeriod);
    auto start = clock::now();
    std::vector<std::chrono::milliseconds> at;
    auto mark = [&] {
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start));
    };
    co_await interval.tick();
    mark();
    std::this_thread::sleep_for(3 * kPeriod + kPeriod / 4);  // a stall: three periods are missed
    for (int i = 0; i < 4; ++i) {
      co_await interval.tick();
      mark();
    }
    co_await interval.tick();  // back on schedule: due at five periods
    mark();
    co_return at;
  };
  auto at = run_task(rt, body());
  ASSERT_EQ(at.size(), 6u);
  EXPECT_LT(at[0], kPeriod / 2);
  // The missed ticks fire without waiting: all before the next one falls due, at four periods.
  for (int i = 1; i <= 3; ++i) EXPECT_LT(at[i], 4 * kPeriod) << i;
  EXPECT_GE(at[4], 4 * kPeriod - 5ms);
  EXPECT_GE(at[5], 5 * kPeriod - 5ms);
}

TEST(ChildProcess, CollectsBothOutputsAndTheExitStatus) {
  Runtime rt(2);
  ChildCommand command;
  command.program = "sh";
  command.args = {"-c", "printf out; printf err >&2; exit 3"};
  auto out = run_task(rt, run_child(command));
  ASSERT_TRUE(out.has_value()) << out.error().chain();
  EXPECT_EQ(out->stdout_text, "out");
  EXPECT_EQ(out->stderr_text, "err");
  EXPECT_EQ(out->exit.code, 3);
  EXPECT_FALSE(out->exit.signal);
}

TEST(ChildProcess, MissingProgramFailsTheSpawnAndKillIsReported) {
  Runtime rt(2);
  ChildCommand missing_command;
  missing_command.program = "no-such-program-for-watcher-tests";
  auto missing = run_task(rt, run_child(missing_command));
  ASSERT_FALSE(missing.has_value());
  auto body = [&]() -> Task<Result<ChildExit>> {
    ChildCommand sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"30"};
    auto ex = co_await asio::this_coro::executor;
    auto child = ChildProcess::spawn(ex, sleeper);
    if (!child) co_return std::unexpected(child.error());
    auto early = child->try_wait();
    EXPECT_TRUE(early.has_value() && !early->has_value());
    child->kill();
    co_return co_await child->wait();
  };
  auto exit = run_task(rt, body());
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(exit->signal, "SIGKILL");
}

}  // namespace
}  // namespace vorlane::watcher
