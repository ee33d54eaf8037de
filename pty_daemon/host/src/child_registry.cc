#include "pty_host/child_registry.h"

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "pty_host/log.h"
#include "vorlane/platform/instance_mark.h"
#include "vorlane/platform/kept_process_tree.h"
#include "vorlane/platform/os_error.h"
#include "vorlane/platform/pipe_name.h"
#include "vorlane/platform/process_tree.h"

namespace vorlane::pty {
namespace {

// The kind of daemon in the mark its processes carry.
constexpr std::string_view kDaemonKind = "pty-daemon";
// Ending what an earlier daemon left takes a moment; one that cannot be ended is not waited for longer.
constexpr auto kLeftProcessesLimit = std::chrono::seconds(3);

std::mutex g_set_mu;
std::set<int>& owned() {
  static std::set<int> pids;
  return pids;
}

}  // namespace

void OwnedChildren::add(int pid) {
  std::lock_guard<std::mutex> lock(g_set_mu);
  owned().insert(pid);
}

void OwnedChildren::remove(int pid) {
  std::lock_guard<std::mutex> lock(g_set_mu);
  owned().erase(pid);
}

std::size_t OwnedChildren::reap_orphans() {
  std::vector<int> keep;
  {
    std::lock_guard<std::mutex> lock(g_set_mu);
    keep.assign(owned().begin(), owned().end());
  }
  return platform::reap_orphans(keep);
}

std::optional<platform::LiveInstance> end_processes_left_by_earlier_daemon(std::string_view app) {
  const auto folder = platform::pipe_dir();
  const std::string identity = fmt::format("{}\n{}", app, folder.string());
  const auto mark = platform::InstanceMark::of_this_process(kDaemonKind, identity);
  if (!mark) {
    log_line("⚠️ Could not mark this daemon's processes: its start time cannot be read");
    return std::nullopt;
  }
  std::optional<platform::LiveInstance> live;
  if (auto held = platform::LiveInstance::hold(folder, *mark)) {
    live = std::move(*held);
  } else {
    log_line(
        fmt::format("⚠️ Could not make this daemon's instance file ({}): a daemon started after it "
                    "killed leaves what it left alone",
                    held.error().message()));
  }
  platform::set_own_instance_mark(*mark);
  const auto left = platform::end_left_processes(*mark, folder, kLeftProcessesLimit);
  if (left.ended > 0) {
    log_line(fmt::format("🧹 Ended {} {} left by an earlier daemon", left.ended,
                         left.ended == 1 ? "process" : "processes"));
  }
  if (left.unkillable > 0)
    log_line(fmt::format("⚠️ {} of them did not end yet (waiting on a file system?)", left.unkillable));
  return live;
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
