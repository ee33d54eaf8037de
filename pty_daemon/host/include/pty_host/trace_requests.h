// Trace requests of the control pipe: "observe-trace" (the connection then carries observer frames),
// the initial observer of create-session, and the resize facts of a traced session.
#pragma once

#include <memory>

#include "pty_host/dispatcher.h"
#include "pty_trace/observers.h"

namespace vorlane::pty {

// Writes the reply line, then streams the observer's frames on the connection until the stream ends
// (or `streams` end it), and closes the connection.
void serve_observer_on(ControlConnection& connection, ObserverAttachment attachment,
                       const DaemonResponse& reply, ObserverStreams& streams);

// Always answers on the connection itself.
void handle_observe_trace(const ObserveTraceRequest& request, SessionRegistry& registry,
                          ObserverStreams& streams, const std::shared_ptr<ControlConnection>& stream);

// "attributed-write": input on behalf of an attributed controller, recorded as an input action with its
// "controlled" relation when the session is traced. A repeated request (same action id, same writer
// claims, same input bytes) is answered from its stored receipt; a different request under a used action
// id is refused.
DaemonResponse handle_attributed_write(const AttributedWriteRequest& request, SessionRegistry& registry);

// "commit-observation-bundle": checked against the renderer's proof and the observer's delivery audit,
// then committed through the trace worker.
DaemonResponse handle_commit_observation_bundle(const CommitObservationBundleRequest& request,
                                                SessionRegistry& registry);

// Publishes the outcome of a resize to the session's trace (applied: status "resize-applied"; failed:
// "adapter-resize-failed" as a failure frame "resize-failed").
void publish_resize_fact(PtySession& session, std::uint16_t cols, std::uint16_t rows, bool applied);

}  // namespace vorlane::pty
