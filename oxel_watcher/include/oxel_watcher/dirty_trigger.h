// The dirty-index driver: runs the index program "oxel" with "index --dirty" once recorded changes
// have settled, never two passes at once, and retries incomplete passes with a doubling delay.
//
// Settings (read once at start):
//   OXEL_WATCHER_DIRTY_DRIVER          "0" or "off" (any case): disabled
//   OXEL_WATCHER_DIRTY_SETTLE_SECS     quiet time before a pass, and the first retry delay (>= 1 s); 30
//   OXEL_WATCHER_DIRTY_PROBE_SECS      period of the probe pass (trimmed; "0"/"off": none); 60
//   OXEL_WATCHER_DIRTY_RETRY_MAX_SECS  cap of the retry delay; 300
//   OXEL_WATCHER_DIRTY_TIMEOUT_SECS    time limit of one run; 3600
// The program is <home>/.tollery/bin/oxel when it exists, else "oxel" looked up on PATH; without a home
// folder it is not run. Each run is the first process of a kept process tree held by the process keeper
// program beside the daemon (which holds every descendant, wherever it moves): at the time limit, at the
// daemon's shutdown and when the daemon dies by any signal, the whole tree is killed. The daemon is a
// child subreaper: a keeper lost while its pass runs (killed, say) leaves the tree here, and the pass is
// ended with it at once and counts as failed. Its output is captured (the last 1 MiB of each stream is kept
// for messages; every standard-output line is looked at as it streams). A pass is complete when the program
// exits 0 and no output line, trimmed, reads "dirty: deferred", "dirty: applied (deferred lanes remain)" or
// begins "dirty: deferred (". Stopping the trigger (the daemon's shutdown) ends the running pass with its
// whole tree and starts no other. As a second backstop the running pass also leads a session of its own,
// written down in a record file, so that a daemon that starts after one killed outright ends whatever of it
// is left first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxel_watcher/runtime.h"

namespace vorlane::platform {
class KeptProcessTree;
}

namespace vorlane::watcher {

using Millis = std::chrono::milliseconds;

struct DirtyDriverConfig {
  std::optional<std::filesystem::path> program;  // absent: the driver is disabled
  Millis settle{30'000};
  Millis retry_max{300'000};
  Millis timeout{3'600'000};
  std::optional<Millis> probe{60'000};
  std::optional<std::filesystem::path> pass_record;  // where the running pass is written down
};

// The passes running now, by the pid of their program; once stopped, no pass starts.
struct DirtyPassSessions {
  std::mutex mutex;
  std::map<int, std::shared_ptr<platform::KeptProcessTree>> running;
  bool stopped = false;
  std::optional<std::filesystem::path> record;
};

// Environment lookup: the value, or nullopt when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment(std::string_view name);

// Reads the settings and writes the start-up log lines.
DirtyDriverConfig load_dirty_driver_config(const EnvLookup& env,
                                           const std::optional<std::filesystem::path>& home);

// The outcome of one run before the verdict.
struct DirtyRunExited {
  std::uint32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  // Seen while the output streamed (it may be older than the kept text).
  bool deferred_seen = false;
  std::optional<std::string> verdict_line;  // the first line holding "dirty:", trimmed
};
struct DirtyRunFailed {
  std::string error;
  std::string stdout_text;
  std::string stderr_text;
};
struct DirtyRunTimedOut {
  std::string stdout_text;
  std::string stderr_text;
  std::vector<std::string> cleanup_errors;
};
using DirtyDriverRun = std::variant<DirtyRunExited, DirtyRunFailed, DirtyRunTimedOut>;

// Marks what this watcher's passes start as its own (its runtime folder `runtime_dir`, this instance) and
// ends every process that the passes of an earlier watcher of the same folder and user left when it was
// killed with their keepers; logs how many. Called once at start, before any pass.
void end_passes_left_by_earlier_watcher(const std::filesystem::path& runtime_dir);

// Logs the verdict of a run; true when the pass is complete.
bool judge_dirty_run(const DirtyDriverRun& run, Millis timeout);

// One pass: start, drain, time limit, verdict. True when complete. Without a program: true at once.
// With `sessions`, the pass is listed there (and its session in the record file) while it runs.
Task<bool> run_dirty_pass(std::optional<std::filesystem::path> program, Millis timeout,
                          std::shared_ptr<DirtyPassSessions> sessions = nullptr);

class DirtyTrigger : public std::enable_shared_from_this<DirtyTrigger> {
 public:
  // How a pass is run (tests put a stand-in here); defaults to run_dirty_pass.
  using PassFn = std::function<Task<bool>(std::optional<std::filesystem::path>, Millis)>;

  static std::shared_ptr<DirtyTrigger> create(DirtyDriverConfig config, asio::any_io_executor ex,
                                              PassFn pass = nullptr);

  const DirtyDriverConfig& config() const { return config_; }
  bool enabled() const { return config_.program.has_value(); }

  // After a batch recorded events: a new generation and its settle task. Nothing when disabled.
  void bump();
  // Logs the probe state and starts the probe task (once) when the probe is on and the driver enabled.
  void start_probe();
  // Starts a runner when nothing is pending and no runner is active.
  void trigger_probe();
  // Ends the running pass and its whole tree (waiting at most `limit`); no pass starts afterwards.
  void stop(Millis limit);

  std::uint64_t requested_generation() const { return requested_.load(); }
  std::uint64_t completed_generation() const { return completed_.load(); }
  bool running() const { return running_.load(); }

 private:
  DirtyTrigger(DirtyDriverConfig config, asio::any_io_executor ex, PassFn pass);
  friend struct DirtyRunnerGuard;

  Task<void> settle_task(Millis settle, std::uint64_t generation);
  Task<void> probe_task(Millis period);
  Task<void> runner_loop(std::uint64_t generation);
  Task<std::uint64_t> wait_for_quiet(std::uint64_t seen);
  void on_runner_exit();
  Millis first_delay() const;

  const DirtyDriverConfig config_;
  asio::any_io_executor ex_;
  PassFn pass_;
  std::atomic<std::uint64_t> requested_{0};
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> probe_started_{false};
  std::shared_ptr<DirtyPassSessions> sessions_ = std::make_shared<DirtyPassSessions>();
};

}  // namespace vorlane::watcher
