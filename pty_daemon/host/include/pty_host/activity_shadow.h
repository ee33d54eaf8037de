// The session's slot for its activity-log shadow (sessions whose shadow mode is not "off"): the mode, and
// either the running shadow or the code of its failed start. The output thread hands it every chunk; the
// listing reads its status; the session's end shuts it down within 2 s.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty_log/shadow.h"
#include "pty_log/trigger.h"
#include "pty_protocol/response.h"
#include "pty_protocol/trace_capture.h"

namespace vorlane::pty {

inline constexpr std::string_view kShadowStartFailed = "pty_log_shadow_start_failed";

struct PtyLogShadowSlot {
  std::mutex mu;
  PtyLogShadowMode mode = PtyLogShadowMode::off;
  std::optional<std::string> start_failure_code;
  std::optional<std::string> start_failure_text;
  std::optional<pty_log::PtyLogShadow> shadow;  // taken out when the session ends
};

// The shadow's members of a list-sessions row, members 17 to 22 in order.
struct ShadowListMembers {
  std::string mode;
  std::string state;
  std::optional<std::uint64_t> dropped_inputs;
  std::optional<std::uint64_t> classified_blocks;
  std::optional<std::uint64_t> rows_written;
  std::optional<std::string> failure_code;
};

// Starts the shadow of a new session (for legacy_write the activity database path is prepared first).
// Mode off gives no slot; a failed start gives a slot with its failure code, and the session goes on.
std::shared_ptr<PtyLogShadowSlot> start_session_shadow(const std::string& session_id, PtyLogShadowMode mode);
// What the create-session reply says of the shadow.
PtyLogShadowStatusWire shadow_outcome(PtyLogShadowSlot& slot);

// Whether the slot holds a shadow that is active or degraded (its output must then be read).
bool shadow_running(PtyLogShadowSlot* slot);
// Hands one chunk of output to a running shadow; never waits.
void feed_shadow_output(PtyLogShadowSlot* slot, std::string_view chunk,
                        const pty_log::PtyLogTrigger& trigger);
// Shuts the shadow down (2 s at most); a degraded or abandoned end is logged.
void finalize_pty_log_shadow(PtyLogShadowSlot* slot, const std::string& session_id);
struct SessionShadow {
  PtyLogShadowSlot* slot = nullptr;
  std::string session_id;
};
// finalize_pty_log_shadow for each at once (the daemon's shutdown): every shadow reads the end of its
// output and stores what waited for it within its own 2 s, and each worker that ended is joined.
void finalize_pty_log_shadows(const std::vector<SessionShadow>& shadows);

ShadowListMembers shadow_list_members(PtyLogShadowSlot& slot);

}  // namespace vorlane::pty
