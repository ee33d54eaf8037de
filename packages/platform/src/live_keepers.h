// The keepers this process has started and still holds (kept_process_tree.cc), as the orphan reaper sees
// them.
#pragma once

namespace vorlane::platform::internal {

// Reaps child `pid` if it has exited, unless it is a live keeper or the first process of a live tree (its
// tree reaps those). Returns whether it was reaped.
bool reap_unless_live_keeper(int pid);

// Notes the children this process has now as none of its trees' (whoever started this process started
// them): a take-over leaves them alone. Called once, when this process becomes a child subreaper.
void note_foreign_children();

}  // namespace vorlane::platform::internal
