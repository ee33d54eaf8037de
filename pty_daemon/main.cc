// vorlane-pty-daemon: hosts terminal sessions behind a JSON control socket.
#include <cstdio>
#include <cstdlib>

#include "pty_host/daemon.h"
#include "pty_host/log.h"

int main(int argc, char** argv) {
  const int status = vorlane::pty::pty_daemon_main(argc, argv);
  vorlane::pty::flush_log();
  std::fflush(stdout);
  std::fflush(stderr);
  // Session threads are detached and may still be running; end without running static destructors
  // under them.
  std::_Exit(status);
}
