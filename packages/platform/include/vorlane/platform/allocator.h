// Tuning of the process's memory allocator.
//
// The allocator gives threads that allocate at the same time separate arenas, up to eight per core. A
// daemon with hundreds of mostly idle threads gains little from that and pays for it: every arena keeps
// pages of its own resident, and every fork write-protects each arena's lock, so the parent and the child
// each copy one page per arena before the child can exec.
#pragma once

namespace vorlane::platform {

// Caps the number of allocator arenas of this process. Call it at start-up, before other threads run.
void limit_allocator_arenas(int arenas);

}  // namespace vorlane::platform
