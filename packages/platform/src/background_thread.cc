#include "vorlane/platform/background_thread.h"

#include <sys/resource.h>
#include <unistd.h>

namespace vorlane::platform {
namespace {

constexpr int kLowestNice = 19;

}  // namespace

std::expected<void, OsError> make_current_thread_background() {
  // On Linux a thread id names one thread for setpriority.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLowestNice) != 0)
    return std::unexpected(last_os_error("setpriority"));
  return {};
}

}  // namespace vorlane::platform
