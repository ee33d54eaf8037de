#include "vorlane/platform/send_room.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace vorlane::platform {
namespace {

// A write is split into parts, each admitted while the bytes queued (counted with their bookkeeping,
// which can be as large again) are below the buffer's size: half the free space, less this, is safe.
constexpr std::size_t kBookkeeping = 4096;

std::size_t safe_room(std::size_t free_bytes) {
  const std::size_t half = free_bytes / 2;
  return half > kBookkeeping ? half - kBookkeeping : 0;
}

}  // namespace

std::expected<SendRoom, OsError> send_room(const LocalConnection& connection) {
  int buffer = 0;
  socklen_t len = sizeof(buffer);
  if (::getsockopt(connection.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, &len) != 0)
    return std::unexpected(last_os_error("getsockopt SO_SNDBUF"));
  int queued = 0;
  if (::ioctl(connection.fd(), SIOCOUTQ, &queued) != 0)
    return std::unexpected(last_os_error("ioctl SIOCOUTQ"));
  const auto size = static_cast<std::size_t>(buffer > 0 ? buffer : 0);
  const auto used = static_cast<std::size_t>(queued > 0 ? queued : 0);
  return SendRoom{safe_room(size > used ? size - used : 0), safe_room(size), used};
}

}  // namespace vorlane::platform
