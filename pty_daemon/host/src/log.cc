#include "pty_host/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace vorlane::pty {
namespace {

std::atomic<bool> g_debug_enabled{false};

void write_whole(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One fwrite per line under the stream's own lock keeps lines from different threads apart.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

bool debug_enabled() {
  return g_debug_enabled.load(std::memory_order_relaxed);
}
void set_debug_enabled(bool on) {
  g_debug_enabled.store(on, std::memory_order_relaxed);
}

void log_line(std::string_view text) {
  write_whole(stderr, text);
}

void debug_line(std::string_view text) {
  if (debug_enabled()) write_whole(stderr, text);
}

void out_line(std::string_view text) {
  write_whole(stdout, text);
}

}  // namespace vorlane::pty
