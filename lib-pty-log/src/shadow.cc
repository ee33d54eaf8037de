#include "pty_log/shadow.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pty_log/activity_db.h"
#include "pty_log/lineage.h"
#include "pty_log/parser.h"
#include "unicode_text.h"
#include "vorlane/platform/current_thread.h"

namespace vorlane::pty_log {
namespace {

constexpr std::array<std::string_view, 3> kModeNames = {"off", "compare_only", "legacy_write"};
constexpr std::array<std::string_view, 5> kStateNames = {"disabled", "active", "degraded", "sealed",
                                                         "abandoned"};
constexpr std::string_view kThreadNamePrefix = "pty-log-shadow-";
constexpr std::size_t kThreadNameIdChars = 24;

constexpr std::string_view kIncompleteLineage = "pty-log shadow trigger has incomplete trace lineage";
constexpr std::string_view kDeadlineExceeded = "pty-log shadow shutdown deadline exceeded";
constexpr std::string_view kHandshakeTimedOut = "timed out waiting on channel";
constexpr std::string_view kHandshakeClosed = "channel is empty and sending half is closed";
// How often rows held after a refused insert are tried again.
constexpr auto kHeldRowsRetry = std::chrono::seconds(1);

void saturating_add(std::uint64_t& counter, std::uint64_t n) {
  counter = n > std::numeric_limits<std::uint64_t>::max() - counter
                ? std::numeric_limits<std::uint64_t>::max()
                : counter + n;
}

struct ShadowInput {
  PtyLogTrigger trigger;
  std::string bytes;
};

struct HeldRow {
  ParsedActivity activity;
  TraceLineage lineage;
};

// The lineage of a chunk that produced activities, or the failure text.
std::expected<TraceLineage, std::string> lineage_of(const PtyLogTrigger& trigger, bool gap) {
  TraceLineage lineage;
  if (!trigger.trace_id && !trigger.trigger_source_sequence && !trigger.trigger_event_sequence)
    return lineage;
  if (!trigger.trace_id || !trigger.trigger_event_sequence)
    return std::unexpected(std::string(kIncompleteLineage));
  lineage.trace_source_mode = TraceSourceMode::trace_observer;
  lineage.trace_id = trigger.trace_id;
  lineage.trace_trigger_event_sequence = trigger.trigger_event_sequence;
  lineage.trace_trigger_source_sequence = trigger.trigger_source_sequence;
  lineage.trace_lineage_quality = gap ? LineageQuality::gapped : LineageQuality::trigger_only;
  if (auto invalid = validate_trace_lineage(lineage)) return std::unexpected(std::move(*invalid));
  return lineage;
}

}  // namespace

struct PtyLogShadow::Shared {
  std::mutex status_mu;  // the status lock
  PtyLogShadowStatus status;
  std::atomic<bool> gap{false};  // an input was dropped since the last accepted one

  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<ShadowInput> queue;
  std::size_t capacity = 0;
  bool sender_closed = false;
  bool receiver_gone = false;
  std::optional<std::string> lasting_failure;  // under status_mu

  std::atomic<bool> starter_gone{false};  // the starter stopped waiting for the handshake

  // A failure that stands until the shadow ends.
  void record_failure(std::string text) {
    std::lock_guard lock(status_mu);
    lasting_failure = text;
    degrade(std::move(text));
  }
  // A failure that stands only while rows are held for it.
  void record_held_failure(std::string text) {
    std::lock_guard lock(status_mu);
    degrade(std::move(text));
  }
  // The held rows were stored: the status shows the lasting failure, if any.
  void held_failure_cleared() {
    std::lock_guard lock(status_mu);
    status.failure = lasting_failure;
    if (!lasting_failure && status.state == PtyLogShadowRunState::degraded)
      status.state = PtyLogShadowRunState::active;
  }

  void degrade(std::string text) {
    if (status.state == PtyLogShadowRunState::active || status.state == PtyLogShadowRunState::degraded)
      status.state = PtyLogShadowRunState::degraded;
    status.failure = std::move(text);
  }

  // What waiting for the next input gave.
  struct Popped {
    std::optional<ShadowInput> input;  // none: the queue is closed and drained, or the wait timed out
    bool closed = false;
  };
  // Waits for the next input, at most `patience` when given.
  Popped pop(std::optional<std::chrono::steady_clock::duration> patience) {
    std::unique_lock lock(queue_mu);
    const auto ready = [&] { return !queue.empty() || sender_closed; };
    if (!patience) {
      queue_cv.wait(lock, ready);
    } else if (!queue_cv.wait_for(lock, *patience, ready)) {
      return Popped{};
    }
    if (queue.empty()) return Popped{std::nullopt, true};
    Popped popped{std::move(queue.front()), false};
    queue.pop_front();
    return popped;
  }

  void close_receiver() {
    std::lock_guard lock(queue_mu);
    receiver_gone = true;
    queue.clear();
  }
};

struct PtyLogShadow::Worker {
  std::thread thread;
  std::future<void> done;
};

namespace {

struct WorkerArgs {
  std::shared_ptr<PtyLogShadow::Shared> shared;
  PtyLogShadowConfig config;
  std::optional<std::filesystem::path> db_path;
  ShadowHooks hooks;
  std::promise<std::optional<std::string>> handshake;  // nullopt: ready; a text: the open failure
  std::promise<void> done;
};

void run_shadow_worker(WorkerArgs& args) {
  PtyLogShadow::Shared& shared = *args.shared;
  std::optional<ActivityDatabase> db;
  if (args.db_path) {
    auto opened = ActivityDatabase::open(*args.db_path);
    if (!opened) {
      args.handshake.set_value(opened.error());
      return;
    }
    db.emplace(std::move(*opened));
  }
  if (args.hooks.before_handshake) args.hooks.before_handshake();
  args.handshake.set_value(std::nullopt);
  if (shared.starter_gone.load()) return;

  const PtyLogShadowConfig& config = args.config;
  const ActivityIdentity who{config.terminal_id, config.terminal_name, config.pty_session_id,
                             config.ai_provider};
  PtyLogParser parser(config.terminal_id, config.terminal_name, config.ai_provider, config.pty_session_id);
  bool gap = false;
  const auto notify = [&config](const std::string& text) {
    if (config.notice) config.notice(text);
  };
  // Rows the database refused, oldest first, and why (the failure notified last, while any is held).
  std::deque<HeldRow> held;
  std::optional<std::string> cause;
  std::uint64_t held_dropped = 0;
  auto last_try = std::chrono::steady_clock::now();
  // Stores one row: false (the failure recorded and notified once per cause) when the database refused it.
  const auto write_row = [&](const ParsedActivity& activity, const TraceLineage& lineage) {
    auto inserted = db->insert(who, activity, lineage);
    if (!inserted) {
      std::string text = fmt::format("insert pty-log shadow row: {}", inserted.error());
      if (cause != text) notify(fmt::format("{}; rows are held until it clears", text));
      cause = text;
      shared.record_held_failure(std::move(text));
      return false;
    }
    if (*inserted > 0) {
      std::lock_guard lock(shared.status_mu);
      saturating_add(shared.status.rows_written, static_cast<std::uint64_t>(*inserted));
    }
    return true;
  };
  // Writes the held rows in order; stops at the first refused.
  const auto write_held = [&] {
    last_try = std::chrono::steady_clock::now();
    while (!held.empty()) {
      if (!write_row(held.front().activity, held.front().lineage)) return;
      held.pop_front();
    }
    if (cause) {
      notify(fmt::format(
          "pty-log shadow rows stored again after: {}{}", *cause,
          held_dropped > 0 ? fmt::format(" ({} rows held longest were lost)", held_dropped) : ""));
      cause.reset();
      held_dropped = 0;
      shared.held_failure_cleared();
    }
  };
  const auto hold = [&](const ParsedActivity& activity, const TraceLineage& lineage) {
    if (held.size() == kHeldRows) {
      held.pop_front();
      ++held_dropped;
    }
    held.push_back(HeldRow{activity, lineage});
  };
  // Stores what one extraction gave, with the lineage of the input read last.
  const auto store = [&](const std::vector<ParsedActivity>& activities, const PtyLogTrigger& trigger) {
    {
      std::lock_guard lock(shared.status_mu);
      saturating_add(shared.status.classified_blocks, activities.size());
    }
    if (activities.empty()) return;
    auto lineage = lineage_of(trigger, gap);
    if (!lineage) {
      shared.record_failure(lineage.error());
      gap = true;
      return;
    }
    if (db) {
      if (!held.empty()) write_held();
      for (const ParsedActivity& activity : activities) {
        if (auto invalid = validate_trace_lineage(*lineage)) {
          shared.record_failure(std::move(*invalid));
          continue;
        }
        // Rows keep their order: behind any row still held.
        if (!held.empty() || !write_row(activity, *lineage)) hold(activity, *lineage);
      }
    }
    gap = false;
  };
  std::optional<PtyLogTrigger> last_trigger;
  for (;;) {
    if (args.hooks.before_input) args.hooks.before_input();
    // Held rows are tried again on time, also while no output comes.
    std::optional<std::chrono::steady_clock::duration> patience;
    if (!held.empty())
      patience = std::max(kHeldRowsRetry - (std::chrono::steady_clock::now() - last_try),
                          std::chrono::steady_clock::duration::zero());
    PtyLogShadow::Shared::Popped popped = shared.pop(patience);
    if (popped.closed) break;
    if (!popped.input) {
      write_held();
      continue;
    }
    std::optional<ShadowInput> input = std::move(popped.input);
    gap = gap || input->trigger.discontinuity;
    parser.feed(input->bytes);
    {
      std::lock_guard lock(shared.status_mu);
      saturating_add(shared.status.processed_inputs, 1);
    }
    store(parser.extract_activities_guarded(), input->trigger);
    last_trigger = std::move(input->trigger);
    if (!held.empty() && std::chrono::steady_clock::now() - last_try >= kHeldRowsRetry) write_held();
  }
  // The output has ended: a block that waited for more of it is read as it stands.
  if (last_trigger) store(parser.extract_final_activities_guarded(), *last_trigger);
  if (!held.empty()) write_held();
  if (!held.empty()) {
    shared.record_failure(
        fmt::format("{} pty-log shadow rows not stored: {}", held.size() + held_dropped, cause.value_or("")));
  }
}

void shadow_worker_thread(std::shared_ptr<WorkerArgs> args) {
  platform::set_current_thread_name(shadow_thread_name(args->config.pty_session_id));
  // The session's output never waits for the shadow, nor does it share the processor with it: when the
  // machine is busy the shadow falls behind and drops (counted) instead.
  (void)platform::make_current_thread_background();
  try {
    run_shadow_worker(*args);
  } catch (...) {
    // An unanswered handshake reads as a worker that ended without answering.
  }
  args->shared->close_receiver();
  args->done.set_value();
}

}  // namespace

std::string_view shadow_mode_name(PtyLogShadowMode mode) {
  return kModeNames[static_cast<std::size_t>(mode)];
}

std::string_view shadow_state_name(PtyLogShadowRunState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::string PtyLogShadowError::message() const {
  switch (kind) {
    case Kind::kInvalidConfig:
      return fmt::format("invalid pty-log shadow configuration: {}", detail);
    case Kind::kDatabasePath:
      return fmt::format("pty-log shadow database path failed: {}", detail);
    case Kind::kDatabaseOpen:
      return fmt::format("pty-log shadow database open failed: {}", detail);
    case Kind::kWorkerStart:
      return fmt::format("pty-log shadow worker failed to start: {}", detail);
  }
  return detail;
}

std::optional<std::string> validate_shadow_config(const PtyLogShadowConfig& config) {
  if (trim(config.terminal_id).empty() || trim(config.pty_session_id).empty())
    return "terminal_id and pty_session_id must be non-empty";
  if (config.queue_capacity == 0) return "pty-log shadow queue capacity must be nonzero";
  return std::nullopt;
}

std::string shadow_thread_name(std::string_view pty_session_id) {
  std::string name(kThreadNamePrefix);
  std::size_t taken = 0;
  for (char c : pty_session_id) {
    if (taken == kThreadNameIdChars) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      name.push_back(c);
      ++taken;
    }
  }
  return name;
}

PtyLogShadow::PtyLogShadow(PtyLogShadow&&) noexcept = default;
PtyLogShadow& PtyLogShadow::operator=(PtyLogShadow&& other) noexcept {
  if (this != &other) {
    close_queue();
    if (worker_ && worker_->thread.joinable()) worker_->thread.detach();
    shared_ = std::move(other.shared_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

PtyLogShadow::~PtyLogShadow() {
  close_queue();
  if (worker_ && worker_->thread.joinable()) worker_->thread.detach();
}

void PtyLogShadow::close_queue() {
  if (!shared_) return;
  std::lock_guard lock(shared_->queue_mu);
  shared_->sender_closed = true;
  shared_->queue_cv.notify_all();
}

std::expected<PtyLogShadow, PtyLogShadowError> start_pty_log_shadow(const PtyLogShadowConfig& config,
                                                                    ShadowDbPath db_path, ShadowHooks hooks) {
  using Kind = PtyLogShadowError::Kind;
  if (config.mode != PtyLogShadowMode::off) {
    if (auto invalid = validate_shadow_config(config))
      return std::unexpected(PtyLogShadowError{Kind::kInvalidConfig, std::move(*invalid)});
  }
  PtyLogShadow shadow;
  shadow.shared_ = std::make_shared<PtyLogShadow::Shared>();
  shadow.shared_->status.mode = config.mode;
  shadow.shared_->status.state =
      config.mode == PtyLogShadowMode::off ? PtyLogShadowRunState::disabled : PtyLogShadowRunState::active;
  if (config.mode == PtyLogShadowMode::off) return shadow;

  std::optional<std::filesystem::path> path;
  if (config.mode == PtyLogShadowMode::legacy_write) {
    if (!db_path)
      return std::unexpected(PtyLogShadowError{Kind::kDatabasePath, std::string(kPtyLogDbPathUnavailable)});
    if (!*db_path) return std::unexpected(PtyLogShadowError{Kind::kDatabasePath, db_path->error()});
    path = **db_path;
  }
  shadow.shared_->capacity = config.queue_capacity;

  auto args = std::make_shared<WorkerArgs>();
  args->shared = shadow.shared_;
  args->config = config;
  args->db_path = std::move(path);
  const std::chrono::milliseconds handshake_timeout = hooks.handshake_timeout;
  args->hooks = std::move(hooks);
  std::future<std::optional<std::string>> handshake = args->handshake.get_future();
  auto worker = std::make_unique<PtyLogShadow::Worker>();
  worker->done = args->done.get_future();
  try {
    worker->thread = std::thread(shadow_worker_thread, args);
  } catch (const std::system_error& e) {
    return std::unexpected(PtyLogShadowError{Kind::kWorkerStart, e.code().message()});
  }
  args.reset();

  if (handshake.wait_for(handshake_timeout) != std::future_status::ready) {
    // A worker that is still starting ends by itself as soon as it sees the closed queue.
    shadow.shared_->starter_gone.store(true);
    shadow.close_queue();
    worker->thread.detach();
    return std::unexpected(PtyLogShadowError{
        Kind::kWorkerStart, fmt::format("startup handshake failed: {}", kHandshakeTimedOut)});
  }
  std::optional<std::string> failure;
  try {
    failure = handshake.get();
  } catch (const std::future_error&) {
    shadow.close_queue();
    worker->thread.join();
    return std::unexpected(
        PtyLogShadowError{Kind::kWorkerStart, fmt::format("startup handshake failed: {}", kHandshakeClosed)});
  }
  if (failure) {
    worker->thread.join();
    return std::unexpected(PtyLogShadowError{Kind::kDatabaseOpen, std::move(*failure)});
  }
  shadow.worker_ = std::move(worker);
  return shadow;
}

SubmitOutcome submit_shadow_input(PtyLogShadow& shadow, const PtyLogTrigger& trigger,
                                  std::string_view bytes) {
  if (!shadow.worker_) return SubmitOutcome::disabled;
  PtyLogShadow::Shared& shared = *shadow.shared_;
  const bool after_gap = shared.gap.exchange(false);
  SubmitOutcome outcome = SubmitOutcome::accepted;
  {
    std::lock_guard lock(shared.queue_mu);
    if (shared.sender_closed) return SubmitOutcome::disabled;
    if (shared.receiver_gone) return SubmitOutcome::disconnected;
    if (shared.queue.size() >= shared.capacity) {
      shared.gap.store(true);
      outcome = SubmitOutcome::full;
    } else {
      ShadowInput input{trigger, std::string(bytes)};
      input.trigger.discontinuity = input.trigger.discontinuity || after_gap;
      shared.queue.push_back(std::move(input));
      shared.queue_cv.notify_one();
    }
  }
  std::lock_guard lock(shared.status_mu);
  saturating_add(
      outcome == SubmitOutcome::full ? shared.status.dropped_inputs : shared.status.accepted_inputs, 1);
  return outcome;
}

PtyLogShadowStatus shadow_status(const PtyLogShadow& shadow) {
  std::lock_guard lock(shadow.shared_->status_mu);
  return shadow.shared_->status;
}

PtyLogShadowStatus shutdown_shadow(PtyLogShadow& shadow, std::chrono::milliseconds deadline) {
  shadow.close_queue();
  if (shadow.worker_) {
    std::unique_ptr<PtyLogShadow::Worker> worker = std::move(shadow.worker_);
    if (worker->done.wait_for(deadline) != std::future_status::ready) {
      worker->thread.detach();
      std::lock_guard lock(shadow.shared_->status_mu);
      shadow.shared_->status.state = PtyLogShadowRunState::abandoned;
      shadow.shared_->status.failure = std::string(kDeadlineExceeded);
      return shadow.shared_->status;
    }
    worker->thread.join();
  }
  std::lock_guard lock(shadow.shared_->status_mu);
  if (shadow.shared_->status.state == PtyLogShadowRunState::active)
    shadow.shared_->status.state = PtyLogShadowRunState::sealed;
  return shadow.shared_->status;
}

}  // namespace vorlane::pty_log
