// A contained child session written down in a file, so that the successor of a process killed outright
// can end what it left running before starting the same work again.
//
// Why a file: a process killed with SIGKILL runs no clean-up, and the kernel's own backstops do not reach
// a whole session (PR_SET_PDEATHSIG fires when the forking thread ends and is not inherited by
// grandchildren; the orphans of a killed subreaper go to an ancestor, still running). The record names
// the session and its leader's start time, which tells a live session from a recycled process id.
//
// File text: "<session id> <leader start time in clock ticks since boot>\n".
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

// Writes the record of the session led by `session_leader` (replacing the file).
std::expected<void, OsError> record_session(const std::filesystem::path& file, int session_leader);

// Removes the record (a missing file is fine).
void forget_session_record(const std::filesystem::path& file);

// Ends the recorded session when it is still the recorded one (its leader alive with the recorded start
// time, or gone while members of its session remain), waiting at most `limit`, then removes the record.
// True when a session was ended.
bool end_recorded_session(const std::filesystem::path& file, std::chrono::milliseconds limit);

}  // namespace vorlane::platform
