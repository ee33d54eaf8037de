// This process's id.
#pragma once

#include <cstdint>

namespace vorlane::pty {

std::uint32_t current_process_id();

}  // namespace vorlane::pty
