// Shells the daemon waits for itself. The daemon is a child subreaper, so descendants that escape a
// session's tree end up as its children; the orphan reaper collects those, but never a shell listed here
// (that would take the session's exit status) and never while a spawn is under way (that pass is
// skipped).
#pragma once

#include <cstddef>

namespace vorlane::pty {

class OwnedChildren {
 public:
  // Held around a spawn until the new child's pid is added.
  class SpawnScope {
   public:
    SpawnScope();
    ~SpawnScope();
    SpawnScope(const SpawnScope&) = delete;
    SpawnScope& operator=(const SpawnScope&) = delete;
  };

  static void add(int pid);
  static void remove(int pid);
  // Reaps exited children that are not listed; returns how many. Does nothing while a spawn is under way.
  static std::size_t reap_orphans();
};

// Logs which process keeper holds the sessions' trees: the keeper program beside the daemon, or (when it
// is missing or cannot be run) a forked keeper. Called once at start.
void log_process_keeper();

}  // namespace vorlane::pty
