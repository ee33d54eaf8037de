// Process-wide settings a long-running server makes first thing, before any thread or descriptor exists.
#pragma once

#include <expected>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

// Opens /dev/null on each of descriptors 0-2 that is closed, so that no descriptor opened later lands
// there (a child's standard streams are made on 0-2).
std::expected<void, OsError> fill_closed_standard_streams();

// Ignores SIGPIPE: a write to a pipe or socket nobody reads fails with EPIPE instead of ending the
// process. Children started on a pseudo-terminal get the default disposition back.
void ignore_broken_pipe();

}  // namespace vorlane::platform
