// vorlane-pty-daemon: hosts terminal sessions behind a JSON control socket.
#include <cstdio>
#include <cstdlib>

#include "pty_host/daemon.h"
#include "pty_host/log.h"
#include "vorlane/platform/allocator.h"

namespace {

// Session threads allocate little and rarely at the same moment; a few arenas serve them all.
constexpr int kAllocatorArenas = 4;

}  // namespace

int main(int argc, char** argv) {
  vorlane::platform::limit_allocator_arenas(kAllocatorArenas);
  const int status = vorlane::pty::pty_daemon_main(argc, argv);
  vorlane::pty::flush_log();
  std::fflush(stdout);
  std::fflush(stderr);
  // Session threads are detached and may still be running; end without running static destructors
  // under them.
  std::_Exit(status);
}
