#include "vorlane/platform/locale.h"

#include <locale.h>

namespace vorlane::platform {

bool locale_available(const std::string& name) {
  locale_t loaded = newlocale(LC_ALL_MASK, name.c_str(), locale_t{});
  if (loaded == locale_t{}) return false;
  freelocale(loaded);
  return true;
}

}  // namespace vorlane::platform
