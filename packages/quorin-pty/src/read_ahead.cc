#include "read_ahead.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "vorlane/platform/thread_start.h"

namespace quorin_pty::internal {
namespace {

// The thread only reads: its frames are small.
constexpr std::size_t kThreadStackBytes = 64 * 1024;
// A waiting reader is woken once the terminal has nothing more at the moment, or once this much was
// gathered while more keeps coming: streaming output reaches it in large chunks, an echo at once.
constexpr std::size_t kWakeBytes = 32 * 1024;
// Gathered bytes that mark streaming output (a line discipline buffer's worth), and how long the thread
// then waits for more before it wakes the reader for them.
constexpr std::size_t kStreamingBytes = 4096;
constexpr std::chrono::microseconds kSettle{200};

}  // namespace

// The ring holds `size` bytes from `head` on, wrapping at its end. The thread writes into the free part
// and the reader copies from the filled part, each outside the lock; the lock guards the numbers and
// the flags.
struct ReadAhead::State {
  std::shared_ptr<const UniqueFd> fd;
  std::shared_ptr<CloseSignal> closed;
  UniqueFd dropped;  // eventfd: the ReadAhead is gone, the thread is to end
  std::unique_ptr<std::byte[]> ring = std::make_unique_for_overwrite<std::byte[]>(kRingBytes);

  std::mutex mu;
  std::condition_variable readable;  // the reader: bytes, the end, or the thread left the terminal
  std::condition_variable resume;    // the thread: read-ahead on with room in the ring, or dropped
  std::size_t head = 0;
  std::size_t size = 0;
  bool on = false;
  bool reading = false;  // the thread is in a read of the terminal: the reader keeps off it
  bool reader_waiting = false;
  bool ended = false;               // no more bytes will come
  std::optional<PtyError> failure;  // why, when not the end of output
  bool stopping = false;

  void run();
  // Waits for output on the terminal, at most `limit` when given; false when the thread is to end
  // instead (the ReadAhead was dropped, or the pseudo-console was released: the end of output).
  bool wait_for_output(std::optional<std::chrono::microseconds> limit);
  void end(std::optional<PtyError> why);
};

void ReadAhead::State::run() {
  bool settled = false;  // the last wait for more output was a short one
  for (;;) {
    std::size_t at = 0;
    std::size_t span = 0;
    {
      std::unique_lock lock(mu);
      resume.wait(lock, [&] { return stopping || (on && size < kRingBytes); });
      if (stopping) return;
      if (size == 0) head = 0;  // an empty ring starts over, so one read can fill all of it
      at = (head + size) % kRingBytes;
      span = at >= head ? kRingBytes - at : head - at;
      reading = true;
    }
    const ssize_t n = ::read(fd->get(), ring.get() + at, span);
    const int error = n < 0 ? errno : 0;
    bool wake = false;
    bool settle = false;
    {
      std::lock_guard lock(mu);
      reading = false;
      if (n > 0) size += static_cast<std::size_t>(n);
      // A reader waits either for bytes (read-ahead on) or for this read to end (off).
      if (reader_waiting) {
        if (!on || size >= kWakeBytes) {
          wake = true;
        } else if (error == EAGAIN && size > 0) {
          // Streaming output pauses between the terminal's pieces: a moment's wait shows whether more
          // is coming before the reader is woken for a small chunk. An echo is woken at once.
          settle = size >= kStreamingBytes && !settled;
          wake = !settle;
        }
      }
      settled = settle;
    }
    if (wake) readable.notify_one();
    if (n > 0 || error == EINTR) continue;
    if (error == EAGAIN) {
      if (!wait_for_output(settle ? std::optional(kSettle) : std::nullopt)) return;
      continue;
    }
    // 0 or EIO: no program holds the terminal any more.
    end(n == 0 || error == EIO ? std::nullopt : std::optional(os_error(error)));
    return;
  }
}

bool ReadAhead::State::wait_for_output(std::optional<std::chrono::microseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  auto waited = wait_ready(fd->get(), POLLIN, *closed, deadline, dropped.get());
  if (!waited) {
    end(waited.error());
    return false;
  }
  if (*waited == Wait::kClosed) end(std::nullopt);
  return *waited != Wait::kClosed && *waited != Wait::kStopped;
}

void ReadAhead::State::end(std::optional<PtyError> why) {
  {
    std::lock_guard lock(mu);
    ended = true;
    failure = std::move(why);
  }
  readable.notify_one();
}

std::unique_ptr<ReadAhead> ReadAhead::start(std::shared_ptr<const UniqueFd> fd,
                                            std::shared_ptr<CloseSignal> closed) {
  auto state = std::make_shared<State>();
  state->fd = std::move(fd);
  state->closed = std::move(closed);
  state->dropped.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->dropped.valid()) return nullptr;
  if (!vorlane::platform::start_detached_thread(kThreadStackBytes, [state] { state->run(); })) return nullptr;
  return std::unique_ptr<ReadAhead>(new ReadAhead(std::move(state)));
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->resume.notify_one();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->dropped.get(), &one, sizeof(one));
}

void ReadAhead::set_on(bool on) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->on == on) return;
    state_->on = on;
  }
  // Off, a reader waiting for bytes stops waiting once the thread is out of the terminal.
  if (on) {
    state_->resume.notify_one();
  } else {
    state_->readable.notify_one();
  }
}

std::optional<std::expected<std::size_t, PtyError>> ReadAhead::take(std::span<std::byte> buf) {
  State& s = *state_;
  std::size_t head = 0;
  std::size_t count = 0;
  {
    std::unique_lock lock(s.mu);
    s.reader_waiting = true;
    s.readable.wait(lock, [&] { return s.size > 0 || s.ended || (!s.on && !s.reading); });
    s.reader_waiting = false;
    if (s.size == 0) {
      if (!s.ended) return std::nullopt;
      if (s.failure) return std::unexpected(*s.failure);
      return 0;
    }
    head = s.head;
    count = std::min(s.size, buf.size());
  }
  // The filled part is the reader's until it gives it back below.
  const std::size_t first = std::min(count, kRingBytes - head);
  std::memcpy(buf.data(), s.ring.get() + head, first);
  std::memcpy(buf.data() + first, s.ring.get(), count - first);
  bool room = false;
  {
    std::lock_guard lock(s.mu);
    room = s.on && s.size == kRingBytes;
    s.head = (s.head + count) % kRingBytes;
    s.size -= count;
  }
  if (room) s.resume.notify_one();
  return count;
}

}  // namespace quorin_pty::internal
