#include "quorin_pty/error.h"

#include "vorlane/platform/os_error.h"

namespace quorin_pty {

std::string os_error_text(int code) {
  return vorlane::platform::os_error_text(code);
}

PtyError os_error(int code) {
  return PtyError{os_error_text(code), std::nullopt, code};
}

PtyError os_error_with(std::string text, int code) {
  return PtyError{std::move(text), os_error_text(code), code};
}

}  // namespace quorin_pty
