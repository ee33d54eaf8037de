#include "vorlane/platform/termination_signals.h"

#include <signal.h>

#include <atomic>

namespace vorlane::platform {
namespace {

// Written by the signal handler: the one process-wide flag signals allow.
std::atomic<bool> g_termination_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void note_termination(int) {
  g_termination_requested.store(true, std::memory_order_relaxed);
}

}  // namespace

std::expected<void, OsError> watch_termination_signals() {
  struct sigaction action {};
  action.sa_handler = note_termination;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(sig, &action, nullptr) != 0) return std::unexpected(last_os_error("sigaction"));
  }
  return {};
}

bool termination_requested() {
  return g_termination_requested.load(std::memory_order_relaxed);
}

}  // namespace vorlane::platform
