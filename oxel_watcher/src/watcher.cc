#include "oxel_watcher/watcher.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "oxel_watcher/log.h"
#include "oxel_watcher/path_utils.h"
#include "oxel_watcher/worker_status.h"
#include "tesscache/path_text.h"
#include "tesscache/registry.h"
#include "vorlane/platform/known_folders.h"
#include "vorlane/platform/session_record.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using OrderedChannel = asio::experimental::concurrent_channel<void(asio::error_code, WatcherEnvelope)>;

constexpr std::string_view kNoRootRegistered = "no filesystem watch roots could be registered";
constexpr std::chrono::milliseconds kDrainPoll{10};
constexpr std::chrono::milliseconds kPassStopLimit{2000};
// Events per envelope of a rescan after a policy change, so that no single transaction grows without bound.
constexpr std::size_t kPolicyRescanEnvelopeEvents = 4096;

// The bounded, blocking hand-off from the notifier's thread to the batch thread.
class HandOff {
 public:
  explicit HandOff(std::size_t capacity) : capacity_(capacity) {}

  // Waits while full; false once closed.
  bool push(NotifierResult r) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(r));
    not_empty_.notify_one();
    return true;
  }
  // Waits for an item; none once closed and drained, or when `deadline` passed first.
  std::optional<NotifierResult> pop(std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline) {
      if (!not_empty_.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      not_empty_.wait(lock, ready);
    }
    if (items_.empty()) return std::nullopt;
    NotifierResult r = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return r;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<NotifierResult> items_;
  bool closed_ = false;
};

void collect_watch_result(WatcherEnvelope& batch, NotifierResult result) {
  if (result) {
    batch.events.push_back(std::move(*result));
  } else {
    log_error(log_target::kWatcher, "Watch error: {}", result.error().message);
  }
}

void watcher_batch_thread(std::shared_ptr<HandOff> handoff, std::shared_ptr<OrderedChannel> ordered,
                          std::chrono::milliseconds window) {
  for (;;) {
    auto first = handoff->pop();
    if (!first) break;
    WatcherEnvelope batch;
    collect_watch_result(batch, std::move(*first));
    const auto deadline = Clock::now() + window;
    while (Clock::now() < deadline) {
      auto next = handoff->pop(deadline);
      if (!next) break;
      collect_watch_result(batch, std::move(*next));
    }
    if (batch.events.empty()) continue;
    try {
      ordered->async_send(asio::error_code{}, std::move(batch), asio::use_future).get();
    } catch (const std::exception&) {
      log_info(log_target::kWatcher, "watcher batch thread stopped");
      return;  // the consumer is gone
    }
  }
  // The hand-off was closed and is empty: an empty envelope tells the consumer that nothing follows.
  try {
    ordered->async_send(asio::error_code{}, WatcherEnvelope{}, asio::use_future).get();
  } catch (const std::exception&) {
  }
  log_info(log_target::kWatcher, "watcher batch thread stopped");
}

// Rows reached the database: the index is dirty and the subscribers hear of them.
Task<void> announce(ConsumerContext& context, std::vector<FileEvent> written) {
  if (written.empty()) co_return;
  if (context.dirty) context.dirty->bump();
  if (context.notifications) co_await broadcast_file_events(*context.notifications, std::move(written));
}

// Envelopes in order; the rows owed below moved folders a share at a time in between: one share after
// each envelope, and share after share while no envelope waits.
Task<void> ordered_batch_consumer_task(std::shared_ptr<OrderedChannel> ordered,
                                       std::shared_ptr<ConsumerContext> context,
                                       std::shared_ptr<std::atomic<bool>> finished) {
  for (;;) {
    std::optional<WatcherEnvelope> envelope;
    if (owes_tree_rows(*context)) {
      co_await announce(*context, co_await persist_owed_tree_rows(*context));
      ordered->try_receive([&](asio::error_code ec, WatcherEnvelope e) {
        if (!ec) envelope = std::move(e);
      });
      if (!envelope) continue;
    } else {
      auto [ec, e] = co_await ordered->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      envelope = std::move(e);
    }
    if (envelope->events.empty()) {
      // Nothing follows: what is owed is written first.
      while (owes_tree_rows(*context)) co_await announce(*context, co_await persist_owed_tree_rows(*context));
      finished->store(true);
      break;
    }
    co_await announce(*context, co_await persist_watcher_envelope(*envelope, *context));
  }
  log_info(log_target::kWatcher, "ordered watcher batch consumer stopped");
}

// The rescans after policy changes, as a shutdown sees them: it asks them to stop, waits until none is
// running, and learns whether one stopped before all its events were handed to the consumer.
struct PolicyRescans {
  std::stop_source stop;
  std::atomic<int> running{0};

  // Counts one rescan as running for its lifetime.
  struct Running {
    explicit Running(PolicyRescans& r) : rescans(r) { ++rescans.running; }
    ~Running() { --rescans.running; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    PolicyRescans& rescans;
  };
  // True when the shutdown asked the rescan of `folders` to stop: they are then owed a rescan row.
  bool stopping(const std::vector<fs::path>& folders) {
    if (!stop.stop_requested()) return false;
    std::lock_guard lock(mutex);
    cut_short.insert(cut_short.end(), folders.begin(), folders.end());
    return true;
  }
  std::vector<fs::path> folders_cut_short() {
    std::lock_guard lock(mutex);
    auto folders = cut_short;
    tesscache::sort_unique_paths(folders);
    return folders;
  }

 private:
  std::mutex mutex;
  std::vector<fs::path> cut_short;
};

// After a refresh put a new list of covered policies in force: what it newly covers goes through the
// ordered consumer as creation events, so that the files written while the old list was still in use (the
// check before an envelope does not wait for the load) get their rows like any other.
PolicyChangeListener rescan_newly_covered(std::shared_ptr<OrderedChannel> ordered,
                                          std::weak_ptr<ConsumerContext> weak_context,
                                          std::shared_ptr<PolicyRescans> rescans) {
  return [ordered = std::move(ordered), weak_context = std::move(weak_context), rescans = std::move(rescans)](
             std::vector<CoveredCorpusPolicy> before, std::vector<CoveredCorpusPolicy> after) -> Task<void> {
    const auto context = weak_context.lock();
    if (!context) co_return;
    PolicyRescans::Running running(*rescans);
    const auto folders = policy_rescan_folders(before, after, *context->roots);
    if (rescans->stopping(folders)) co_return;
    UserExclusionList exclusions;
    {
      auto read = co_await context->user_exclusions->lock.read();
      exclusions = context->user_exclusions->value;
    }
    // A walk of the newly covered folders: blocking work.
    auto events = co_await run_blocking(*context->policy_cache.blocking, [&] {
      return newly_covered_entries(before, after, *context->roots, exclusions, context->data_root,
                                   rescans->stop.get_token());
    });
    if (rescans->stopping(folders)) co_return;  // the walk may have ended early
    for (std::size_t begin = 0; begin < events.size(); begin += kPolicyRescanEnvelopeEvents) {
      if (begin > 0 && rescans->stopping(folders)) co_return;
      const auto end = std::min(events.size(), begin + kPolicyRescanEnvelopeEvents);
      WatcherEnvelope envelope{{std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(begin)),
                                std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(end))}};
      auto [ec] = co_await ordered->async_send(asio::error_code{}, std::move(envelope), use_tuple);
      if (ec) co_return;  // the consumer has stopped
    }
  };
}

class RunningWatcher final : public FileWatcher {
 public:
  RunningWatcher(std::shared_ptr<HandOff> handoff, std::shared_ptr<OrderedChannel> ordered, std::size_t count)
      : handoff_(std::move(handoff)), ordered_(std::move(ordered)), count_(count) {}
  ~RunningWatcher() override {
    if (drainer_.joinable()) drainer_.join();
    handoff_->close();
    notifier_.reset();
    ordered_->cancel();
    ordered_->close();
    if (thread_.joinable()) thread_.join();
  }
  std::size_t registered_roots() const override { return count_; }

  Task<DrainOutcome> drain(std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    const DrainOutcome late{false, {}};
    // The rescans first: what they handed on then comes before the end of the ordered channel.
    rescans_->stop.request_stop();
    while (rescans_->running.load() > 0) {
      if (Clock::now() >= deadline) co_return late;
      co_await sleep_for(kDrainPoll);
    }
    if (!drainer_.joinable()) {
      // Closing the notifier waits for its last events to be handed on, which waits for the batch thread:
      // done off the run time's workers, so that the consumer keeps running meanwhile.
      drainer_ = std::thread([this] {
        notifier_.reset();
        handoff_->close();
        if (thread_.joinable()) thread_.join();
      });
    }
    while (!finished_->load()) {
      if (Clock::now() >= deadline) co_return late;
      co_await sleep_for(kDrainPoll);
    }
    co_return DrainOutcome{true, rescans_->folders_cut_short()};
  }

  std::shared_ptr<HandOff> handoff_;
  std::shared_ptr<OrderedChannel> ordered_;
  std::unique_ptr<Notifier> notifier_;
  std::thread thread_;
  std::thread drainer_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PolicyRescans> rescans_ = std::make_shared<PolicyRescans>();
  std::size_t count_;
};

}  // namespace

Result<void> seed_startup_watch_roots(Connection& db, const WatcherPaths& paths) {
  const auto home = platform::home_dir();
  const fs::path user_config = home ? *home / ".vorlane" : fs::path(".vorlane");
  const std::pair<fs::path, std::string_view> roots[] = {{paths.protocols_dir, "protocols"},
                                                         {user_config, "user config"}};
  for (const auto& [path, label] : roots) {
    if (auto r = add_watch_path(db, tesscache::path_text(path), label); !r) return r;
  }
  return {};
}

std::vector<fs::path> validate_watch_roots(const std::vector<std::string>& active_paths) {
  std::vector<fs::path> accepted;
  for (const auto& text : active_paths) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(text), ec);
    if (ec || text.empty()) continue;
    if (!fs::is_directory(fs::status(canonical, ec)) || ec) continue;
    fs::directory_iterator listing(canonical, ec);
    if (ec) continue;
    const bool duplicate = std::any_of(accepted.begin(), accepted.end(), [&](const fs::path& a) {
      return path_has_root_prefix(canonical, a) && path_has_root_prefix(a, canonical);
    });
    if (duplicate) continue;
    accepted.push_back(std::move(canonical));
  }
  return accepted;
}

Result<std::unique_ptr<FileWatcher>> start_file_watcher(asio::any_io_executor ex,
                                                        const std::vector<fs::path>& roots,
                                                        std::shared_ptr<ConsumerContext> context,
                                                        FileWatcherOptions options) {
  auto handoff = std::make_shared<HandOff>(options.handoff_capacity);
  auto notifier =
      make_notifier([handoff](NotifierResult r) { (void)handoff->push(std::move(r)); }, options.notifier);
  if (!notifier) return fail(notifier.error().message);
  std::vector<fs::path> registered;
  for (const auto& root : roots) {
    if (auto r = (*notifier)->watch(root); r) {
      log_info(log_target::kWatcher, "Watch root registered: {}", tesscache::path_text(root));
      registered.push_back(root);
    } else {
      log_warn(log_target::kWatcher, "Skipping unavailable watch root {}: {}", tesscache::path_text(root),
               r.error().message);
    }
  }
  if (registered.empty()) return fail(std::string(kNoRootRegistered));
  context->roots = std::make_shared<const std::vector<fs::path>>(registered);
  auto ordered = std::make_shared<OrderedChannel>(ex, options.ordered_capacity);
  auto running = std::make_unique<RunningWatcher>(handoff, ordered, registered.size());
  spawn(ex, ordered_batch_consumer_task(ordered, context, running->finished_));
  on_corpus_policy_change(context->policy_cache, rescan_newly_covered(ordered, context, running->rescans_));
  running->notifier_ = std::move(*notifier);
  running->thread_ = std::thread(watcher_batch_thread, handoff, ordered, options.batch_window);
  return running;
}

Result<std::vector<FileEvent>> reconcile_after_unclean_end(Connection& db,
                                                           const std::vector<fs::path>& roots) {
  std::int64_t stale = 0;
  {
    auto st = db.prepare("SELECT count(*) FROM worker_status WHERE status = 'running'");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) stale = st->column_int64(0);
  }
  std::vector<FileEvent> written;
  if (stale == 0) return written;
  if (auto begin = db.execute("BEGIN IMMEDIATE"); !begin) return std::unexpected(begin.error());
  Result<void> result;
  if (auto rows = write_rescan_rows(db, roots, roots); rows) {
    written = std::move(*rows);
  } else {
    result = std::unexpected(std::move(rows.error()));
  }
  if (result) {
    auto ended = db.execute("UPDATE worker_status SET status = 'ended' WHERE status = 'running'");
    if (!ended) result = std::unexpected(ended.error());
  }
  if (result) {
    if (auto commit = db.execute("COMMIT"); !commit) result = std::unexpected(commit.error());
  }
  if (!result) {
    (void)db.execute("ROLLBACK");
    return std::unexpected(result.error());
  }
  log_warn(log_target::kWatcher, "Previous daemon did not end cleanly; requested a rescan of {} watch roots",
           roots.size());
  return written;
}

namespace {

class FileWatchingSteps final : public WatchingStartup {
 public:
  explicit FileWatchingSteps(FileWatchingOptions options)
      : options_(std::move(options)), blocking_(std::make_shared<asio::thread_pool>(2)) {}
  ~FileWatchingSteps() override {
    watcher_.reset();
    blocking_->join();
  }

  Task<Result<void>> seed_startup_watch_roots(Connection& db, const WatcherPaths& paths) override {
    co_return watcher::seed_startup_watch_roots(db, paths);
  }

  Task<void> start_dirty_driver(const DaemonState& state) override {
    auto config = load_dirty_driver_config(process_environment, platform::home_dir());
    config.pass_record = state.paths.runtime_dir / kDirtyPassRecordFile;
    end_passes_left_by_earlier_watcher(state.paths.runtime_dir);
    if (platform::end_recorded_session(*config.pass_record, kPassStopLimit)) {
      log_warn(log_target::kDirtyTrigger,
               "dirty driver: ended the index pass left running by a previous daemon");
    }
    dirty_ = DirtyTrigger::create(std::move(config), state.executor, options_.dirty_pass);
    dirty_->start_probe();
    co_return;
  }

  Task<std::vector<fs::path>> validate_watch_roots(const std::vector<std::string>& active_paths) override {
    co_return watcher::validate_watch_roots(active_paths);
  }

  Task<void> start_corpus_policy(const DaemonState& state, const std::vector<fs::path>& roots) override {
    cache_ = co_await build_corpus_policy_cache(roots, tesscache::store_home_dir("brantle"),
                                                tesscache::store_home_dir("quisk"), blocking_,
                                                options_.lease_limit);
    spawn(state.executor, corpus_policy_refresh_task(*cache_));
  }

  Task<Result<std::size_t>> start_file_watcher(const DaemonState& state,
                                               const std::vector<fs::path>& roots) override {
    auto context = std::make_shared<ConsumerContext>();
    context->database = state.database;
    context->policy_cache = *cache_;
    context->dirty = dirty_;
    context->notifications = state.notifications;
    context->user_exclusions = state.user_exclusions;
    context->data_root = state.paths.data_root;
    context->echo_map = std::make_shared<EchoMap>();
    context->timing = options_.timing;
    auto started = watcher::start_file_watcher(state.executor, roots, context, options_.watcher);
    if (!started) co_return std::unexpected(std::move(started.error()));
    watcher_ = std::move(*started);
    std::vector<FileEvent> reconciled;
    {
      auto db = co_await state.database->lock();
      auto r = reconcile_after_unclean_end(*db, *context->roots);
      if (r) {
        reconciled = std::move(*r);
      } else {
        log_error(log_target::kWatcher, "Cannot write the rescan rows after an unclean end: {}",
                  r.error().chain());
      }
    }
    if (!reconciled.empty()) {
      if (dirty_) dirty_->bump();
      if (state.notifications) co_await broadcast_file_events(*state.notifications, std::move(reconciled));
    }
    co_return watcher_->registered_roots();
  }

  void request_index_pass() override {
    if (dirty_) dirty_->bump();
  }

  Task<DrainOutcome> drain(std::chrono::milliseconds limit) override {
    const auto start = Clock::now();
    if (dirty_) dirty_->stop(kPassStopLimit);
    if (!watcher_) co_return DrainOutcome{};
    // The whole stop keeps to `limit`, the pass's end included.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    co_return co_await watcher_->drain(std::max(limit - spent, std::chrono::milliseconds(0)));
  }

 private:
  FileWatchingOptions options_;
  std::shared_ptr<asio::thread_pool> blocking_;
  std::shared_ptr<DirtyTrigger> dirty_;
  std::optional<CorpusPolicyCache> cache_;
  std::unique_ptr<FileWatcher> watcher_;
};

}  // namespace

std::unique_ptr<WatchingStartup> file_watching(FileWatchingOptions options) {
  return std::make_unique<FileWatchingSteps>(std::move(options));
}

}  // namespace vorlane::watcher
