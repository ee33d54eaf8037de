// Errors of the platform layer: an errno value with a short note of what was being done.
#pragma once

#include <string>

namespace vorlane::platform {

struct OsError {
  int code = 0;      // errno value; 0 when the failure did not come from the system
  std::string what;  // what was being done, e.g. "bind /run/user/1000/vorlane/x"

  // "<what>: <system text> (os error <code>)"; just the part after "<what>: " when `what` is empty.
  std::string message() const;
};

// The system's text for an errno value, then " (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// An OsError for errno as it stands now.
OsError last_os_error(std::string what);

}  // namespace vorlane::platform
