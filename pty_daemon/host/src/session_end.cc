#include "pty_host/session_end.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pty_host/activity_shadow.h"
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

std::expected<bool, std::string> child_has_exited(PtySession& session) {
  auto status = session.child->try_wait();
  if (!status)
    return std::unexpected(
        fmt::format("failed to poll PTY child {}: {}", session.id, status.error().message()));
  return status->has_value();
}

std::string not_reaped_text(const std::string& id) {
  return fmt::format("PTY session {} Job Object terminated but its child was not reaped within 2s", id);
}

void stop_listener(PtySession& session) {
  session.signal_stop();
  session.listener.reset();
  if (session.listener_done.valid()) (void)session.listener_done.wait_for(kListenerStopLimit);
}

void remove_reported_socket_file(const PtySession& session, bool report) {
  std::error_code ec;
  const std::filesystem::path path(session.socket_path);
  // Only a socket: a regular file (or anything else) that happens to carry the name is left alone.
  if (!std::filesystem::is_socket(std::filesystem::symlink_status(path, ec))) return;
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
  trace::ProcessExit exit =
      reaped && status ? reaper_process_exit(*status) : removal_process_exit(session.id, status);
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
  using KeeperState = platform::KeptProcessTree::KeeperState;
  const KeeperState keeper = session.job->keeper_state();
  // A keeper that is gone without ending the tree leaves it to the daemon, shell exited or not.
  if (*exited && keeper != KeeperState::kLost && keeper != KeeperState::kKilled) return {};
  const auto log_lost = [&] {
    log_line(fmt::format("⚠️ Process keeper of session {} ended unexpectedly; the daemon ends its tree",
                         session.id));
  };
  if (keeper == KeeperState::kLost) log_lost();
  auto killed = session.job->terminate(kTreeKillLimit);
  if (keeper == KeeperState::kRunning) {
    // The keeper was asked to end the tree: it did, missed the limit, or died meanwhile.
    const KeeperState after = session.job->keeper_state();
    if (after == KeeperState::kKilled) {
      log_line(fmt::format("⚠️ Process keeper of session {} did not end its tree in time; killed it",
                           session.id));
    } else if (after == KeeperState::kLost) {
      log_lost();
    }
  }
  if (!killed) {
    if (killed.error().code == ETIMEDOUT) return std::unexpected(not_reaped_text(session.id));
    if (killed.error().code == ESRCH)
      return std::unexpected(
          fmt::format("TerminateJobObject failed: the process keeper of session {} is gone", session.id));
    return std::unexpected(fmt::format("TerminateJobObject failed: {}", killed.error().message()));
  }
  const auto deadline = std::chrono::steady_clock::now() + kChildReapLimit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(not_reaped_text(session.id));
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
  finalize_pty_log_shadow(session->pty_log_shadow.get(), id);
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
  // An exited incarnation: the id alone could meanwhile name a new session (removed and created again).
  struct Exited {
    std::string id;
    std::uint64_t generation;
    bool keeper_lost;
  };
  std::vector<Exited> exited;
  {
    auto reg = registry.lock();
    for (auto& [id, session] : reg.sessions) {
      auto status = session->child->try_wait();
      if (!status) {
        log_line(fmt::format("⚠️ Reaper failed to poll PTY child {}: {}", id, status.error().message()));
        continue;
      }
      // A lost keeper leaves its shell to the daemon, which ends it with the tree. A keeper that is
      // stopped or traced cannot collect the shell that exited: ending the tree continues it (or kills it).
      const bool lost = session->job->keeper_state() == platform::KeptProcessTree::KeeperState::kLost;
      if (status->has_value() || lost || session->job->first_exit_unreported())
        exited.push_back({id, session->session_generation, lost && !status->has_value()});
    }
  }
  std::size_t handled = 0;
  for (const auto& [id, generation, keeper_lost] : exited) {
    SessionPtr session;
    {
      auto reg = registry.lock();
      auto it = reg.sessions.find(id);
      if (it != reg.sessions.end() && it->second->session_generation == generation)
        session = take_session(reg.sessions, id);
    }
    if (!session) continue;
    if (auto terminated = terminate_process_tree(*session); !terminated) {
      log_line(fmt::format("⚠️ Reaper straggler cleanup for {}: {}", id, terminated.error()));
    }
    stop_listener(*session);
    end_session_trace(*session, true);
    finalize_pty_log_shadow(session->pty_log_shadow.get(), id);
    remove_reported_socket_file(*session, false);
    out_line(keeper_lost ? fmt::format("🧹 Reaped session {} (process keeper lost)", id)
                         : fmt::format("🧹 Reaped session {} (shell exited)", id));
    hub.notify(SessionEventNotification{id, "closed", unix_time_s()});
    session.reset();
    ++handled;
  }
  OwnedChildren::reap_orphans();
  return handled;
}

}  // namespace vorlane::pty
