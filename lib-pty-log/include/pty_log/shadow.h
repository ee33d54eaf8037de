// The activity-log shadow of one session: a worker thread that replays the session's output into a
// PtyLogParser and, in legacy_write mode, stores each activity once with its trace lineage in the
// activity database (compare_only counts without storing).
//
// The output thread submits each chunk through a bounded queue and never waits: when the queue is full
// the chunk is dropped, counted, and the next accepted chunk is marked as following a gap. Closing the
// queue is the only stop signal; the worker drains what is queued, then ends.
//
// Rows the database refuses (a full disk, a link at its path) are held, at most kHeldRows of them (past
// that the oldest goes, counted), and written again, in order, before any later row, once a second
// whether inputs come or not, and once more when the output has ended. The notice hears of the failure
// when it happens, once per cause, and of its end; the status shows it only while rows are held for it.
//
// Start: the worker opens the database (legacy_write) and answers a handshake within 5 s; a worker that
// does not answer in time is left to end by itself once its queue is closed. Shutdown waits for the
// worker up to a deadline; past it the shadow is "abandoned" and the worker is left to itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pty_log/trigger.h"

namespace vorlane::pty_log {

enum class PtyLogShadowMode : std::uint8_t { off, compare_only, legacy_write };
enum class PtyLogShadowRunState : std::uint8_t { disabled, active, degraded, sealed, abandoned };

std::string_view shadow_mode_name(PtyLogShadowMode mode);
std::string_view shadow_state_name(PtyLogShadowRunState state);

struct PtyLogShadowConfig {
  std::string terminal_id;
  std::string pty_session_id;  // names the worker thread and the parser's shared history
  std::optional<std::string> terminal_name;
  std::optional<std::string> ai_provider;
  std::size_t queue_capacity = 128;
  PtyLogShadowMode mode = PtyLogShadowMode::off;
  // Told on the worker's thread when rows could not be stored (once per cause) and when they are stored
  // again; may be empty.
  std::function<void(const std::string&)> notice;
};

// Rows held while the database refuses them.
inline constexpr std::size_t kHeldRows = 256;

// Counters saturate at the largest value.
struct PtyLogShadowStatus {
  std::optional<std::string> failure;
  std::uint64_t accepted_inputs = 0;
  std::uint64_t processed_inputs = 0;
  std::uint64_t dropped_inputs = 0;
  std::uint64_t classified_blocks = 0;
  std::uint64_t rows_written = 0;
  PtyLogShadowMode mode = PtyLogShadowMode::off;
  PtyLogShadowRunState state = PtyLogShadowRunState::disabled;
  friend bool operator==(const PtyLogShadowStatus&, const PtyLogShadowStatus&) = default;
};

struct PtyLogShadowError {
  enum class Kind { kInvalidConfig, kDatabasePath, kDatabaseOpen, kWorkerStart };
  Kind kind = Kind::kInvalidConfig;
  std::string detail;
  // "invalid pty-log shadow configuration: {}", "pty-log shadow database path failed: {}",
  // "pty-log shadow database open failed: {}" or "pty-log shadow worker failed to start: {}".
  std::string message() const;
};

enum class SubmitOutcome { disabled, accepted, full, disconnected };

// Test seams of the worker; the daemon leaves them empty.
struct ShadowHooks {
  std::function<void()> before_handshake;  // runs on the worker before it answers the handshake
  std::function<void()> before_input;      // runs on the worker before it takes each input
  std::chrono::milliseconds handshake_timeout{5000};
};

// The database path as the caller resolved it: absent, a path, or the text of the failure.
using ShadowDbPath = std::optional<std::expected<std::filesystem::path, std::string>>;

class PtyLogShadow {
 public:
  PtyLogShadow(PtyLogShadow&&) noexcept;
  PtyLogShadow& operator=(PtyLogShadow&&) noexcept;
  // Closes the queue without waiting; a running worker finishes what is queued on its own.
  ~PtyLogShadow();

  struct Shared;

 private:
  friend std::expected<PtyLogShadow, PtyLogShadowError> start_pty_log_shadow(const PtyLogShadowConfig&,
                                                                             ShadowDbPath, ShadowHooks);
  friend SubmitOutcome submit_shadow_input(PtyLogShadow&, const PtyLogTrigger&, std::string_view);
  friend PtyLogShadowStatus shadow_status(const PtyLogShadow&);
  friend PtyLogShadowStatus shutdown_shadow(PtyLogShadow&, std::chrono::milliseconds);
  PtyLogShadow() = default;
  void close_queue();

  std::shared_ptr<Shared> shared_;
  struct Worker;
  std::unique_ptr<Worker> worker_;  // absent for mode off and after shutdown
};

// nullopt when the configuration is usable, else the failure text.
std::optional<std::string> validate_shadow_config(const PtyLogShadowConfig& config);
// "pty-log-shadow-" and the first 24 ASCII letters and digits of the session id.
std::string shadow_thread_name(std::string_view pty_session_id);

std::expected<PtyLogShadow, PtyLogShadowError> start_pty_log_shadow(const PtyLogShadowConfig& config,
                                                                    ShadowDbPath db_path,
                                                                    ShadowHooks hooks = {});
// Never blocks. The chunk is copied only when the queue has room for it.
SubmitOutcome submit_shadow_input(PtyLogShadow& shadow, const PtyLogTrigger& trigger, std::string_view bytes);
PtyLogShadowStatus shadow_status(const PtyLogShadow& shadow);
PtyLogShadowStatus shutdown_shadow(PtyLogShadow& shadow, std::chrono::milliseconds deadline);

}  // namespace vorlane::pty_log
