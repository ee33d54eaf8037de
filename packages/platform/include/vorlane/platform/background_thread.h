// Background work that must never slow the threads serving clients: the calling thread gives up its
// share of the processor whenever other threads of the process want it (lowest scheduling priority;
// THREAD_PRIORITY_LOWEST on Windows, nice 19 for the thread on POSIX).
#pragma once

#include <expected>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

std::expected<void, OsError> make_current_thread_background();

}  // namespace vorlane::platform
