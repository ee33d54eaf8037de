// The layer's levelled logging facade. Nothing is shown unless a sink is installed; environment values
// never reach a record (variable names only).
#pragma once

#include <string_view>

namespace quorin_pty {

enum class LogLevel { kError, kWarn, kInfo, kDebug, kTrace };

inline constexpr std::string_view kLogTargetConpty = "conwright::win::conpty";
inline constexpr std::string_view kLogTargetPsuedocon = "conwright::win::psuedocon";
inline constexpr std::string_view kLogTargetCmdbuilder = "conwright::cmdbuilder";

using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view text);

// Installs (or, with nullptr, removes) the process-wide sink. Thread-safe.
void set_log_sink(LogSink sink);

// Sends one record to the sink, if any.
void log_record(LogLevel level, std::string_view target, std::string_view text);

}  // namespace quorin_pty
