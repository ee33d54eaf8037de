// The daemon's row in worker_status (one per process id) and its heartbeat.
//   upsert:    INSERT OR REPLACE (pid, start_time, last_ping, watcher_count, memory_usage, status,
//              error_message) with start_time = last_ping = now in Unix milliseconds
//   heartbeat: every 60 s (first update one period after start) UPDATE last_ping, watcher_count,
//              memory_usage, status 'running' of the own row; errors are dropped and the loop goes on
// memory_usage is the process's resident memory in bytes (0 when it cannot be read).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "oxel_watcher/db.h"
#include "oxel_watcher/error.h"
#include "oxel_watcher/runtime.h"

namespace vorlane::watcher {

inline constexpr std::chrono::seconds kHeartbeatInterval{60};

std::int64_t unix_millis_now();
std::int64_t process_memory_usage(std::uint32_t pid);
// Reads the resident size from a /proc/<pid>/status text ("VmRSS:  1234 kB" -> 1234 * 1024); 0 if absent.
std::int64_t memory_from_proc_status(std::string_view status_text);

Result<void> upsert_worker_status(Connection& db, std::string_view status, std::uint32_t pid,
                                  std::size_t watcher_count, std::optional<std::string_view> error_message);

// Never ends. `period` is the heartbeat interval (tests shorten it); `each_beat`, when given, runs on
// every beat before the row is updated.
// Lets the database file go within about a second once it is no longer at its path, also while nothing
// is recorded: the next lock() carries the watch over into the file at the path. Never ends.
Task<void> database_follow_task(std::shared_ptr<WatcherDatabase> database);

Task<void> worker_heartbeat_task(std::shared_ptr<WatcherDatabase> database,
                                 std::shared_ptr<AsyncLocked<std::size_t>> watcher_count, std::uint32_t pid,
                                 std::chrono::steady_clock::duration period = kHeartbeatInterval,
                                 std::function<void()> each_beat = {});

}  // namespace vorlane::watcher
