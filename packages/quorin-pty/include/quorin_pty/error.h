// Errors of the pseudo-console layer: a display text and, where there is one, a cause.
#pragma once

#include <optional>
#include <string>

namespace quorin_pty {

struct PtyError {
  std::string text;                  // the display text
  std::optional<std::string> cause;  // display text of the error underneath, if any
  int os_code = 0;                   // errno when the error (or its cause) came from the system

  const std::string& message() const { return text; }
};

// "<system text> (os error <code>)".
std::string os_error_text(int code);

// An error whose display text is the system's text for `code`.
PtyError os_error(int code);

// An error with `text`, caused by the system error `code`.
PtyError os_error_with(std::string text, int code);

}  // namespace quorin_pty
