// A deadline on the sends of one connection: a blocking write that makes no progress for that long fails
// (with EAGAIN) instead of waiting for a peer that stopped reading; and one on its reads, for a peer that
// never answers.
#pragma once

#include <chrono>
#include <expected>

#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

std::expected<void, OsError> set_send_deadline(LocalConnection& connection, std::chrono::milliseconds limit);

// The same for reads: a blocking read that gets nothing for that long fails (with EAGAIN).
std::expected<void, OsError> set_receive_deadline(LocalConnection& connection,
                                                  std::chrono::milliseconds limit);

}  // namespace vorlane::platform
