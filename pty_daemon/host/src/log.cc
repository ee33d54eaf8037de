#include "pty_host/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "vorlane/platform/thread_start.h"

namespace vorlane::pty {
namespace {

// Once a batch is written the writer waits this long for more lines before it writes again, so a busy
// daemon makes a few hundred writes a second rather than one per line; the first line after a quiet
// spell is written at once.
constexpr auto kBatchWindow = std::chrono::milliseconds(2);
// Past this many pending bytes a caller wakes the writer instead of waiting for the batch window.
constexpr std::size_t kEarlyWakeBytes = 64 * 1024;
constexpr std::size_t kSinkStackBytes = 64 * 1024;

std::atomic<bool> g_debug_enabled{false};

LogSink& stderr_sink() {
  // Never destroyed: detached threads may log until the process ends.
  static LogSink* sink = new LogSink(stderr);
  return *sink;
}

}  // namespace

struct LogSink::State {
  std::FILE* stream = nullptr;
  std::mutex mu;
  std::condition_variable wake;     // the writer: lines are pending, a flush waits, or the sink ends
  std::condition_variable written;  // callers: a batch was taken or written
  std::string pending;
  std::uint64_t queued = 0;        // lines handed in
  std::uint64_t written_upto = 0;  // lines written
  std::size_t flushers = 0;
  bool writer_idle = false;  // waiting without a time limit: the next line must wake it
  bool stopping = false;
  bool ended = false;

  void run() {
    std::string batch;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      writer_idle = true;
      wake.wait(lock, [&] { return !pending.empty() || stopping; });
      writer_idle = false;
      if (pending.empty()) break;
      batch.swap(pending);
      const std::uint64_t upto = queued;
      written.notify_all();  // room for callers held back by the bound
      lock.unlock();
      std::fwrite(batch.data(), 1, batch.size(), stream);
      std::fflush(stream);
      batch.clear();
      lock.lock();
      written_upto = upto;
      written.notify_all();
      wake.wait_for(lock, kBatchWindow,
                    [&] { return stopping || flushers > 0 || pending.size() >= kEarlyWakeBytes; });
    }
    ended = true;
    written.notify_all();
  }
};

LogSink::LogSink(std::FILE* stream) : state_(std::make_shared<State>()) {
  state_->stream = stream;
  auto started = platform::start_detached_thread(kSinkStackBytes, [state = state_] { state->run(); });
  if (!started) {
    // No writer thread: write_line writes on the caller's thread.
    state_->ended = true;
  }
}

LogSink::~LogSink() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->written.wait(lock, [&] { return state_->ended; });
}

void LogSink::write_line(std::string_view text) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.ended) {
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), s.stream);
    std::fflush(s.stream);
    return;
  }
  s.written.wait(lock, [&] { return s.pending.size() < kMaxPendingBytes || s.ended; });
  s.pending.append(text);
  s.pending.push_back('\n');
  ++s.queued;
  if (s.writer_idle || s.pending.size() >= kEarlyWakeBytes) s.wake.notify_one();
}

void LogSink::flush() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  const std::uint64_t target = s.queued;
  ++s.flushers;
  s.wake.notify_one();
  s.written.wait(lock, [&] { return s.written_upto >= target || s.ended; });
  --s.flushers;
}

bool debug_enabled() {
  return g_debug_enabled.load(std::memory_order_relaxed);
}
void set_debug_enabled(bool on) {
  g_debug_enabled.store(on, std::memory_order_relaxed);
}

void log_line(std::string_view text) {
  stderr_sink().write_line(text);
}

void debug_line(std::string_view text) {
  if (debug_enabled()) stderr_sink().write_line(text);
}

void out_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One fwrite per line under the stream's own lock keeps lines from different threads apart.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void flush_log() {
  stderr_sink().flush();
}

}  // namespace vorlane::pty
