// vorlane-oxel-watcher: the file-watcher daemon.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "oxel_watcher/daemon.h"
#include "oxel_watcher/runtime.h"
#include "oxel_watcher/watcher.h"

int main(int argc, char** argv) {
  using namespace vorlane::watcher;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 101;
  }
  int status = 1;
  // Never destroyed: the process leaves (below) without waiting for what it still runs.
  std::unique_ptr<WatchingStartup> watching;
  try {
    watching = file_watching();
    status = runtime->block_on([&]() { return watcher_daemon_main(args, *runtime, *watching); });
  } catch (const std::exception& e) {
    // A thread that cannot be started (the user's process limit) fails the run as any start-up error does.
    std::fprintf(stderr, "Error: %s\n", e.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // The daemon ends at once: tasks and threads are not drained (they may be waiting on the database, a
  // child program or a folder walk on a hung file system), so the process leaves without unwinding them.
  std::fflush(nullptr);
  std::_Exit(status);
}
