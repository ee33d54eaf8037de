#include "vorlane/platform/current_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace vorlane::platform {
namespace {

constexpr int kLowestNice = 19;

}  // namespace

void set_current_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, kThreadNameBytes));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::expected<void, OsError> make_current_thread_background() {
  // On Linux a thread id names one thread for setpriority.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLowestNice) != 0)
    return std::unexpected(last_os_error("setpriority"));
  return {};
}

}  // namespace vorlane::platform
