#include "vorlane/platform/termination_signals.h"

#include <signal.h>

#include <atomic>

namespace vorlane::platform {
namespace {

struct NamedSignal {
  int number;
  const char* name;
  bool keeps_inherited_ignore;  // a terminal's hang-up or interrupt the starter chose to shield it from
};

// SIGTERM is how a supervisor stops the server (before SIGKILL): it is watched even when inherited
// ignored, so that such a stop is an orderly end.
constexpr NamedSignal kTerminationSignals[] = {
    {SIGTERM, "SIGTERM", false}, {SIGINT, "SIGINT", true}, {SIGHUP, "SIGHUP", true}};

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
  for (const NamedSignal& sig : kTerminationSignals) {
    struct sigaction inherited {};
    if (::sigaction(sig.number, nullptr, &inherited) != 0) return std::unexpected(last_os_error("sigaction"));
    if (inherited.sa_handler == SIG_IGN && sig.keeps_inherited_ignore) continue;
    if (::sigaction(sig.number, &action, nullptr) != 0) return std::unexpected(last_os_error("sigaction"));
  }
  return {};
}

TerminationSignals termination_signals() {
  TerminationSignals signals;
  for (const NamedSignal& sig : kTerminationSignals) {
    struct sigaction current {};
    if (::sigaction(sig.number, nullptr, &current) != 0) continue;
    if (current.sa_handler == note_termination) {
      signals.watched.emplace_back(sig.name);
    } else if (current.sa_handler == SIG_IGN) {
      signals.ignored.emplace_back(sig.name);
    }
  }
  return signals;
}

bool termination_requested() {
  return g_termination_requested.load(std::memory_order_relaxed);
}

}  // namespace vorlane::platform
