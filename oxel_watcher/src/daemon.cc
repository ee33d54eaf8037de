#include "oxel_watcher/daemon.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <span>

#include <vorlane/platform/local_socket.h>
#include <asio/signal_set.hpp>

#include "oxel_watcher/cli.h"
#include "oxel_watcher/control.h"
#include "oxel_watcher/log.h"
#include "oxel_watcher/persistence.h"
#include "oxel_watcher/watcher.h"
#include "oxel_watcher/worker_status.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif
constexpr std::string_view kOperatingSystem = "linux";

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void report_error(const Error& e) {
  std::string text = "Error: " + e.report() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The log lists every recorded path: its folder is the user's alone (0700) and so is the file (0600).
void install_log_destination() {
  namespace fs = std::filesystem;
  if (auto home = watcher_home_dir()) {
    auto file = log_file_path(*home);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (!ec) fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
    if (!ec && install_log_file(file)) {
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
      return;
    }
  }
  install_log_stdout(log_colour_from_environment());
}

// Releases the lock files, removes the control socket and ends the process with status 0.
void end_process(InstanceLock& lock, ControlServer* server, Runtime& runtime) {
  (void)lock.release_lock_files();
  if (server != nullptr && server->listening) platform::remove_socket_file(server->listen_path);
  runtime.request_exit(0);
}

// The one way the daemon ends on request: the index pass is ended and what was recorded is written out
// (bounded), the own worker row marked "stopped" when nothing was left behind, then end_process.
struct Shutdown {
  std::atomic<bool> started{false};
  asio::any_io_executor executor;
  WatchingStartup* watching = nullptr;
  std::shared_ptr<WatcherDatabase> database;
  std::uint32_t pid = 0;
  std::vector<fs::path> roots;
  InstanceLock* lock = nullptr;
  ControlServer* server = nullptr;
  Runtime* runtime = nullptr;

  void begin() {
    if (started.exchange(true)) return;
    spawn(executor, run());
  }
  Task<void> run() {
    const auto drained = co_await watching->drain(kShutdownDrainLimit);
    if (drained.written) {
      auto db = co_await database->lock();
      const auto& owed = drained.rescans_cut_short;
      if (auto r = mark_stopped(*db, owed); !r) {
        log_warn(log_target::kMain, "Cannot record the stop: {}; the next start rescans", r.error().chain());
      } else if (!owed.empty()) {
        log_warn(
            log_target::kMain,
            "Policy rescan cut short by the shutdown; requested a rescan of {} folders it had not finished",
            owed.size());
      }
    } else {
      log_warn(log_target::kMain, "Recorded changes were not all written within {}s; the next start rescans",
               std::chrono::duration_cast<std::chrono::seconds>(kShutdownDrainLimit).count());
    }
    // After the last write: SQLite writes the log back into the file and removes it as the connection
    // closes, so that the next start (and every other program) meets the file without a log.
    co_await database->close();
    end_process(*lock, server, *runtime);
  }
  // The own row "stopped", and a rescan row for each folder owed one, in one transaction.
  Result<void> mark_stopped(Connection& db, const std::vector<fs::path>& owed) {
    auto steps = [&]() -> Result<void> {
      if (auto r = db.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
      if (auto r = write_rescan_rows(db, owed, roots); !r) return std::unexpected(r.error());
      if (auto r = db.execute("UPDATE worker_status SET status = 'stopped' WHERE pid = ?1",
                              {SqlValue(static_cast<std::int64_t>(pid))});
          !r)
        return std::unexpected(r.error());
      if (auto r = db.execute("COMMIT"); !r) return std::unexpected(r.error());
      return {};
    };
    auto r = steps();
    if (!r) (void)db.execute("ROLLBACK");
    return r;
  }
};

// A column carried over to a new database file: its name, and whether it holds text.
struct CarriedColumn {
  std::string_view name;
  bool text;
};
constexpr CarriedColumn kWatchPathColumns[] = {
    {"path", true}, {"depth", false}, {"active", false}, {"ignore_patterns", true}, {"is_auto_added", false}};
constexpr CarriedColumn kExclusionColumns[] = {{"exclusion_type", true}, {"pattern", true}};

using Rows = std::vector<std::vector<SqlValue>>;

std::string column_list(std::span<const CarriedColumn> columns) {
  std::string names;
  for (const auto& c : columns) names += fmt::format("{}{}", names.empty() ? "" : ", ", c.name);
  return names;
}

// Every row of `columns` of `table`.
Result<Rows> read_rows(Connection& c, std::string_view table, std::span<const CarriedColumn> columns) {
  auto read = c.prepare(fmt::format("SELECT {} FROM {}", column_list(columns), table));
  if (!read) return std::unexpected(read.error());
  Rows rows;
  for (;;) {
    auto row = read->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    auto& values = rows.emplace_back();
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
      if (read->column_is_null(i)) {
        values.emplace_back(nullptr);
      } else if (columns[static_cast<std::size_t>(i)].text) {
        values.emplace_back(read->column_text(i).value_or(std::string()));
      } else {
        values.emplace_back(read->column_int64(i));
      }
    }
  }
}

Result<void> insert_rows(Connection& c, std::string_view table, std::span<const CarriedColumn> columns,
                         const Rows& rows) {
  std::string places;
  for (std::size_t i = 1; i <= columns.size(); ++i) places += fmt::format("{}?{}", i > 1 ? ", " : "", i);
  auto write = c.prepare(
      fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", table, column_list(columns), places));
  if (!write) return std::unexpected(write.error());
  for (const auto& values : rows) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto b = write->bind(static_cast<int>(i) + 1, values[i]); !b) return b;
    }
    if (auto w = write->step(); !w) return std::unexpected(w.error());
    if (auto r = write->reset(); !r) return r;
  }
  return {};
}

// What the daemon knew of the watch when it started: the database file may be unreadable by the time it
// is found replaced (emptied in place), and the daemon goes on watching these.
struct WatchAtStart {
  std::vector<std::string> active_paths;
  UserExclusionList exclusions;
};

// The database file was made again while the daemon runs. From the old file (still open, when it can be
// read) and from what the daemon knew at start, the watched roots and the user's exclusions are carried
// over; then the own row is written again, every root gets a rescan row, and like the rescan after an
// unclean end, the subscribers are told of those rows and an index pass is requested.
WatcherDatabase::TakeOver carry_watch_over(Connection& previous, const WatchAtStart& at_start,
                                           const DaemonState& state, WatchingStartup& watching,
                                           const std::vector<fs::path>& roots, std::size_t watcher_count) {
  Rows paths, exclusions;
  auto read = [&]() -> Result<void> {
    auto p = read_rows(previous, "watch_paths", kWatchPathColumns);
    if (!p) return std::unexpected(p.error());
    auto e = read_rows(previous, "user_exclusions", kExclusionColumns);
    if (!e) return std::unexpected(e.error());
    paths = std::move(*p);
    exclusions = std::move(*e);
    return {};
  }();
  if (!read) {
    log_warn(log_target::kMain,
             "Cannot read the watch from the replaced database ({}); carrying over the {} watch paths and {} "
             "exclusions read at start",
             read.error().message(), at_start.active_paths.size(), at_start.exclusions.size());
  }
  for (const auto& p : at_start.active_paths)
    paths.push_back({p, kAddedWatchPathDepth, std::int64_t{1}, nullptr, std::int64_t{1}});
  for (const auto& [type, pattern] : at_start.exclusions) exclusions.push_back({type, pattern});

  return [paths = std::move(paths), exclusions = std::move(exclusions), state, &watching, roots,
          watcher_count](Connection& fresh) {
    std::vector<FileEvent> written;
    auto steps = [&]() -> Result<void> {
      if (auto r = fresh.execute("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
      if (auto r = insert_rows(fresh, "watch_paths", kWatchPathColumns, paths); !r) return r;
      if (auto r = insert_rows(fresh, "user_exclusions", kExclusionColumns, exclusions); !r) return r;
      auto rescans = write_rescan_rows(fresh, roots, roots);
      if (!rescans) return std::unexpected(rescans.error());
      written = std::move(*rescans);
      if (auto r = upsert_worker_status(fresh, "running", state.pid, watcher_count, std::nullopt); !r)
        return r;
      if (auto r = fresh.execute("COMMIT"); !r) return std::unexpected(r.error());
      return {};
    };
    if (auto r = steps(); !r) {
      (void)fresh.execute("ROLLBACK");
      log_error(log_target::kMain, "Cannot carry the watch over to the new database: {}", r.error().chain());
      return;
    }
    log_warn(log_target::kMain, "Database created again; requested a rescan of {} watch roots", roots.size());
    // Told outside the database lock held here.
    watching.request_index_pass();
    spawn(state.executor, broadcast_file_events(*state.notifications, std::move(written)));
  };
}

}  // namespace

Task<Result<void>> run_watcher_daemon(const WatcherPaths& paths, InstanceLock& lock, Runtime& runtime,
                                      WatchingStartup& watching) {
  const auto target = log_target::kMain;
  auto opened = open_watcher_database(paths.database_dir);
  if (!opened) co_return std::unexpected(opened.error());
  auto database = std::make_shared<WatcherDatabase>(std::move(*opened));
  log_info(target, "✅ Database initialized");
  auto notifications = std::make_shared<NotificationManager>();
  log_info(target, "✅ Notification manager ready");

  {
    auto db = co_await database->lock();
    Result<void> seeded = co_await watching.seed_startup_watch_roots(*db, paths);
    if (!seeded) co_return seeded;
  }
  std::vector<std::string> active;
  {
    auto db = co_await database->lock();
    auto r = load_active_watch_paths(*db);
    if (!r) co_return std::unexpected(r.error());
    active = std::move(*r);
  }
  log_info(target, "Found {} active watch paths in database", active.size());
  auto exclusions = std::make_shared<AsyncShared<UserExclusionList>>();
  WatchAtStart at_start{active, {}};
  {
    auto db = co_await database->lock();
    auto r = load_user_exclusions(*db);
    UserExclusionList list = r ? std::move(*r) : UserExclusionList{};
    log_info(target, "Loaded {} user exclusions from database", list.size());
    at_start.exclusions = list;
    exclusions->value = std::move(list);
  }
  auto watcher_count = std::make_shared<WatcherCount>();
  // (g++ 12 mishandles co_await inside a braced initialiser: fetch the executor first.)
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  DaemonState state{
      paths, executor, database, notifications, exclusions, watcher_count, current_process_id()};

  co_await watching.start_dirty_driver(state);
  auto roots = co_await watching.validate_watch_roots(active);
  if (roots.empty()) {
    auto db = co_await database->lock();
    if (auto w = upsert_worker_status(*db, "error", state.pid, 0, kNoReadableRoots); !w) co_return w;
    co_return fail(std::string(kNoReadableRoots));
  }
  if (roots.size() < active.size())
    log_info(target, "Filtered {} unavailable or duplicate watch roots before startup",
             active.size() - roots.size());

  co_await watching.start_corpus_policy(state, roots);
  auto started = co_await watching.start_file_watcher(state, roots);
  if (!started) {
    auto db = co_await database->lock();
    if (auto w = upsert_worker_status(*db, "error", state.pid, 0, started.error().message()); !w)
      log_error(target, "Failed to persist watcher startup error: {}", w.error().message());
    co_return std::unexpected(started.error());
  }
  {
    auto g = co_await watcher_count->mutex.lock();
    watcher_count->value = *started;
  }
  if (log_enabled(LogLevel::kInfo)) {
    auto g = co_await watcher_count->mutex.lock();
    log_info(target, "✅ Started 1 watcher over {} roots", watcher_count->value);
  }
  database->follow_file(paths.database_dir, [at_start = std::move(at_start), state, &watching, roots,
                                             count = *started](Connection& previous) {
    return carry_watch_over(previous, at_start, state, watching, roots, count);
  });
  {
    auto db = co_await database->lock();
    auto g = co_await watcher_count->mutex.lock();
    auto w = upsert_worker_status(*db, "running", state.pid, watcher_count->value, std::nullopt);
    g.unlock();
    if (!w) co_return w;
  }
  // The instance file is looked at on every beat: one removed (a runtime folder's clean-up) is made again.
  spawn(state.executor, database_follow_task(database));
  spawn(state.executor, worker_heartbeat_task(database, watcher_count, state.pid, kHeartbeatInterval,
                                              [&lock] { lock.keep_instance_file(); }));

  auto server = std::make_shared<ControlServer>();
  server->socket_path = paths.sockets_dir / kControlSocketFile;
  server->listen_path = control_socket_for(paths);
  server->notification_manager = notifications;
  server->watcher_count = watcher_count;
  auto shutdown = std::make_shared<Shutdown>();
  shutdown->executor = state.executor;
  shutdown->watching = &watching;
  shutdown->database = database;
  shutdown->pid = state.pid;
  shutdown->roots = roots;
  shutdown->lock = &lock;
  shutdown->server = server.get();
  shutdown->runtime = &runtime;
  server->shutdown = [shutdown] { shutdown->begin(); };
  log_info(target, "✅ Starting control socket server...");

  // Ctrl-C and SIGTERM (how service managers and the application stop the daemon) are handled from here
  // on, beside the server; whichever ends first decides.
  auto signals = std::make_shared<asio::signal_set>(state.executor, SIGINT, SIGTERM);
  signals->async_wait([signals, server, shutdown](std::error_code ec, int number) {
    if (ec == asio::error::operation_aborted) return;  // the server ended first
    if (number == SIGTERM) {
      log_info(log_target::kMain, "🛑 Termination requested — shutting down");
    } else {
      log_info(log_target::kMain, "🛑 Ctrl-C received — shutting down");
    }
    shutdown->begin();
  });
  auto served = co_await run_control_server(server);
  std::error_code ignored;
  signals->cancel(ignored);
  co_return served;
}

Task<int> watcher_daemon_main(std::vector<std::string> args, Runtime& runtime, WatchingStartup& watching) {
  switch (parse_command_line(args)) {
    case CliAction::kHelp:
      write_stdout(kUsageText);
      co_return 0;
    case CliAction::kVersion:
      write_stdout(kVersionLine);
      co_return 0;
    case CliAction::kRun:
      break;
  }
  install_log_destination();
  const auto target = log_target::kMain;
  log_info(target, "🚀 Starting OXEL watcher daemon");
  log_info(target, "Platform: {}", kOperatingSystem);
  log_info(target, "Architecture: {}", kArchitecture);

  auto paths = resolve_watcher_paths();
  if (!paths) {
    report_error(paths.error());
    co_return 1;
  }
  log_info(target, "User data: {}", path_text(paths->data_root));
  log_info(target, "Database: {}", path_text(paths->database_dir / kWatcherDatabaseFile));
  if (auto r = create_watcher_folders(*paths); !r) {
    report_error(r.error());
    co_return 1;
  }
  auto lock = std::make_shared<InstanceLock>(paths->runtime_dir);
  auto acquired = lock->acquire(*paths);
  if (!acquired) {
    report_error(acquired.error());
    co_return 1;
  }
  if (*acquired == InstanceLock::Outcome::kAlreadyRunning) co_return 1;

  auto run = co_await run_watcher_daemon(*paths, *lock, runtime, watching);
  (void)lock->release_lock_files();
  if (!run) {
    log_error(target, "❌ Daemon exited with error: {}", run.error().chain());
    report_error(run.error());
    co_return 1;
  }
  co_return 0;
}

}  // namespace vorlane::watcher
