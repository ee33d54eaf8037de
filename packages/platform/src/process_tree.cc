#include "vorlane/platform/process_tree.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "live_keepers.h"
#include "proc_stat.h"

namespace vorlane::platform {
namespace {

constexpr std::chrono::milliseconds kFirstRescanDelay{1};
constexpr std::chrono::milliseconds kLongestRescanDelay{20};

bool is_dead_state(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

struct Member {
  int pid;
  int pgid;
};

// Live members of session `sid`.
std::vector<Member> live_members(int sid) {
  std::vector<Member> out;
  auto pids = internal::list_pids();
  if (!pids) return out;
  for (int pid : *pids) {
    auto st = internal::read_proc_stat(pid);
    if (st && st->sid == sid && !is_dead_state(st->state)) out.push_back({pid, st->pgid});
  }
  return out;
}

// A session we may never signal: none, init's, or the one this process belongs to.
bool is_protected_session(int sid) {
  return sid <= 1 || sid == ::getsid(0);
}

}  // namespace

ProcessTree::ProcessTree(int session_leader) : sid_(session_leader) {}

ProcessTree::ProcessTree(ProcessTree&& other) noexcept
    : sid_(std::exchange(other.sid_, -1)), terminated_(std::exchange(other.terminated_, true)) {}

ProcessTree& ProcessTree::operator=(ProcessTree&& other) noexcept {
  if (this != &other) {
    if (!terminated_ && sid_ > 0) (void)terminate();
    sid_ = std::exchange(other.sid_, -1);
    terminated_ = std::exchange(other.terminated_, true);
  }
  return *this;
}

ProcessTree::~ProcessTree() {
  if (!terminated_ && sid_ > 0) (void)terminate();
}

std::size_t ProcessTree::live_member_count() const {
  if (is_protected_session(sid_)) return 0;
  return live_members(sid_).size();
}

std::expected<void, OsError> ProcessTree::terminate(std::chrono::milliseconds limit) {
  if (is_protected_session(sid_)) {
    return std::unexpected(OsError{EPERM, "terminate process tree " + std::to_string(sid_)});
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto delay = kFirstRescanDelay;
  while (true) {
    auto members = live_members(sid_);
    if (members.empty()) {
      terminated_ = true;
      return {};
    }
    std::set<int> groups;
    for (const Member& m : members) {
      if (m.pgid > 1) groups.insert(m.pgid);
    }
    for (int pgid : groups) ::kill(-pgid, SIGKILL);
    for (const Member& m : members) ::kill(m.pid, SIGKILL);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(OsError{ETIMEDOUT, "terminate process tree " + std::to_string(sid_)});
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(delay, deadline - now));
    delay = std::min(delay * 2, kLongestRescanDelay);
  }
}

std::expected<void, OsError> become_child_subreaper() {
  internal::note_foreign_children();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return std::unexpected(last_os_error("prctl(PR_SET_CHILD_SUBREAPER)"));
  }
  return {};
}

std::size_t reap_orphans(std::span<const int> keep) {
  auto pids = internal::list_pids();
  if (!pids) return 0;
  const int self = ::getpid();
  std::vector<int> exited;
  for (int pid : *pids) {
    if (std::find(keep.begin(), keep.end(), pid) != keep.end()) continue;
    auto st = internal::read_proc_stat(pid);
    if (st && st->ppid == self && st->state == 'Z') exited.push_back(pid);
  }
  // A keeper being started is not listed yet: it is never taken for an orphan.
  const auto no_start = internal::wait_until_keepers_listed();
  if (!no_start.owns_lock()) return 0;
  internal::note_foreign_adoptions();
  std::size_t reaped = 0;
  for (int pid : exited) {
    // A keeper is signalled by its pid while it is listed: only its tree reaps it.
    if (internal::reap_unless_live_keeper(pid)) ++reaped;
  }
  return reaped;
}

}  // namespace vorlane::platform
