#include "pty_host/session_end.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pty_host/child_registry.h"
#include "pty_host/log.h"
#include "pty_host/session_identity.h"
#include "pty_trace/finalize.h"
#include "pty_trace/process_exit.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty {
namespace {

constexpr auto kChildReapLimit = std::chrono::seconds(2);
constexpr auto kChildPoll = std::chrono::milliseconds(20);
constexpr auto kTreeKillLimit = std::chrono::seconds(2);
constexpr auto kListenerStopLimit = std::chrono::seconds(2);

// Whether a process carries this incarnation's environment marker.
bool carries_marker(int pid, const PtySession& session) {
  const auto env = platform::read_process_environment(pid);
  if (!env) return false;
  auto has = [&](const std::string& entry) { return std::ranges::find(*env, entry) != env->end(); };
  return has("VORLANE_PTY_SESSION=" + session.id) &&
         has("VORLANE_PTY_DAEMON_BOOT_ID=" + session.daemon_boot_id) &&
         has(fmt::format("VORLANE_PTY_SESSION_GENERATION={}", session.session_generation));
}

// Sessions (process-tree roots) of descendants that left the shell's session: found by parentage while
// the chain is intact, and by the environment marker after their parent is gone.
std::set<int> escaped_sessions(const PtySession& session) {
  std::set<int> out;
  if (!session.job) return out;
  const int root_sid = session.job->session_id();
  auto processes = platform::list_processes();
  if (!processes) return out;
  std::set<int> members;
  for (const auto& p : *processes) {
    if (p.sid == root_sid) members.insert(p.pid);
  }
  bool grew = true;
  std::set<int> tree = members;
  while (grew) {
    grew = false;
    for (const auto& p : *processes) {
      if (!tree.contains(p.pid) && tree.contains(p.ppid)) {
        tree.insert(p.pid);
        grew = true;
      }
    }
  }
  for (const auto& p : *processes) {
    if (p.state == 'Z' || p.sid == root_sid || p.sid <= 1) continue;
    if (tree.contains(p.pid) || carries_marker(p.pid, session)) out.insert(p.sid);
  }
  return out;
}

// A process may be between fork and setsid while the tree is scanned, so the sweep repeats until a scan
// finds nothing.
void end_escaped_processes(const PtySession& session) {
  constexpr int kSweeps = 5;
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    const std::set<int> sessions = escaped_sessions(session);
    if (sessions.empty()) return;
    for (int sid : sessions) {
      platform::ProcessTree escaped(sid);
      (void)escaped.terminate(kTreeKillLimit);
    }
  }
}

std::expected<bool, std::string> child_has_exited(PtySession& session) {
  auto status = session.child->try_wait();
  if (!status)
    return std::unexpected(
        fmt::format("failed to poll PTY child {}: {}", session.id, status.error().message()));
  return status->has_value();
}

void stop_listener(PtySession& session) {
  session.signal_stop();
  session.listener.reset();
  if (session.listener_done.valid()) (void)session.listener_done.wait_for(kListenerStopLimit);
}

void remove_reported_socket_file(const PtySession& session, bool report) {
  std::error_code ec;
  const std::filesystem::path path(session.socket_path);
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  if (std::filesystem::remove(path, ec)) {
    debug_line(fmt::format("🧹 Removed socket file: {}", session.socket_path));
  } else if (report) {
    log_line(fmt::format("⚠️ Failed to remove socket file: {} (will become orphan)", ec.message()));
  }
}

// Records the exit in the session's trace and seals it (the reaper's exit for a shell that ended by
// itself, the removal's otherwise).
void end_session_trace(PtySession& session, bool reaped) {
  if (!session.trace_hub) return;
  std::optional<quorin_pty::PtyExitStatus> status;
  if (auto polled = session.child->try_wait(); polled && *polled) status = **polled;
  trace::ProcessExit exit = reaped && status ? reaper_process_exit(*status) : removal_process_exit(session.id, status);
  finalize_session_trace(session.trace_hub,
                         SessionTraceIdentity{session.id, session.daemon_boot_id, session.session_generation},
                         std::move(exit));
}

void put_back(SessionPtr session, SessionRegistry& registry) {
  auto reg = registry.lock();
  // Never replaces a newer session registered under the same id meanwhile.
  const std::string id = session->id;
  reg.sessions.try_emplace(id, std::move(session));
}

}  // namespace

std::expected<void, std::string> terminate_process_tree(PtySession& session) {
  auto exited = child_has_exited(session);
  if (!exited) return std::unexpected(exited.error());
  end_escaped_processes(session);
  if (*exited) return {};
  if (auto killed = session.job->terminate(kTreeKillLimit); !killed) {
    return std::unexpected(fmt::format("TerminateJobObject failed: {}", killed.error().message()));
  }
  // Whatever slipped out of the tree while it was being ended still carries the session's marker.
  end_escaped_processes(session);
  const auto deadline = std::chrono::steady_clock::now() + kChildReapLimit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format(
          "PTY session {} Job Object terminated but its child was not reaped within 2s", session.id));
    }
    auto done = child_has_exited(session);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    std::this_thread::sleep_for(kChildPoll);
  }
}

DaemonResponse close_session(SessionPtr session, SessionRegistry& registry, NotificationHub& hub,
                             CloseKind kind) {
  const std::string id = session->id;
  if (auto terminated = terminate_process_tree(*session); !terminated) {
    put_back(std::move(session), registry);
    DaemonResponse reply;
    reply.success = false;
    reply.session_id = id;
    reply.error = fmt::format("Failed to terminate PTY process tree: {}", terminated.error());
    return reply;
  }
  stop_listener(*session);
  end_session_trace(*session, false);
  debug_line(fmt::format("🛑 Signaled shutdown to session listener: {}", id));
  remove_reported_socket_file(*session, true);
  out_line(kind == CloseKind::kExactClose
               ? fmt::format("🗑️  Removed and reaped session: {} (exact close, socket file cleaned)", id)
               : fmt::format("🗑️  Removed and reaped session: {} (socket file cleaned)", id));
  hub.notify(SessionEventNotification{id, "closed", unix_time_s()});
  DaemonResponse reply;
  reply.success = true;
  reply.message = "Session process tree terminated and reaped";
  session.reset();
  return reply;
}

DaemonResponse handle_remove_session(const RemoveSessionRequest& request, SessionRegistry& registry,
                                     NotificationHub& hub) {
  SessionPtr session;
  {
    auto reg = registry.lock();
    session = take_session(reg.sessions, request.session_id);
  }
  if (!session) {
    DaemonResponse reply;
    reply.success = true;
    reply.message = "Session already absent";
    return reply;
  }
  return close_session(std::move(session), registry, hub, CloseKind::kRemove);
}

std::size_t reap_exited_sessions(SessionRegistry& registry, NotificationHub& hub) {
  std::vector<std::string> exited;
  {
    auto reg = registry.lock();
    for (auto& [id, session] : reg.sessions) {
      auto status = session->child->try_wait();
      if (!status) {
        log_line(fmt::format("⚠️ Reaper failed to poll PTY child {}: {}", id, status.error().message()));
      } else if (status->has_value()) {
        exited.push_back(id);
      }
    }
  }
  std::size_t handled = 0;
  for (const std::string& id : exited) {
    SessionPtr session;
    {
      auto reg = registry.lock();
      session = take_session(reg.sessions, id);
    }
    if (!session) continue;
    if (auto terminated = terminate_process_tree(*session); !terminated) {
      log_line(fmt::format("⚠️ Reaper straggler cleanup for {}: {}", id, terminated.error()));
    }
    stop_listener(*session);
    end_session_trace(*session, true);
    remove_reported_socket_file(*session, false);
    out_line(fmt::format("🧹 Reaped session {} (shell exited)", id));
    hub.notify(SessionEventNotification{id, "closed", unix_time_s()});
    session.reset();
    ++handled;
  }
  OwnedChildren::reap_orphans();
  return handled;
}

}  // namespace vorlane::pty
