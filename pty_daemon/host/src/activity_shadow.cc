#include "pty_host/activity_shadow.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pty_host/log.h"
#include "pty_log/activity_db.h"

namespace vorlane::pty {
namespace {

constexpr std::size_t kShadowQueueCapacity = 128;
constexpr std::string_view kShadowTerminalName = "pty-daemon";
constexpr auto kShadowShutdownDeadline = std::chrono::seconds(2);

pty_log::PtyLogShadowMode library_mode(PtyLogShadowMode mode) {
  switch (mode) {
    case PtyLogShadowMode::off:
      return pty_log::PtyLogShadowMode::off;
    case PtyLogShadowMode::compare_only:
      return pty_log::PtyLogShadowMode::compare_only;
    case PtyLogShadowMode::legacy_write:
      return pty_log::PtyLogShadowMode::legacy_write;
  }
  return pty_log::PtyLogShadowMode::off;
}

// Start failures already logged, by text: each distinct reason reaches the log once, however many sessions
// meet it (every new session opens the database again). At most kRememberedFailures texts are kept; past
// them the oldest is forgotten.
class LoggedFailures {
 public:
  static constexpr std::size_t kRememberedFailures = 64;

  // True the first time `text` is offered (since it was last forgotten).
  bool first_time(const std::string& text) {
    std::lock_guard lock(mu_);
    if (std::find(texts_.begin(), texts_.end(), text) != texts_.end()) return false;
    if (texts_.size() == kRememberedFailures) texts_.pop_front();
    texts_.push_back(text);
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> texts_;
};

LoggedFailures& logged_start_failures() {
  static LoggedFailures failures;
  return failures;
}

bool is_running(const pty_log::PtyLogShadowStatus& status) {
  return status.state == pty_log::PtyLogShadowRunState::active ||
         status.state == pty_log::PtyLogShadowRunState::degraded;
}

}  // namespace

std::shared_ptr<PtyLogShadowSlot> start_session_shadow(const std::string& session_id, PtyLogShadowMode mode) {
  if (mode == PtyLogShadowMode::off) return nullptr;
  auto slot = std::make_shared<PtyLogShadowSlot>();
  slot->mode = mode;
  pty_log::ShadowDbPath db_path;
  if (mode == PtyLogShadowMode::legacy_write) {
    db_path = pty_log::prepare_pty_log_db_path([](const std::string& text) { log_line("⚠️ " + text); });
  }
  pty_log::PtyLogShadowConfig config;
  config.terminal_id = session_id;
  config.pty_session_id = session_id;
  config.terminal_name = std::string(kShadowTerminalName);
  config.queue_capacity = kShadowQueueCapacity;
  config.mode = library_mode(mode);
  // A row the database refuses is logged when it happens (once per cause), not only at the session's end.
  config.notice = [session_id](const std::string& text) {
    log_line(fmt::format("⚠️ pty-log shadow for {}: {}", session_id, text));
  };
  auto started = pty_log::start_pty_log_shadow(config, std::move(db_path));
  if (started) {
    slot->shadow.emplace(std::move(*started));
  } else {
    slot->start_failure_code = std::string(kShadowStartFailed);
    slot->start_failure_text = started.error().message();
    // The listing shows only a code: the reason is logged, once per distinct text.
    const std::string line =
        fmt::format("⚠️ pty-log shadow for {} did not start: {}", session_id, *slot->start_failure_text);
    if (logged_start_failures().first_time(*slot->start_failure_text)) {
      log_line(line);
    } else {
      debug_line(line);
    }
  }
  return slot;
}

PtyLogShadowStatusWire shadow_outcome(PtyLogShadowSlot& slot) {
  std::lock_guard lock(slot.mu);
  PtyLogShadowStatusWire wire;
  wire.mode = slot.mode;
  wire.state = slot.start_failure_code ? PtyLogShadowState::degraded : PtyLogShadowState::active;
  wire.failure_code = slot.start_failure_code;
  return wire;
}

bool shadow_running(PtyLogShadowSlot* slot) {
  if (slot == nullptr) return false;
  std::lock_guard lock(slot->mu);
  return slot->shadow && is_running(pty_log::shadow_status(*slot->shadow));
}

void feed_shadow_output(PtyLogShadowSlot* slot, std::string_view chunk,
                        const pty_log::PtyLogTrigger& trigger) {
  if (slot == nullptr) return;
  pty_log::SubmitOutcome outcome = pty_log::SubmitOutcome::disabled;
  {
    std::lock_guard lock(slot->mu);
    if (!slot->shadow) return;
    outcome = pty_log::submit_shadow_input(*slot->shadow, trigger, chunk);
  }
  if (outcome == pty_log::SubmitOutcome::full) {
    log_line("⚠️ pty-log shadow queue full; projection discontinuity recorded");
  } else if (outcome == pty_log::SubmitOutcome::disconnected) {
    log_line("⚠️ pty-log shadow worker unavailable");
  }
}

void finalize_pty_log_shadow(PtyLogShadowSlot* slot, const std::string& session_id) {
  if (slot == nullptr) return;
  std::optional<pty_log::PtyLogShadow> shadow;
  {
    std::lock_guard lock(slot->mu);
    shadow.swap(slot->shadow);
  }
  if (!shadow) return;
  const pty_log::PtyLogShadowStatus status = pty_log::shutdown_shadow(*shadow, kShadowShutdownDeadline);
  // A failure that cleared (rows held while the disk was full, all stored since) is not told again.
  if ((status.state == pty_log::PtyLogShadowRunState::degraded ||
       status.state == pty_log::PtyLogShadowRunState::abandoned) &&
      status.failure) {
    log_line(fmt::format("⚠️ pty-log shadow finalization for {}: {}", session_id, *status.failure));
  }
}

void finalize_pty_log_shadows(const std::vector<SessionShadow>& shadows) {
  std::vector<std::thread> threads;
  threads.reserve(shadows.size());
  for (const SessionShadow& shadow : shadows) {
    if (shadow.slot == nullptr) continue;
    try {
      threads.emplace_back([&shadow] { finalize_pty_log_shadow(shadow.slot, shadow.session_id); });
    } catch (const std::system_error&) {
      finalize_pty_log_shadow(shadow.slot, shadow.session_id);  // no thread to be had: ended in line
    }
  }
  for (std::thread& thread : threads) thread.join();
}

ShadowListMembers shadow_list_members(PtyLogShadowSlot& slot) {
  std::lock_guard lock(slot.mu);
  ShadowListMembers m;
  m.mode = std::string(pty_log_shadow_mode_name(slot.mode));
  std::optional<pty_log::PtyLogShadowStatus> status;
  if (slot.shadow) status = pty_log::shadow_status(*slot.shadow);
  if (status) {
    m.state = std::string(pty_log::shadow_state_name(status->state));
    m.dropped_inputs = status->dropped_inputs;
    m.classified_blocks = status->classified_blocks;
    m.rows_written = status->rows_written;
  } else {
    m.state = slot.start_failure_code ? "degraded" : "disabled";
  }
  m.failure_code = slot.start_failure_code ? slot.start_failure_code
                   : status                ? status->failure
                                           : std::nullopt;
  return m;
}

}  // namespace vorlane::pty
