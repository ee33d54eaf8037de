// The calling thread's name and scheduling.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

// The longest thread name the system keeps, in bytes (Linux: 15 plus the terminator).
inline constexpr std::size_t kThreadNameBytes = 15;

// Names the thread for debuggers and process listings; cut to the platform's limit (15 bytes on Linux).
void set_current_thread_name(std::string_view name);

// Background work that must never slow the threads serving clients: the calling thread gives up its
// share of the processor whenever other threads of the process want it (lowest scheduling priority;
// THREAD_PRIORITY_LOWEST on Windows, nice 19 for the thread on POSIX).
std::expected<void, OsError> make_current_thread_background();

}  // namespace vorlane::platform
