// A lock in one 32-bit word: 0 free, 1 held, 2 held with waiters.
//
// try_lock swaps 0 -> 1 and never waits. try_lock_briefly retries it over a short bounded spin of CPU
// pauses, a few microseconds at most (admissions use it: the worker holds a lane only to swap its queue
// out, so a holder is gone within nanoseconds unless it was preempted, and then the admission drops). lock
// waits on the word (the worker uses it). unlock exchanges 0 and wakes one waiter when the old value was 2.
// Every access is sequentially consistent.
#ifndef TERMINAL_TRACE_PRODUCER_WORD_LOCK_H_
#define TERMINAL_TRACE_PRODUCER_WORD_LOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vorlane::trace {

class WordLock {
 public:
  bool try_lock() {
    std::uint32_t expected = kFree;
    return word_.compare_exchange_strong(expected, kHeld);
  }

  bool try_lock_briefly() {
    for (int attempt = 0; attempt < kSpinAttempts; ++attempt) {
      if (try_lock()) return true;
      pause();
    }
    return false;
  }

  // try_lock_briefly, then, while the holder may have been preempted (a loaded machine, a sanitizer
  // build), short sleeps until `limit` has passed. For the rare admissions that must not be dropped for
  // a lock held only to swap a queue out (control records, at tens per second); it never waits for the
  // worker's processing, only for its swap.
  bool try_lock_within(std::chrono::microseconds limit) {
    if (try_lock_briefly()) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPreemptedHolderNap);
      if (try_lock()) return true;
    }
    return false;
  }

  void lock() {
    if (try_lock()) return;
    while (word_.exchange(kContended) != kFree) word_.wait(kContended);
  }

  void unlock() {
    if (word_.exchange(kFree) == kContended) word_.notify_one();
  }

  // Whether a thread waits (or has waited) in lock() since the lock was last free.
  bool contended() const { return word_.load() == kContended; }

 private:
  // A few microseconds at most: never a wait for a holder that was preempted.
  static constexpr int kSpinAttempts = 128;
  static constexpr std::chrono::microseconds kPreemptedHolderNap{50};

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kContended = 2;
  std::atomic<std::uint32_t> word_{kFree};
};

// Releases a held WordLock at scope end.
class WordLockHold {
 public:
  explicit WordLockHold(WordLock& lock) : lock_(&lock) {}
  WordLockHold(const WordLockHold&) = delete;
  WordLockHold& operator=(const WordLockHold&) = delete;
  ~WordLockHold() {
    if (lock_) lock_->unlock();
  }
  // Unlocks now; the destructor then does nothing.
  void release() {
    lock_->unlock();
    lock_ = nullptr;
  }

 private:
  WordLock* lock_;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_PRODUCER_WORD_LOCK_H_
