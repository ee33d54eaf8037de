#include "oxel_watcher/worker_status.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "oxel_watcher/log.h"

namespace vorlane::watcher {

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t memory_from_proc_status(std::string_view text) {
  constexpr std::string_view kKey = "VmRSS:";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::int64_t kb = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), kb);
    if (ec != std::errc() || p == line.data()) return 0;
    std::string_view rest(p, static_cast<std::size_t>(line.data() + line.size() - p));
    if (rest != " kB") return 0;
    return kb * 1024;
  }
  return 0;
}

std::int64_t process_memory_usage(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  return memory_from_proc_status(text.str());
}

Result<void> upsert_worker_status(Connection& db, std::string_view status, std::uint32_t pid,
                                  std::size_t watcher_count, std::optional<std::string_view> error_message) {
  const std::int64_t now = unix_millis_now();
  const std::int64_t memory = process_memory_usage(pid);
  SqlValue message = nullptr;
  if (error_message) message = std::string(*error_message);
  auto r = insert_present(db, "INSERT OR REPLACE", "worker_status",
                          {{"pid", std::int64_t{pid}},
                           {"start_time", now},
                           {"last_ping", now},
                           {"watcher_count", static_cast<std::int64_t>(watcher_count)},
                           {"memory_usage", memory},
                           {"status", std::string(status)},
                           {"error_message", std::move(message)}});
  if (!r) return std::unexpected(r.error());
  log_debug(log_target::kDaemon, "✅ Worker status updated (PID: {})", pid);
  return {};
}

Task<void> database_follow_task(std::shared_ptr<WatcherDatabase> database) {
  Interval interval(co_await asio::this_coro::executor, std::chrono::seconds(1));
  for (;;) {
    co_await interval.tick();
    if (database->moved()) auto db = co_await database->lock();
  }
}

Task<void> worker_heartbeat_task(std::shared_ptr<WatcherDatabase> database,
                                 std::shared_ptr<AsyncLocked<std::size_t>> watcher_count, std::uint32_t pid,
                                 std::chrono::steady_clock::duration period,
                                 std::function<void()> each_beat) {
  Interval interval(co_await asio::this_coro::executor, period);
  co_await interval.tick();  // the first tick is immediate: the first update comes one period later
  for (;;) {
    co_await interval.tick();
    if (each_beat) each_beat();
    auto db = co_await database->lock();
    std::size_t count = 0;
    {
      auto g = co_await watcher_count->mutex.lock();
      count = watcher_count->value;
    }
    const std::int64_t now = unix_millis_now();
    const std::int64_t memory = process_memory_usage(pid);
    auto r = update_present(*db, "worker_status",
                            {{"last_ping", now},
                             {"watcher_count", static_cast<std::int64_t>(count)},
                             {"memory_usage", memory},
                             {"status", std::string("running")}},
                            "pid", std::int64_t{pid});
    if (r) log_debug(log_target::kDaemon, "💓 Worker heartbeat (PID: {})", pid);
  }
}

}  // namespace vorlane::watcher
