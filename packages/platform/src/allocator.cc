#include "vorlane/platform/allocator.h"

#include <malloc.h>

namespace vorlane::platform {

void limit_allocator_arenas(int arenas) {
#if defined(M_ARENA_MAX)
  ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

}  // namespace vorlane::platform
