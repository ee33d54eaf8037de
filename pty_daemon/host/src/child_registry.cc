#include "pty_host/child_registry.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "pty_host/log.h"
#include "vorlane/platform/kept_process_tree.h"
#include "vorlane/platform/os_error.h"
#include "vorlane/platform/process_tree.h"

namespace vorlane::pty {
namespace {

std::shared_mutex g_spawn_mu;
std::mutex g_set_mu;
std::set<int>& owned() {
  static std::set<int> pids;
  return pids;
}

}  // namespace

OwnedChildren::SpawnScope::SpawnScope() {
  g_spawn_mu.lock_shared();
}
OwnedChildren::SpawnScope::~SpawnScope() {
  g_spawn_mu.unlock_shared();
}

void OwnedChildren::add(int pid) {
  std::lock_guard<std::mutex> lock(g_set_mu);
  owned().insert(pid);
}

void OwnedChildren::remove(int pid) {
  std::lock_guard<std::mutex> lock(g_set_mu);
  owned().erase(pid);
}

std::size_t OwnedChildren::reap_orphans() {
  // A spawn may wait a long while (on a folder that does not answer, say): the orphans wait for a pass
  // without one, and the reaper goes on with its sessions meanwhile.
  std::unique_lock<std::shared_mutex> no_spawn(g_spawn_mu, std::try_to_lock);
  if (!no_spawn.owns_lock()) return 0;
  std::vector<int> keep;
  {
    std::lock_guard<std::mutex> lock(g_set_mu);
    keep.assign(owned().begin(), owned().end());
  }
  return platform::reap_orphans(keep);
}

void log_process_keeper() {
  using platform::KeptProcessTree;
  if (const auto& program = KeptProcessTree::default_keeper_program()) {
    log_line(fmt::format("🛡️ Process keeper: {}", program->string()));
    return;
  }
  const auto path = KeptProcessTree::keeper_program_path();
  const int err = path && ::access(path->c_str(), X_OK) != 0 ? errno : ENOENT;
  log_line(fmt::format("⚠️ Process keeper {} cannot be run ({}); sessions use a forked process keeper",
                       path ? path->string() : std::string("program"), platform::os_error_text(err)));
}

}  // namespace vorlane::pty
