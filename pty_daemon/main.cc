// vorlane-pty-daemon: hosts terminal sessions behind a JSON control socket.
#include <cstdio>
#include <cstdlib>

#include "pty_host/daemon.h"
#include "pty_host/log.h"
#include "vorlane/platform/allocator.h"
#include "vorlane/platform/process_start.h"
#include "vorlane/platform/termination_signals.h"

namespace {

// Session threads allocate little and rarely at the same moment; a few arenas serve them all.
constexpr int kAllocatorArenas = 4;

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed 0-2 must not be taken by a socket or a terminal, and a standard
  // stream the application closed must not end the daemon (and every session) at the next log line.
  (void)vorlane::platform::fill_closed_standard_streams();
  vorlane::platform::ignore_broken_pipe();
  // SIGTERM, SIGINT and SIGHUP end the daemon as a "shutdown" request does (its traces sealed); SIGINT
  // or SIGHUP it was started with ignored stays ignored, SIGTERM never does.
  (void)vorlane::platform::watch_termination_signals();
  vorlane::platform::limit_allocator_arenas(kAllocatorArenas);
  const int status = vorlane::pty::pty_daemon_main(argc, argv);
  vorlane::pty::flush_log();
  std::fflush(stdout);
  std::fflush(stderr);
  // Session threads are detached and may still be running; end without running static destructors
  // under them.
  std::_Exit(status);
}
