#include "vorlane/platform/send_deadline.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace vorlane::platform {

std::expected<void, OsError> set_send_deadline(LocalConnection& connection, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds.count());
  tv.tv_usec = static_cast<suseconds_t>((limit - seconds).count() * 1000);
  if (::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
    return std::unexpected(last_os_error("setsockopt SO_SNDTIMEO"));
  return {};
}

}  // namespace vorlane::platform
