// Shells the daemon waits for itself. The daemon is a child subreaper, so descendants that escape a
// session's tree end up as its children; the orphan reaper collects those, but never a shell listed here
// (that would take the session's exit status) nor a keeper being started (the pass waits the moment until
// it is listed).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "vorlane/platform/instance_mark.h"

namespace vorlane::pty {

class OwnedChildren {
 public:
  static void add(int pid);
  static void remove(int pid);
  // Reaps exited children that are not listed; returns how many.
  static std::size_t reap_orphans();
};

// Marks what this daemon starts as its own (application `app`, the pipe folder, this instance) and ends
// every process that an earlier daemon for the same application, pipe folder and user left when it was
// killed with its keepers (one still running, or one that ended cleanly, keeps its own); logs how many.
// Returns this daemon's instance file, held for as long as it runs (end_cleanly() once every session's
// tree has been ended at shutdown); nullopt when it could not be made. Called once at start.
std::optional<platform::LiveInstance> end_processes_left_by_earlier_daemon(std::string_view app);

// Logs which process keeper holds the sessions' trees: the keeper program beside the daemon, or (when it
// is missing or cannot be run) a forked keeper. Called once at start.
void log_process_keeper();

}  // namespace vorlane::pty
