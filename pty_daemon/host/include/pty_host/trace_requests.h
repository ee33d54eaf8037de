// Trace requests of the control pipe: "observe-trace" (the connection then carries observer frames),
// the initial observer of create-session, and the resize facts of a traced session.
#pragma once

#include <memory>

#include "pty_host/dispatcher.h"
#include "pty_trace/observers.h"

namespace vorlane::pty {

// Writes the reply line, then streams the observer's frames on the connection until the stream ends.
void serve_observer_on(ControlConnection& connection, ObserverAttachment attachment,
                       const DaemonResponse& reply);

// Always answers on the connection itself.
void handle_observe_trace(const ObserveTraceRequest& request, SessionRegistry& registry,
                          const std::shared_ptr<ControlConnection>& stream);

// Publishes the outcome of a resize to the session's trace (applied: status "resize-applied"; failed:
// "adapter-resize-failed" as a failure frame "resize-failed").
void publish_resize_fact(PtySession& session, std::uint16_t cols, std::uint16_t rows, bool applied);

}  // namespace vorlane::pty
