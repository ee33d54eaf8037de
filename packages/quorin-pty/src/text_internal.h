// Conversions used only inside the layer.
#pragma once

#include <string>
#include <string_view>

namespace quorin_pty {

// As wtf8_to_utf16, with U+FFFD for bytes that are not WTF-8.
std::u16string wtf8_to_utf16_lossy(std::string_view wtf8);

}  // namespace quorin_pty
