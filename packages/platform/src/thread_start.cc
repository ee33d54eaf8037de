#include "vorlane/platform/thread_start.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <memory>

namespace vorlane::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kBuildStackFactor = kSanitizerStackFactor;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kBuildStackFactor = kSanitizerStackFactor;
#else
constexpr std::size_t kBuildStackFactor = 1;
#endif
#else
constexpr std::size_t kBuildStackFactor = 1;
#endif

extern "C" void* run_thread_body(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> body(static_cast<std::move_only_function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Destroys the attributes however start_detached_thread leaves.
struct ThreadAttributes {
  pthread_attr_t attr;
  int init_error = pthread_attr_init(&attr);
  ~ThreadAttributes() {
    if (init_error == 0) pthread_attr_destroy(&attr);
  }
};

}  // namespace

std::size_t effective_stack_bytes(std::size_t stack_bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t bytes = stack_bytes * kBuildStackFactor;
  if (bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN)) bytes = PTHREAD_STACK_MIN;
  return (bytes + page - 1) / page * page;
}

std::expected<void, OsError> start_detached_thread(std::size_t stack_bytes,
                                                   std::move_only_function<void()> body) {
  ThreadAttributes attributes;
  if (attributes.init_error != 0) return std::unexpected(OsError{attributes.init_error, "pthread_attr_init"});
  if (int e = pthread_attr_setstacksize(&attributes.attr, effective_stack_bytes(stack_bytes)); e != 0)
    return std::unexpected(OsError{e, "pthread_attr_setstacksize"});
  if (int e = pthread_attr_setdetachstate(&attributes.attr, PTHREAD_CREATE_DETACHED); e != 0)
    return std::unexpected(OsError{e, "pthread_attr_setdetachstate"});
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  pthread_t thread;
  if (int e = pthread_create(&thread, &attributes.attr, run_thread_body, owned.get()); e != 0)
    return std::unexpected(OsError{e, "pthread_create"});
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace vorlane::platform
