// Log lines of the PTY daemon.
//
// Every line is written whole with one write and ends with a line feed. Lines go to standard error unless
// written with out_line (standard output). debug_line writes only while the process-wide debug flag is on.
#pragma once

#include <string_view>

namespace vorlane::pty {

// DEBUG_ENABLED: set once at start-up, read by every thread afterwards.
bool debug_enabled();
void set_debug_enabled(bool on);

void log_line(std::string_view text);    // standard error, always
void debug_line(std::string_view text);  // standard error, only in debug mode
void out_line(std::string_view text);    // standard output, always

}  // namespace vorlane::pty
