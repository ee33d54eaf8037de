#include "vorlane/platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace vorlane::platform {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static one, not buf).
  const char* text = strerror_r(code, buf, sizeof(buf));
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string OsError::message() const {
  std::string tail = code != 0 ? os_error_text(code) : std::string("failed");
  if (what.empty()) return tail;
  return what + ": " + tail;
}

OsError last_os_error(std::string what) {
  return OsError{errno, std::move(what)};
}

}  // namespace vorlane::platform
