// The watcher's asynchronous run time: standalone Asio with C++20 coroutines, plus the few pieces Asio
// lacks, written once here:
//   Runtime      one io_context run by one worker thread per processor; block_on() runs the main task
//   AsyncMutex   FIFO asynchronous mutex; lock() suspends instead of blocking a worker
//   AsyncRwLock  FIFO asynchronous read-write lock (many readers or one writer)
//   Interval     periodic ticks; the first tick is due at once, missed ticks fire back to back
//   sleep_for    suspend the calling task for a while
//   ChildProcess a child program with its standard output and error on pipes, waited for asynchronously
//   run_in_shares  one piece of work split over the workers, awaited as a whole
// Waiting for a lock cannot be cancelled: never race a lock() against a timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "oxel_watcher/error.h"

namespace vorlane::watcher {

template <class T = void>
using Task = asio::awaitable<T>;

// Completion token for `auto [ec, n] = co_await op(..., use_tuple);` (errors as values, no exceptions).
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

class Runtime {
 public:
  // `threads` 0 means one per logical processor.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // stops the context and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `main` on the workers and waits on the calling thread until it completes or until
  // request_exit() is called; returns the task's result, or the requested exit status.
  // The task's exceptions are rethrown here.
  int block_on(std::function<Task<int>()> main);

  // Ends block_on() with `status` from any thread (the process's "end now").
  void request_exit(int status);

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::mutex exit_mutex_;
  std::optional<std::promise<int>> exit_;
};

// Starts `task` detached on `ex`; an exception that escapes it is logged, never rethrown.
void spawn(asio::any_io_executor ex, Task<void> task);

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `f` on `pool` (blocking work kept off the run time's workers) and resumes the caller on its own
// executor with the result.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> Task<decltype(f())> {
  using R = decltype(f());
  co_return co_await asio::co_spawn(
      pool.get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

// Splits [0, count) into `shares` ranges of nearly equal size, runs `work(begin, end)` for each of them
// at once on the calling task's executor and resumes the caller when all have returned; the first
// exception thrown by `work` is rethrown then. One share runs inline. `work` must be safe to call from
// several threads at once.
Task<void> run_in_shares(std::size_t count, std::size_t shares,
                         std::function<void(std::size_t, std::size_t)> work);

class AsyncMutex {
 public:
  // Holds the mutex until destroyed or unlock()ed; movable.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  friend class Guard;
  // Hands the mutex to a waiter: the guard is its ownership, and it ends with it if never taken up.
  using Grant = std::move_only_function<void(Guard)>;
  void release();
  std::mutex state_;
  bool locked_ = false;
  std::deque<Grant> waiters_;
};

// A value behind an AsyncMutex.
template <class T>
struct AsyncLocked {
  AsyncMutex mutex;
  T value{};
};

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();

   private:
    AsyncRwLock* l_ = nullptr;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();

   private:
    AsyncRwLock* l_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waiters are served in arrival order: a waiting writer holds back later readers.
  Task<ReadGuard> read();
  Task<WriteGuard> write();

 private:
  friend class ReadGuard;
  friend class WriteGuard;
  // A queued reader or writer and the hand-over of the lock to it (the guard is its ownership).
  struct Waiter {
    bool writer;
    std::move_only_function<void(ReadGuard)> read;
    std::move_only_function<void(WriteGuard)> write;
  };
  void release_read();
  void release_write();
  std::mutex state_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// A value behind an AsyncRwLock.
template <class T>
struct AsyncShared {
  AsyncRwLock lock;
  T value{};
};

// Periodic ticks: the first tick() completes at once; each later one is due one period after the
// previous due time, so after a stall the missed ticks complete back to back.
class Interval {
 public:
  Interval(asio::any_io_executor ex, std::chrono::steady_clock::duration period);
  Task<void> tick();

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

// How a child ended: `code` is the exit status, or 1 for a child killed by a signal, whose name
// ("SIGKILL") is then in `signal`.
struct ChildExit {
  int code = 0;
  std::optional<std::string> signal;
};

struct ChildCommand {
  std::string program;            // a bare name is looked up on PATH
  std::vector<std::string> args;  // without the program
  bool new_session = false;       // setsid(): the child leads its own session (a ProcessTree)
  // Called with the child's process id before the program runs; the program waits for the call (and
  // never runs should the watcher end during it). May be empty.
  std::function<void(int pid)> on_forked;
};

// How often wait() looks at a running child.
inline constexpr std::chrono::milliseconds kChildPollInterval{20};

// A running child with standard input on the null device and standard output and error on pipes.
// Dropping a child that still runs kills it (SIGKILL) and reaps it.
class ChildProcess {
 public:
  static Result<ChildProcess> spawn(asio::any_io_executor ex, const ChildCommand& command);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  int pid() const;
  // The output pipes, once each (empty afterwards).
  std::optional<asio::posix::stream_descriptor> take_stdout();
  std::optional<asio::posix::stream_descriptor> take_stderr();
  // Waits for the child to end (polling without blocking a worker); repeatable.
  Task<Result<ChildExit>> wait();
  // Non-blocking check; nullopt while the child runs.
  Result<std::optional<ChildExit>> try_wait();
  // SIGKILL to the child (not to its tree).
  void kill();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// Reads a pipe to its end.
Task<Result<std::string>> read_to_end(asio::posix::stream_descriptor& pipe);

// Runs a child to its end and collects both outputs (the blocking-task pool form of a child run).
struct ChildOutput {
  ChildExit exit;
  std::string stdout_text;
  std::string stderr_text;
};
Task<Result<ChildOutput>> run_child(ChildCommand command);

}  // namespace vorlane::watcher
