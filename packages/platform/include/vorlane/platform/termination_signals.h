// A server's orderly end on the signals that ask a process to stop (SIGTERM, SIGINT, SIGHUP): once
// watched, such a signal no longer ends the process at once but is only noted, for the server to end
// in its own time. SIGHUP or SIGINT the process was started with ignored (under `nohup`, or after a
// shell's `trap '' HUP`) stays ignored: whoever started the server asked for that. SIGTERM, a
// supervisor's stop, is watched however it was inherited. Programs the server starts
// get the default dispositions back when they execute.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

// Which of the signals end the server, and which were left ignored as inherited; by name ("SIGTERM").
struct TerminationSignals {
  std::vector<std::string> watched;
  std::vector<std::string> ignored;
};

// Installs the handlers; call once, early, from the main thread.
std::expected<void, OsError> watch_termination_signals();

// The signals' current dispositions, as watch_termination_signals left them.
TerminationSignals termination_signals();

// True once one of the watched signals arrived.
bool termination_requested();

}  // namespace vorlane::platform
