// Process-tree containment standing in for a kill-on-close job object.
//
// The tree is the session of a child that called setsid() (its session id is its pid). Terminating it
// sends SIGKILL to every process group of that session and to every process whose session id is the
// child's pid (read from /proc), and repeats until none but zombies is left. Releasing a tree that was
// not terminated terminates it too. A member that starts a session of its own is not found here: a tree
// that must be held wherever its members go is a KeptProcessTree (kept_process_tree.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>

#include "vorlane/platform/os_error.h"

namespace vorlane::platform {

class ProcessTree {
 public:
  // Contains the session led by `session_leader` (a pid that is its own session id).
  explicit ProcessTree(int session_leader);
  ProcessTree(ProcessTree&&) noexcept;
  ProcessTree& operator=(ProcessTree&&) noexcept;
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  ~ProcessTree();

  // Kills the whole tree; fails with ETIMEDOUT when live members remain after `limit`.
  std::expected<void, OsError> terminate(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Live (non-zombie) members right now.
  std::size_t live_member_count() const;
  int session_id() const { return sid_; }

 private:
  int sid_ = -1;
  bool terminated_ = false;
};

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER), so orphaned descendants are
// re-parented to it and can be reaped. The children it has by then (left by whoever started it) are never
// taken for members of a lost keeper's tree (kept_process_tree.h).
std::expected<void, OsError> become_child_subreaper();

// Reaps every exited child that nobody waits for by pid (waitpid(-1, WNOHANG) loop over zombies not in
// `keep`); returns how many were reaped. Children whose pid is listed in `keep` are left alone, and so
// are live keepers and their first processes (kept_process_tree.h); a keeper being started is waited for
// the moment until it is listed (the pass is skipped should that take long). Children handed over by
// whoever started this process are noted as none of the trees' on the way.
std::size_t reap_orphans(std::span<const int> keep = {});

}  // namespace vorlane::platform
