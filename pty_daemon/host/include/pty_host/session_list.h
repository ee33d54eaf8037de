// The "list-sessions" rows. One compact JSON object per session, members in this order:
//   id, daemonBootId, sessionGeneration, socketPath, rows, cols, clientCount, childPid (number or null),
//   idleMs, inputRejections, inputRejectionsStale,
// then, only for sessions that have them, the trace members
//   traceCaptureState, traceId?, traceNextEventSequence, traceCommittedEndExclusive, traceFailureCode?
// and the activity-log shadow's: ptyLogShadowMode, ptyLogShadowState, ptyLogShadowDroppedInputs,
// ptyLogShadowClassifiedBlocks, ptyLogShadowRowsWritten (these three while the shadow runs),
// ptyLogShadowFailureCode (when there is one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pty_host/activity_shadow.h"
#include "pty_host/session.h"
#include "pty_trace/status.h"

namespace vorlane::pty {

struct SessionListEntry {
  std::string id;
  std::string daemon_boot_id;
  std::uint64_t session_generation = 0;
  std::string socket_path;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint64_t client_count = 0;
  std::optional<std::uint32_t> child_pid;
  std::uint64_t idle_ms = 0;
  std::uint64_t input_rejections = 0;
  std::uint64_t input_rejections_stale = 0;
  std::optional<TraceRuntimeStatus> trace;
  std::optional<ShadowListMembers> pty_log_shadow;
};

// The caller holds the registry lock; `now_ms` is read once for the whole list.
SessionListEntry snapshot_session_entry(const std::string& id, PtySession& session, std::uint64_t now_ms);
void encode_session_list_entry(const SessionListEntry& entry, std::string& out);

}  // namespace vorlane::pty
