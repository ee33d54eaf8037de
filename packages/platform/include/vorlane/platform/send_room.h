// How much one connection's send buffer can still take: a write of at most that many bytes goes out
// whole at once, without waiting for the peer to read. The figures are conservative (the kernel counts
// its own bookkeeping against the buffer too), so that a writer may start a message only when all of it
// fits and so never leave one half-sent.
#pragma once

#include <cstddef>
#include <expected>

#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

struct SendRoom {
  std::size_t now = 0;     // what a write can hand over whole right now
  std::size_t most = 0;    // what it could once the peer has read everything sent
  std::size_t queued = 0;  // what was sent and the peer has not read yet (with its bookkeeping): it
                           // falls whenever the peer reads
};

std::expected<SendRoom, OsError> send_room(const LocalConnection& connection);

}  // namespace vorlane::platform
