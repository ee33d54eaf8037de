// Whether the C library can load a locale by name.
#pragma once

#include <string>

namespace vorlane::platform {

// True when every category of the locale `name` (e.g. "en_US.UTF-8") can be loaded on this machine.
// Asks the C library directly (no listing of installed locales); the process's own locale is unchanged.
bool locale_available(const std::string& name);

}  // namespace vorlane::platform
