#include "vorlane/platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace vorlane::platform {

void set_current_thread_name(std::string_view name) {
  const std::string os_name(name.substr(0, kThreadNameBytes));
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace vorlane::platform
