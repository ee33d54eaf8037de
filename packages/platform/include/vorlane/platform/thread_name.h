// The operating system's name of the calling thread (what ps, top and debuggers show).
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlane::platform {

// The longest name the system keeps, in bytes (Linux: 15 plus the terminator).
inline constexpr std::size_t kThreadNameBytes = 15;

// Names the calling thread with the first kThreadNameBytes bytes of `name`.
void set_current_thread_name(std::string_view name);

}  // namespace vorlane::platform
