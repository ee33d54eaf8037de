// Log lines of the PTY daemon.
//
// Every line is written whole and ends with a line feed. Lines go to standard error unless written with
// out_line (standard output). debug_line writes only while the process-wide debug flag is on.
//
// Standard error is written by a thread of its own (LogSink), so a thread that logs never waits on the
// stream: the output thread logs every read, and a terminal, pipe or disk behind standard error may be
// slow or stalled. Lines keep the order in which they were handed in and are written in batches; a caller
// waits only once kMaxPendingBytes are waiting to be written. Standard output is written directly.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace vorlane::pty {

// DEBUG_ENABLED: set once at start-up, read by every thread afterwards.
bool debug_enabled();
void set_debug_enabled(bool on);

void log_line(std::string_view text);    // standard error, always
void debug_line(std::string_view text);  // standard error, only in debug mode
void out_line(std::string_view text);    // standard output, always
// Returns once every line handed to log_line/debug_line before the call has been written.
void flush_log();

// Writes lines to a stream on a thread of its own.
class LogSink {
 public:
  static constexpr std::size_t kMaxPendingBytes = 1024 * 1024;

  // Writes to `stream`, which must outlive the sink.
  explicit LogSink(std::FILE* stream);
  // Writes what is pending, then ends the thread.
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Appends `text` and a line feed.
  void write_line(std::string_view text);
  void flush();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorlane::pty
