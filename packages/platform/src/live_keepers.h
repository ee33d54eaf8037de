// The keepers this process has started and still holds (kept_process_tree.cc), as the orphan reaper sees
// them.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace vorlane::platform::internal {

// Reaps child `pid` if it has exited, unless it is a live keeper or the first process of a live tree (its
// tree reaps those). Returns whether it was reaped.
bool reap_unless_live_keeper(int pid);

// Holds off the start of keepers until those being started are listed (waiting briefly); the lock is not
// owned when they were not listed in time.
std::unique_lock<std::shared_mutex> wait_until_keepers_listed();

// Notes the children handed to this process while every keeper it holds still runs as none of its trees'
// (whoever started this process started them), unless they carry this process's own mark, and the living
// descendants of those noted so far: a take-over leaves them alone. Call with the start lock held exclusively
// (wait_until_keepers_listed): no keeper is being started and no tree is taken over meanwhile.
void note_foreign_adoptions();

// Notes the children this process has now, and their descendants, as none of its trees' (whoever started
// this process started them): a take-over leaves them alone. Called once, when this process becomes a child
// subreaper.
void note_foreign_children();

}  // namespace vorlane::platform::internal
