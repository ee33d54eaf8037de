#include "pty_host/session.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "pty_host/child_registry.h"
#include "pty_host/log.h"
#include "vorlane/platform/thread_start.h"

namespace vorlane::pty {

ClientQueue::Push ClientQueue::push(OutputFrame frame) {
  bool wake = false;
  Push result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    result = queue_locked(std::move(frame), wake);
  }
  // Woken after the unlock, the writer does not run straight into the lock still held here.
  if (wake) cv_.notify_one();
  return result;
}

ClientQueue::Push ClientQueue::push_or_write(OutputFrame frame, platform::LocalConnection& connection) {
  bool wake = false;
  Push result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_ && direct_writes_ && writer_waiting_ && frames_.empty()) {
      auto written = connection.try_write(*frame);
      // A failed write is left to the writer, which reports it and ends.
      const std::size_t n = written ? *written : 0;
      if (n == frame->size()) return Push::kQueued;
      if (n > 0) frame = std::make_shared<const std::string>(frame->substr(n));
    }
    result = queue_locked(std::move(frame), wake);
  }
  if (wake) cv_.notify_one();
  return result;
}

ClientQueue::Push ClientQueue::queue_locked(OutputFrame frame, bool& wake) {
  if (closed_) return Push::kClosed;
  if (bytes_ + frame->size() > kMaxQueuedBytes) return Push::kOverflow;
  bytes_ += frame->size();
  frames_.push_back(std::move(frame));
  wake = writer_waiting_;
  return Push::kQueued;
}

void ClientQueue::allow_direct_writes() {
  std::lock_guard<std::mutex> lock(mu_);
  direct_writes_ = true;
}

std::optional<OutputFrame> ClientQueue::pop() {
  std::unique_lock<std::mutex> lock(mu_);
  writer_waiting_ = true;
  cv_.wait(lock, [&] { return !frames_.empty() || closed_; });
  writer_waiting_ = false;
  if (frames_.empty()) return std::nullopt;
  OutputFrame frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame->size();
  return frame;
}

bool ClientQueue::pop_batch(std::vector<OutputFrame>& out, std::size_t max_bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  writer_waiting_ = true;
  cv_.wait(lock, [&] { return !frames_.empty() || closed_; });
  writer_waiting_ = false;
  if (frames_.empty()) return false;
  std::size_t taken = 0;
  do {
    taken += frames_.front()->size();
    out.push_back(std::move(frames_.front()));
    frames_.pop_front();
  } while (!frames_.empty() && taken + frames_.front()->size() <= max_bytes);
  bytes_ -= taken;
  return true;
}

void ClientQueue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool ClientQueue::close_with(OutputFrame last) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  bytes_ += last->size();
  frames_.push_back(std::move(last));
  closed_ = true;
  cv_.notify_all();
  return writer_waiting_ && frames_.size() == 1;
}

std::size_t SessionOutput::client_count() {
  std::lock_guard<std::mutex> lock(mu);
  return clients.size();
}

// One attributed write handed to the writer's thread. The caller stops waiting at the deadline; a write
// not started by then is cancelled, and one under way ends at the deadline, with its count final.
// How often an attributed write that the terminal is not taking asks whether it is to stop.
constexpr auto kStopCheck = std::chrono::milliseconds(20);

struct InputProgress {
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point deadline;
  std::function<bool()> stop;  // asked between the parts of the write
  std::uint64_t written = 0;
  bool started = false;
  bool flushed = false;
  bool done = false;
  bool cancelled = false;
};

struct PtyInputWriter::State {
  std::string session_id;
  struct Job {
    std::string bytes;
    std::shared_ptr<InputProgress> progress;  // absent for a terminal query answer
  };

  std::mutex write_mu;  // one chunk at a time into the terminal
  std::unique_ptr<quorin_pty::PtyWriter> writer;
  std::mutex queue_mu;
  std::condition_variable cv;
  std::deque<Job> queued;
  std::size_t queued_bytes = 0;  // of answers only
  bool stopping = false;
  bool thread_started = false;

  std::optional<std::string> write_all(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(write_mu);
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = writer->write(std::as_bytes(std::span(bytes.data() + done, bytes.size() - done)));
      if (!n) return n.error().message();
      if (*n == 0) return std::string("failed to write whole buffer");
      done += *n;
    }
    (void)writer->flush();
    return std::nullopt;
  }

  // Every write here ends by the deadline, and `written` counts what the terminal took, so the count
  // the caller reads once `done` is set is exactly what reached the shell.
  void write_attributed(const std::string& data, InputProgress& progress) {
    std::lock_guard<std::mutex> write_lock(write_mu);
    {
      std::lock_guard<std::mutex> lock(progress.mu);
      if (progress.cancelled) {
        progress.done = true;
        progress.cv.notify_all();
        return;
      }
      progress.started = true;
    }
    std::size_t at = 0;
    while (at < data.size()) {
      if (progress.stop && progress.stop()) break;
      // A terminal that takes nothing is waited on in short steps, so that a stop is heard meanwhile.
      const auto step_end = std::min(progress.deadline, std::chrono::steady_clock::now() + kStopCheck);
      auto n = writer->write_until(std::as_bytes(std::span(data.data() + at, data.size() - at)), step_end);
      if (!n) break;
      if (*n == 0) {
        if (std::chrono::steady_clock::now() >= progress.deadline) break;
        continue;
      }
      at += *n;
      std::lock_guard<std::mutex> lock(progress.mu);
      progress.written = at;
      if (progress.cancelled) break;  // the deadline passed; the caller waits for this count
    }
    const bool flushed = at == data.size() && writer->flush().has_value();
    std::lock_guard<std::mutex> lock(progress.mu);
    progress.flushed = flushed;
    progress.done = true;
    progress.cv.notify_all();
  }

  // The caller holds queue_mu. Starts the writer's thread with the first queued chunk.
  bool start_thread_locked(const std::shared_ptr<State>& self) {
    if (thread_started) return true;
    if (auto started = platform::start_detached_thread(kSessionThreadStackBytes, [self] { self->run(); });
        !started) {
      log_line(
          fmt::format("❌ failed to spawn thread for session {}: {}", session_id, started.error().message()));
      return false;
    }
    thread_started = true;
    return true;
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(queue_mu);
        cv.wait(lock, [&] { return !queued.empty() || stopping; });
        if (queued.empty()) return;
        job = std::move(queued.front());
        queued.pop_front();
        if (!job.progress) queued_bytes -= job.bytes.size();
      }
      if (job.progress) {
        write_attributed(job.bytes, *job.progress);
      } else {
        (void)write_all(job.bytes);
      }
    }
  }
};

PtyInputWriter::PtyInputWriter(std::string session_id, std::unique_ptr<quorin_pty::PtyWriter> writer)
    : state_(std::make_shared<State>()) {
  state_->session_id = std::move(session_id);
  state_->writer = std::move(writer);
}

PtyInputWriter::~PtyInputWriter() {
  stop();
}

std::optional<std::string> PtyInputWriter::write(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(state_->queue_mu);
    if (state_->stopping) return std::string("PTY writer closed");
  }
  return state_->write_all(bytes);
}

PtyInputWriter::Written PtyInputWriter::write_within(std::string_view bytes, std::chrono::milliseconds limit,
                                                     std::function<bool()> stop) {
  // The session's one writer thread writes it, so that a shell that does not read its input costs the
  // caller the limit and no more, and no thread is left behind. A write that has not started by the
  // deadline is cancelled (taken out of the queue, or skipped when the writer has just taken it); one that
  // has started ends at the deadline by itself and is waited for, so the count is the final one.
  auto progress = std::make_shared<InputProgress>();
  progress->deadline = std::chrono::steady_clock::now() + limit;
  progress->stop = std::move(stop);
  {
    std::lock_guard<std::mutex> lock(state_->queue_mu);
    if (state_->stopping || !state_->start_thread_locked(state_)) return Written{};
    state_->queued.push_back(State::Job{std::string(bytes), progress});
    state_->cv.notify_one();
  }
  std::unique_lock<std::mutex> lock(progress->mu);
  progress->cv.wait_until(lock, progress->deadline, [&] { return progress->done; });
  progress->cancelled = true;
  if (progress->started) progress->cv.wait(lock, [&] { return progress->done; });
  const bool started = progress->started;
  const Written written{progress->written, progress->done && progress->flushed};
  lock.unlock();
  if (!started) {
    std::lock_guard<std::mutex> queue_lock(state_->queue_mu);
    std::erase_if(state_->queued, [&](const State::Job& job) { return job.progress == progress; });
  }
  return written;
}

void PtyInputWriter::write_detached(std::string bytes) {
  std::lock_guard<std::mutex> lock(state_->queue_mu);
  // Queued answers wait for a shell that does not read its input; past the bound they are dropped, as a
  // failed write of an answer would be.
  if (state_->stopping || state_->queued_bytes + bytes.size() > kMaxQueuedBytes) return;
  if (!state_->start_thread_locked(state_)) return;
  state_->queued_bytes += bytes.size();
  state_->queued.push_back(State::Job{std::move(bytes), nullptr});
  state_->cv.notify_one();
}

void PtyInputWriter::stop() {
  std::lock_guard<std::mutex> lock(state_->queue_mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

void PtySession::signal_stop() {
  if (stop_flag) stop_flag->store(true);
  if (listener) listener->wake();
  if (output) {
    std::lock_guard<std::mutex> lock(output->mu);
    output->changed.notify_all();
  }
}

PtySession::~PtySession() {
  signal_stop();
  if (pty_writer) pty_writer->stop();
  // From here on an unreaped shell is collected by the orphan reaper.
  if (child_pid) OwnedChildren::remove(static_cast<int>(*child_pid));
}

SessionPtr take_session(std::unordered_map<std::string, SessionPtr>& sessions, const std::string& id) {
  auto it = sessions.find(id);
  if (it == sessions.end()) return nullptr;
  SessionPtr session = std::move(it->second);
  sessions.erase(it);
  return session;
}

}  // namespace vorlane::pty
