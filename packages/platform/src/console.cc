#include "vorlane/platform/console.h"

namespace vorlane::platform {

void set_console_utf8() {}

bool keyboard_layout_switch_available() {
  return false;
}

std::expected<void, std::string> switch_keyboard_layout(std::string_view) {
  return std::unexpected(std::string("keyboard layout switching is not available on this platform"));
}

}  // namespace vorlane::platform
