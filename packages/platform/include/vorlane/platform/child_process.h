// Plain child programs with their standard output and error on pipes (no terminal).
//
// spawn_child looks the program up on PATH before forking (a name holding "/" is used as it stands), gives
// the child the null device as standard input, and reports an exec failure through a close-on-exec pipe,
// so a program that cannot start fails the spawn. With `new_session` the child calls setsid() and leads
// its own session (contain it with ProcessTree). With `on_forked`, the child waits before its exec until
// that call has returned here, so whatever the call writes down about the child is there before the
// program runs; should this process end during the call, the child ends (status kProgramAbortedStatus)
// without running the program. Exit status: `code` is the exit status, or 1 for a child ended by a
// signal, whose name ("SIGKILL") is then in `signal`.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorlane/platform/os_error.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {

struct ChildSpawnOptions {
  std::string program;
  std::vector<std::string> args;                        // without the program
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; inherited when absent
  bool new_session = false;
  std::function<void(int pid)> on_forked;  // see above; may be empty
};

struct SpawnedChild {
  int pid = -1;
  UniqueFd stdout_fd;  // read ends, close-on-exec
  UniqueFd stderr_fd;
};

struct ChildStatus {
  int code = 0;
  std::optional<std::string> signal;
};

std::expected<SpawnedChild, OsError> spawn_child(const ChildSpawnOptions& options);
// Reaps the child when it has ended; nullopt while it runs.
std::expected<std::optional<ChildStatus>, OsError> try_wait_child(int pid);
// Blocks until the child ends and reaps it.
std::expected<ChildStatus, OsError> wait_child(int pid);

enum class ChildSignal { kInterrupt, kTerminate, kKill };
std::expected<void, OsError> signal_child(int pid, ChildSignal signal);

}  // namespace vorlane::platform
