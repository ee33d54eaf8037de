// Errors of the pseudo-console layer: a display text and, where there is one, a cause.
#pragma once

#include <optional>
#include <string>

namespace quorin_pty {

struct PtyError {
  std::string text;                  // the display text
  std::optional<std::string> cause;  // display text of the error underneath, if any
  int os_code = 0;                   // errno when the error (or its cause) came from the system
  // A start that ran out of time and left its keeper running with a process it cannot end yet (one that
  // waits on a file system which took its request and never answers): the keeper's pid; 0 otherwise.
  int waiting_keeper = 0;

  const std::string& message() const { return text; }
};

// "<system text> (os error <code>)".
std::string os_error_text(int code);

// An error whose display text is the system's text for `code`.
PtyError os_error(int code);

// An error with `text`, caused by the system error `code`.
PtyError os_error_with(std::string text, int code);

}  // namespace quorin_pty
