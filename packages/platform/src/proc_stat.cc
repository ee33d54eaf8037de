#include "proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform::internal {

std::optional<ProcStat> read_proc_stat(int pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  std::string line(buf, static_cast<std::size_t>(n));
  // "pid (comm) state ppid pgrp session ..."; comm may itself hold ')' so take the last one.
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = line.substr(open + 1, close - open - 1);
  int ppid = 0, pgid = 0, sid = 0;
  char state = '?';
  unsigned long long start_time = 0;
  // state ppid pgrp session, then (skipped) tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue, then starttime.
  if (std::sscanf(line.c_str() + close + 1,
                  " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &ppid, &pgid, &sid, &start_time) < 4) {
    return std::nullopt;
  }
  st.start_time = start_time;
  st.state = state;
  st.ppid = ppid;
  st.pgid = pgid;
  st.sid = sid;
  return st;
}

std::expected<std::vector<int>, OsError> list_pids() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::unexpected(last_os_error("opendir /proc"));
  std::vector<int> pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace vorlane::platform::internal
