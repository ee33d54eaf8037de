// The exit records a session's end writes into its trace.
//
//                      reaper (the shell exited)          removal (remove-session, exact close, shutdown)
//   disposition        natural, or signaled with a signal  forced
//   exit_code          the code, when there is no signal   the code, when a status is known without signal
//   signal             first 96 characters of the signal   the same, when known
//   platform_status    absent                              "process-tree-terminated" when no status is known
//   observed_by        process_owned                       process_owned
//   termination_action_ref  absent                         "action://pty-daemon/remove/{session id}", or
//                                                          ".../shutdown/{session id}" at the daemon's end
// A creation that fails after its trace started ends it with a forced exit, platform status
// "session-startup-aborted" and "action://pty-daemon/startup-abort/{session id}".
#pragma once

#include <optional>
#include <string_view>

#include "quorin_pty/pty.h"
#include "terminal_trace_contract/records.h"

namespace vorlane::pty {

trace::ProcessExit reaper_process_exit(const quorin_pty::PtyExitStatus& status);
// What forced a session's end: a request to remove it, or the daemon's shutdown.
enum class ForcedEnd { kRemoval, kShutdown };

trace::ProcessExit removal_process_exit(std::string_view session_id,
                                        const std::optional<quorin_pty::PtyExitStatus>& status,
                                        ForcedEnd cause = ForcedEnd::kRemoval);
trace::ProcessExit startup_abort_process_exit(std::string_view session_id);

}  // namespace vorlane::pty
