// Process queries: liveness, a /proc scan, and an in-process search of a ":" separated path list.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/platform/os_error.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {

// This process's id.
std::uint32_t current_process_id();

// The name of a signal as a killed child reports it ("SIGKILL"; "SIG<n>" for one without a name).
std::string signal_name(int sig);

// kill(pid, 0) for 1 <= pid <= INT_MAX (anything else is not alive); EPERM counts as alive.
bool process_is_alive(std::int64_t pid);

// A process descriptor of `pid` (close-on-exec), to wait on without racing a reused id; empty where the
// system has none.
UniqueFd open_pidfd(int pid);

// A process held by its descriptor rather than by its id: it is asked about and signalled, never a later
// process that got the same id. For processes that are not this one's children (those keep their id
// until they are waited for).
class HeldProcess {
 public:
  // Holds `pid`; fails when no such process runs (or the system has no process descriptors).
  static std::expected<HeldProcess, OsError> hold(int pid);

  int pid() const { return pid_; }
  // True once the process has ended (an ended one not yet waited for included).
  bool ended() const;
  // Sends SIGKILL unless it has ended.
  void kill() const;

 private:
  HeldProcess(int pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  int pid_;
  UniqueFd fd_;
};

// Raises this process's soft limit of open descriptors to its hard limit (once; later calls do nothing)
// and remembers the soft limit it had, which the programs it starts should get back (see
// give_back_open_file_limit). Call at start, before other threads run.
void raise_open_file_limit();
// Sets the soft descriptor limit of process `pid` back to the one this process started with, when
// raise_open_file_limit raised it; does nothing otherwise. Fails as prlimit(2) does.
std::expected<void, OsError> give_back_open_file_limit(int pid);

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = '?';           // as in /proc/<pid>/stat ('Z' = zombie)
  std::string comm;           // short name from /proc/<pid>/stat (at most 15 bytes)
  std::filesystem::path exe;  // /proc/<pid>/exe target; empty when unreadable
};

// Every process visible in /proc right now (processes that vanish mid-scan are left out).
std::expected<std::vector<ProcessInfo>, OsError> list_processes();

// One process from /proc, or nullopt when it does not exist.
std::optional<ProcessInfo> read_process(int pid);

// The environment a process started with, as "NAME=value" entries in order; nullopt when it cannot be
// read (gone, or another user's).
std::optional<std::vector<std::string>> read_process_environment(int pid);

// Searches `search_path` (":" separated) for an executable regular file named `program`. Empty entries
// are skipped (they never mean the current folder); folders are not programs. A `program` holding "/"
// is checked as it stands. Returns nullopt when nothing fits.
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view search_path);

// find_program with this process's $PATH.
std::optional<std::filesystem::path> find_program_on_path(std::string_view program);

}  // namespace vorlane::platform
