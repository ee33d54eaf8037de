// A server's orderly end on the signals that ask a process to stop (SIGTERM, SIGINT, SIGHUP): once
// watched, such a signal no longer ends the process at once but is only noted, for the server to end
// in its own time. Programs the server starts get the default dispositions back when they execute.
#pragma once

#include <expected>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

// Installs the handlers; call once, early, from the main thread.
std::expected<void, OsError> watch_termination_signals();

// True once one of the signals arrived.
bool termination_requested();

}  // namespace vorlane::platform
