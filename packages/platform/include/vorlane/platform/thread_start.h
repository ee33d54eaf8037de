// Detached threads with a stack sized to their work.
//
// The default thread stack (8 MiB of address space each) is far more than a session's threads use; a
// daemon with hundreds of them reserves gigabytes of address space for nothing. Threads started here get
// `stack_bytes` (raised to the system's minimum and rounded to whole pages); builds with the address
// sanitizer, whose frames are several times larger, get kSanitizerStackFactor times as much.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

inline constexpr std::size_t kSanitizerStackFactor = 4;

// Starts `body` on a new detached thread. Fails (and `body` is dropped unrun) when the system refuses
// the thread.
std::expected<void, OsError> start_detached_thread(std::size_t stack_bytes,
                                                   std::move_only_function<void()> body);

// The stack size a thread started with `stack_bytes` gets in this build.
std::size_t effective_stack_bytes(std::size_t stack_bytes);

}  // namespace vorlane::platform
