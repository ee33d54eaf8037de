// Logging of the watcher daemon.
//
// One line per event:  <UTC time YYYY-MM-DDTHH:MM:SS.ffffffZ> <level padded left to 5> <message>\n
// e.g. "2026-01-02T03:04:05.123456Z  INFO ✅ Database initialized". The threshold is INFO, fixed: DEBUG and
// TRACE events are never written. The target (module path) is carried but never printed. With colour the
// time is dimmed and the level coloured (TRACE purple, DEBUG blue, INFO green, WARN yellow, ERROR red).
// Each line is formatted whole and written in one piece under a lock, so threads never interleave.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorlane::watcher {

enum class LogLevel { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// Log targets of the daemon's modules.
namespace log_target {
inline constexpr std::string_view kMain = "vorlane_oxel_watcher";
inline constexpr std::string_view kDaemon = "vorlane_oxel_watcher::daemon";
inline constexpr std::string_view kDb = "vorlane_oxel_watcher::db";
inline constexpr std::string_view kControl = "vorlane_oxel_watcher::control";
inline constexpr std::string_view kNotifications = "vorlane_oxel_watcher::notifications";
inline constexpr std::string_view kWatcher = "vorlane_oxel_watcher::watcher";
inline constexpr std::string_view kDirtyTrigger = "vorlane_oxel_watcher::dirty_trigger";
inline constexpr std::string_view kCorpusPolicy = "vorlane_oxel_watcher::corpus_policy";
}  // namespace log_target

inline constexpr LogLevel kLogThreshold = LogLevel::kInfo;

// The whole line for one event (without colour: `colour` false), ending with a line feed.
std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level,
                            std::string_view message, bool colour);

// Destinations. Until one is installed, lines go to standard output with colour.
// The log file is opened for appending (created when absent, never truncated); false when it cannot be used.
bool install_log_file(const std::filesystem::path& file);
void install_log_stdout(bool colour);
// Colour rule for standard output: on unless NO_COLOR holds a non-empty text.
bool log_colour_from_environment();

// Writes one event when its level passes the threshold.
void log_event(LogLevel level, std::string_view target, std::string_view message);

inline bool log_enabled(LogLevel level) {
  return level <= kLogThreshold;
}

template <class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!log_enabled(level)) return;
  log_event(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::kError, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::kWarn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::kInfo, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::kDebug, target, f, std::forward<Args>(args)...);
}

// For tests: while alive, every written event (level, target, message) also goes to `sink`.
class LogCapture {
 public:
  using Sink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;
  explicit LogCapture(Sink sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace vorlane::watcher
