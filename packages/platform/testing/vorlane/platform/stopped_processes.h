// For tests: processes stopped (SIGSTOP) so that none of them acts while a test looks or changes things,
// and processes killed together, as "pkill -9" of a product would, without any of them acting on
// another's death.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <thread>

namespace vorlane::platform::testing {

// True once every thread of `pid` is stopped, or the process is gone (a stop signal takes effect on each
// thread some time after it was sent; until then the threads that run go on).
inline bool all_threads_stopped(int pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;  // the thread ended meanwhile
    const char state = text[close + 2];
    if (state != 'T' && state != 'Z' && state != 'X') return false;
  }
  return true;  // a process that cannot be listed is gone
}

// Stops `pids` (SIGSTOP), waits until all of their threads are stopped, then kills them (SIGKILL), last
// listed first. List a process before its descendants: a child is killed while its parent is still
// there, since a stopped process whose parent exits first may be continued by the kernel (its process
// group orphaned with a stopped member gets SIGHUP and SIGCONT) and would act on the others' deaths.
// Returns false when they did not all stop within `limit`; they are killed either way.
inline bool kill_together(std::span<const int> pids, std::chrono::milliseconds limit) {
  for (int pid : pids) ::kill(pid, SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool stopped = false;
  for (;;) {
    stopped = true;
    for (int pid : pids) stopped = stopped && all_threads_stopped(pid);
    if (stopped || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) ::kill(*it, SIGKILL);
  return stopped;
}

}  // namespace vorlane::platform::testing
