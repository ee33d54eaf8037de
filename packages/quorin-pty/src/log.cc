#include "quorin_pty/log.h"

#include <atomic>

namespace quorin_pty {
namespace {

std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void set_log_sink(LogSink sink) {
  g_sink.store(sink);
}

void log_record(LogLevel level, std::string_view target, std::string_view text) {
  if (LogSink sink = g_sink.load()) sink(level, target, text);
}

}  // namespace quorin_pty
