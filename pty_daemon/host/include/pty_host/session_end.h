// The end of a session: "remove-session", an exact close and the reaper. Whoever takes the session out
// of the registry ends it alone, without the registry lock: terminates its process tree (also
// descendants that left the tree with setsid, found by the session's environment marker), stops its
// listener (whose socket is then removed), reports on standard output and pushes "closed".
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "pty_host/notification_hub.h"
#include "pty_host/session.h"
#include "pty_protocol/request.h"
#include "pty_protocol/response.h"

namespace vorlane::pty {

std::expected<void, std::string> terminate_process_tree(PtySession& session);

enum class CloseKind { kRemove, kExactClose };

// `session` is already out of the registry. On a failed termination it goes back (only if no newer
// session took its id meanwhile) and the reply says so.
DaemonResponse close_session(SessionPtr session, SessionRegistry& registry, NotificationHub& hub,
                             CloseKind kind);

DaemonResponse handle_remove_session(const RemoveSessionRequest& request, SessionRegistry& registry,
                                     NotificationHub& hub);

// One reaper pass: collects sessions whose shell has exited, then reaps escaped orphans.
std::size_t reap_exited_sessions(SessionRegistry& registry, NotificationHub& hub);

}  // namespace vorlane::pty
