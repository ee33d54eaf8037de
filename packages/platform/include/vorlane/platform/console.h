// Console code pages and keyboard layouts: nothing to do on POSIX.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vorlane::platform {

// Input and output code page 65001: a no-op here (the terminal speaks UTF-8); always succeeds.
void set_console_utf8();

// Always false here.
bool keyboard_layout_switch_available();

// Fails with "keyboard layout switching is not available on this platform" (the caller logs it).
std::expected<void, std::string> switch_keyboard_layout(std::string_view layout_id);

}  // namespace vorlane::platform
