// Single-instance lock files in runtime_dir:
//   oxel-watcher-daemon.pid    the daemon's process id in decimal (no sign, zeros, blanks or line feed)
//   oxel-watcher-daemon.owner  the same text
// The daemon keeps the pid file open with an exclusive open-file-description lock for its whole life.
// A second daemon that cannot take that lock treats the first as running even while its control pipe is
// not up yet, and clean-up only ever removes files whose pid file this process holds. With no pid file at
// all (the runtime folder deleted under a running daemon), a process that answers "status" on the control
// pipe as the watcher does (a successful reply naming its own process id) still counts as running, whatever
// program file it runs (after an upgrade the running one's is gone). Before that, a watcher that holds its
// instance file in runtime_dir (instance_mark.h) counts as running, whatever its control pipe does (a
// stopped watcher answers nothing) and whatever PID namespace it runs in; so does the process listening on
// the control pipe when it holds such a file open, removed or not (the runtime folder deleted under a
// stopped watcher). The instance file is looked at on each heartbeat and made again when it is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "oxel_watcher/error.h"
#include "oxel_watcher/layout.h"
#include "vorlane/platform/instance_mark.h"
#include "vorlane/platform/processes.h"

namespace vorlane::watcher {

inline constexpr std::string_view kPidFileName = "oxel-watcher-daemon.pid";
inline constexpr std::string_view kOwnerFileName = "oxel-watcher-daemon.owner";
inline constexpr int kInstanceProbeAttempts = 3;
inline constexpr std::chrono::milliseconds kInstanceProbePause{300};
// The kind of daemon in the mark its processes carry and in its instance file.
inline constexpr std::string_view kWatcherKind = "oxel-watcher";

// This process's mark as the watcher serving `runtime_dir`.
std::optional<platform::InstanceMark> watcher_instance_mark(const std::filesystem::path& runtime_dir);

using platform::current_process_id;

// The text of a pid file read as a signed 32-bit decimal (blanks trimmed, optional sign).
std::optional<std::int32_t> parse_pid_text(std::string_view text);

// A recorded process id that still exists (1 <= pid only) and whose daemon answers on the control pipe
// (three tries 300 ms apart, blocking the caller).
bool daemon_is_alive(std::int32_t pid, const WatcherPaths& paths);

// The process id of a daemon that answers "status" on the control pipe now with a successful reply that
// names the process that made the socket (one try; the connection and the reply are waited for up to 2 s
// together), or of the process that made the socket when it holds a watcher instance file of runtime_dir
// (then nothing is asked).
std::optional<std::int32_t> daemon_answering(const WatcherPaths& paths);

class InstanceLock {
 public:
  explicit InstanceLock(std::filesystem::path runtime_dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Outcome { kAcquired, kAlreadyRunning };
  // The whole single-instance check: reads an existing pid file, probes its daemon, clears stale files
  // and writes new ones under the lock. kAlreadyRunning has logged its ERROR and INFO lines.
  Result<Outcome> acquire(const WatcherPaths& paths);

  // Writes both files with the own pid under the held lock, and makes this instance's file;
  // kAlreadyRunning when another process holds the pid file's lock.
  Result<Outcome> write_lock_files();
  // Removes both files (only while this process holds the pid file); "🧹 Lock files cleaned up".
  Result<void> cleanup_lock_files();
  // Removes the files while they still name and belong to this process (this instance's file too: a clean
  // end); else the WARN line. Repeatable.
  Result<void> release_lock_files();

  // Makes this instance's file again when it is gone (with its folder, say) or replaced; logs when it
  // did, and once when it cannot.
  void keep_instance_file();

  bool held() const;
  std::filesystem::path pid_file() const;
  std::filesystem::path owner_file() const;

 private:
  struct Held;
  void log_already_running(std::int32_t pid) const;
  std::filesystem::path runtime_dir_;
  mutable std::mutex mutex_;
  std::unique_ptr<Held> held_;
  std::optional<platform::LiveInstance> live_;  // guarded by mutex_
  bool instance_file_failing_ = false;          // guarded by mutex_
};

}  // namespace vorlane::watcher
