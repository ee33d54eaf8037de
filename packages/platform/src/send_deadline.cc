#include "vorlane/platform/send_deadline.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace vorlane::platform {

namespace {

std::expected<void, OsError> set_deadline(LocalConnection& connection, int option, const char* what,
                                          std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds.count());
  tv.tv_usec = static_cast<suseconds_t>((limit - seconds).count() * 1000);
  if (::setsockopt(connection.fd(), SOL_SOCKET, option, &tv, sizeof(tv)) != 0)
    return std::unexpected(last_os_error(what));
  return {};
}

}  // namespace

std::expected<void, OsError> set_send_deadline(LocalConnection& connection, std::chrono::milliseconds limit) {
  return set_deadline(connection, SO_SNDTIMEO, "setsockopt SO_SNDTIMEO", limit);
}

std::expected<void, OsError> set_receive_deadline(LocalConnection& connection,
                                                  std::chrono::milliseconds limit) {
  return set_deadline(connection, SO_RCVTIMEO, "setsockopt SO_RCVTIMEO", limit);
}

}  // namespace vorlane::platform
