// Compact JSON text pieces for the host's own small records (session list rows, session events).
#pragma once

#include <string>
#include <string_view>

namespace vorlane::pty {

// Appends `text` (valid UTF-8) as a JSON string with the usual escapes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vorlane::pty
