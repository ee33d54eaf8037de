// Reading /proc/<pid>/stat (shared by the process scan and the process-tree containment).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform::internal {

struct ProcStat {
  char state = '?';
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot; with the pid, it names one process
  std::string comm;
};

// nullopt when the process is gone or its stat line cannot be read.
std::optional<ProcStat> read_proc_stat(int pid);

// The numeric entries of /proc.
std::expected<std::vector<int>, OsError> list_pids();

}  // namespace vorlane::platform::internal
