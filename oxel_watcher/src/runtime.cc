#include "oxel_watcher/runtime.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include <vorlane/platform/child_process.h>
#include <asio/async_result.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>

#include "oxel_watcher/log.h"

namespace vorlane::watcher {

Runtime::Runtime(std::size_t threads) {
  std::size_t n = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  guard_.emplace(asio::make_work_guard(context_));
  workers_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { context_.run(); });
  } catch (...) {
    // No thread to be had: the workers already started are stopped and joined, since a running thread
    // left to the destructor of its handle would end the process.
    guard_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  guard_.reset();
  context_.stop();
  for (auto& t : workers_) t.join();
}

int Runtime::block_on(std::function<Task<int>()> main) {
  std::promise<int> promise;
  auto future = promise.get_future();
  {
    std::lock_guard lock(exit_mutex_);
    exit_.emplace(std::move(promise));
  }
  asio::co_spawn(
      context_, [fn = std::move(main)]() -> Task<int> { co_return co_await fn(); },
      [this](std::exception_ptr e, int status) {
        std::lock_guard lock(exit_mutex_);
        if (!exit_) return;
        if (e) {
          exit_->set_exception(e);
        } else {
          exit_->set_value(status);
        }
        exit_.reset();
      });
  return future.get();
}

void Runtime::request_exit(int status) {
  std::lock_guard lock(exit_mutex_);
  if (!exit_) return;
  exit_->set_value(status);
  exit_.reset();
}

void spawn(asio::any_io_executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log_error(log_target::kMain, "Task failed: {}", x.what());
    } catch (...) {
      log_error(log_target::kMain, "Task failed");
    }
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

Task<void> run_in_shares(std::size_t count, std::size_t shares,
                         std::function<void(std::size_t, std::size_t)> work) {
  shares = std::clamp<std::size_t>(shares, 1, std::max<std::size_t>(count, 1));
  if (shares == 1) {
    work(0, count);
    co_return;
  }
  // Everything the shares use lives in `state`, which each share holds: the last share to finish may
  // resume this coroutine and end its frame before the hand-out below has returned.
  struct State {
    std::function<void(std::size_t, std::size_t)> work;
    std::atomic<std::size_t> left;
    std::mutex mutex;
    std::exception_ptr error;
    std::move_only_function<void()> resume;
  };
  auto state = std::make_shared<State>();
  state->work = std::move(work);
  state->left = shares;
  auto ex = co_await asio::this_coro::executor;
  // The hand-out takes its inputs as by-value parameters (locals of the call), never from this frame or
  // the initiation object, which the frame owns; it touches nothing after the last post.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::shared_ptr<State> state, asio::any_io_executor ex, std::size_t count,
         std::size_t shares) {
        state->resume = [h = std::move(handler)]() mutable { asio::post(std::move(h)); };
        for (std::size_t s = 0; s < shares; ++s) {
          asio::post(ex, [state, begin = count * s / shares, end = count * (s + 1) / shares] {
            try {
              state->work(begin, end);
            } catch (...) {
              std::lock_guard lock(state->mutex);
              if (!state->error) state->error = std::current_exception();
            }
            if (state->left.fetch_sub(1) == 1) state->resume();
          });
        }
      },
      asio::use_awaitable, state, ex, count, shares);
  if (state->error) std::rethrow_exception(state->error);
}

namespace {

// The hand-over of a lock to a suspended waiter: `G` is the ownership, posted with the waiter's
// resumption and moved into `*slot` only when it runs; should the run time drop the resumption instead,
// the guard's end passes the lock on.
template <class G, class Handler>
std::move_only_function<void(G)> hand_over(Handler handler, G* slot) {
  return [h = std::move(handler), slot](G g) mutable {
    const auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), g = std::move(g), slot]() mutable {
      *slot = std::move(g);
      std::move(h)();
    });
  };
}

}  // namespace

// ---- AsyncMutex ----

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->release();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  Guard granted;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, slot = &granted](auto handler) {
        Grant grant = hand_over(std::move(handler), slot);
        std::unique_lock lk(state_);
        if (!locked_) {
          locked_ = true;
          lk.unlock();
          grant(Guard(this));
          return;
        }
        waiters_.push_back(std::move(grant));
      },
      asio::use_awaitable);
  co_return std::move(granted);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::release() {
  Grant next;
  {
    std::lock_guard lk(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());  // ownership passes straight to the next waiter
    waiters_.pop_front();
  }
  next(Guard(this));
}

// ---- AsyncRwLock ----

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}
void AsyncRwLock::ReadGuard::unlock() {
  if (l_ != nullptr) std::exchange(l_, nullptr)->release_read();
}
AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = std::exchange(o.l_, nullptr);
  }
  return *this;
}
void AsyncRwLock::WriteGuard::unlock() {
  if (l_ != nullptr) std::exchange(l_, nullptr)->release_write();
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  {
    std::lock_guard lk(state_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      co_return ReadGuard(this);
    }
  }
  ReadGuard granted;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, slot = &granted](auto handler) {
        auto grant = hand_over(std::move(handler), slot);
        std::unique_lock lk(state_);
        if (!writer_ && waiters_.empty()) {
          ++readers_;
          lk.unlock();
          grant(ReadGuard(this));
          return;
        }
        waiters_.push_back(Waiter{false, std::move(grant), {}});
      },
      asio::use_awaitable);
  co_return std::move(granted);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  {
    std::lock_guard lk(state_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      co_return WriteGuard(this);
    }
  }
  WriteGuard granted;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, slot = &granted](auto handler) {
        auto grant = hand_over(std::move(handler), slot);
        std::unique_lock lk(state_);
        if (!writer_ && readers_ == 0 && waiters_.empty()) {
          writer_ = true;
          lk.unlock();
          grant(WriteGuard(this));
          return;
        }
        waiters_.push_back(Waiter{true, {}, std::move(grant)});
      },
      asio::use_awaitable);
  co_return std::move(granted);
}

void AsyncRwLock::release_read() {
  std::move_only_function<void(WriteGuard)> writer;
  {
    std::lock_guard lk(state_);
    --readers_;
    if (readers_ == 0 && !waiters_.empty() && waiters_.front().writer) {
      writer_ = true;
      writer = std::move(waiters_.front().write);
      waiters_.pop_front();
    }
  }
  if (writer) writer(WriteGuard(this));
}

void AsyncRwLock::release_write() {
  std::move_only_function<void(WriteGuard)> writer;
  std::vector<std::move_only_function<void(ReadGuard)>> readers;
  {
    std::lock_guard lk(state_);
    writer_ = false;
    if (!waiters_.empty() && waiters_.front().writer) {
      writer_ = true;
      writer = std::move(waiters_.front().write);
      waiters_.pop_front();
    } else {
      while (!waiters_.empty() && !waiters_.front().writer) {
        ++readers_;
        readers.push_back(std::move(waiters_.front().read));
        waiters_.pop_front();
      }
    }
  }
  if (writer) writer(WriteGuard(this));
  for (auto& r : readers) r(ReadGuard(this));
}

// ---- Interval ----

Interval::Interval(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(std::chrono::steady_clock::now()) {}

Task<void> Interval::tick() {
  if (next_ > std::chrono::steady_clock::now()) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  next_ += period_;
}

// ---- pipes ----

Task<Result<std::string>> read_to_end(asio::posix::stream_descriptor& pipe) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_tuple);
    out.append(buf, n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return fail(ec.message());
  }
}

}  // namespace vorlane::watcher

// ---- child processes ----

namespace vorlane::watcher {

using namespace asio::experimental::awaitable_operators;

struct ChildProcess::State {
  int pid = -1;
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
  std::optional<ChildExit> exit;
};

ChildProcess::ChildProcess(std::unique_ptr<State> s) : state_(std::move(s)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!state_ || state_->exit) return;
  (void)platform::signal_child(state_->pid, platform::ChildSignal::kKill);
  (void)platform::wait_child(state_->pid);
}

Result<ChildProcess> ChildProcess::spawn(asio::any_io_executor ex, const ChildCommand& command) {
  platform::ChildSpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.new_session = command.new_session;
  options.on_forked = command.on_forked;
  auto child = platform::spawn_child(options);
  if (!child) return fail(child.error().message());
  auto s = std::make_unique<State>();
  s->pid = child->pid;
  s->out.emplace(ex, child->stdout_fd.release());
  s->err.emplace(ex, child->stderr_fd.release());
  return ChildProcess(std::move(s));
}

int ChildProcess::pid() const {
  return state_->pid;
}

std::optional<asio::posix::stream_descriptor> ChildProcess::take_stdout() {
  return std::exchange(state_->out, std::nullopt);
}
std::optional<asio::posix::stream_descriptor> ChildProcess::take_stderr() {
  return std::exchange(state_->err, std::nullopt);
}

Result<std::optional<ChildExit>> ChildProcess::try_wait() {
  if (state_->exit) return state_->exit;
  auto r = platform::try_wait_child(state_->pid);
  if (!r) return fail(r.error().message());
  if (!*r) return std::optional<ChildExit>();
  state_->exit = ChildExit{(*r)->code, (*r)->signal};
  return state_->exit;
}

Task<Result<ChildExit>> ChildProcess::wait() {
  for (;;) {
    auto r = try_wait();
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return **r;
    co_await sleep_for(kChildPollInterval);
  }
}

void ChildProcess::kill() {
  if (state_ && !state_->exit) (void)platform::signal_child(state_->pid, platform::ChildSignal::kKill);
}

Task<Result<ChildOutput>> run_child(ChildCommand command) {
  auto child = ChildProcess::spawn(co_await asio::this_coro::executor, command);
  if (!child) co_return std::unexpected(child.error());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto both = co_await (read_to_end(*out) && read_to_end(*err));
  auto exit = co_await child->wait();
  if (!exit) co_return std::unexpected(exit.error());
  auto& [o, e] = both;
  if (!o) co_return std::unexpected(o.error());
  if (!e) co_return std::unexpected(e.error());
  co_return ChildOutput{*exit, std::move(*o), std::move(*e)};
}

}  // namespace vorlane::watcher
