#include "pty_trace/process_exit.h"

#include <fmt/format.h>

#include "terminal_trace_contract/text_rules.h"

namespace vorlane::pty {
namespace {

constexpr std::size_t kSignalChars = 96;

void fill_status(trace::ProcessExit& exit, const quorin_pty::PtyExitStatus& status) {
  if (status.signal) {
    exit.signal = std::string(trace::utf8_prefix_chars(*status.signal, kSignalChars));
  } else {
    exit.exit_code = status.code;
  }
}

}  // namespace

trace::ProcessExit reaper_process_exit(const quorin_pty::PtyExitStatus& status) {
  trace::ProcessExit exit;
  exit.disposition = status.signal ? trace::ExitDisposition::signaled : trace::ExitDisposition::natural;
  fill_status(exit, status);
  exit.observed_by = trace::ExitObservedBy::process_owned;
  return exit;
}

trace::ProcessExit removal_process_exit(std::string_view session_id,
                                        const std::optional<quorin_pty::PtyExitStatus>& status,
                                        ForcedEnd cause) {
  trace::ProcessExit exit;
  exit.disposition = trace::ExitDisposition::forced;
  if (status) {
    fill_status(exit, *status);
  } else {
    exit.platform_status = "process-tree-terminated";
  }
  exit.observed_by = trace::ExitObservedBy::process_owned;
  exit.termination_action_ref = fmt::format(
      "action://pty-daemon/{}/{}", cause == ForcedEnd::kShutdown ? "shutdown" : "remove", session_id);
  return exit;
}

trace::ProcessExit startup_abort_process_exit(std::string_view session_id) {
  trace::ProcessExit exit;
  exit.disposition = trace::ExitDisposition::forced;
  exit.platform_status = "session-startup-aborted";
  exit.observed_by = trace::ExitObservedBy::process_owned;
  exit.termination_action_ref = fmt::format("action://pty-daemon/startup-abort/{}", session_id);
  return exit;
}

}  // namespace vorlane::pty
