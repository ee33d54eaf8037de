// Session creation: a checked, unique id; a pseudo-terminal; the shell contained in its own process
// tree; the session registered and its listener running. Every failure undoes what was started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pty_host/session.h"
#include "pty_protocol/request.h"
#include "pty_protocol/response.h"
#include "pty_trace/observers.h"
#include "quorin_pty/cmd_builder.h"

namespace vorlane::pty {

// APP_ID: set once at start-up ("default" until then).
const std::string& app_id();
void set_app_id(std::string id);

struct CreatedSession {
  std::string socket_path;
  std::string daemon_boot_id;
  std::uint64_t session_generation = 0;
  std::optional<std::string> observer_unavailable_reason;
  std::optional<TraceActivationReceiptWire> activation_receipt;
  std::optional<PtyLogShadowStatusWire> pty_log_shadow;  // absent for shadow mode off
  std::optional<ObserverAttachment> observer;            // the initial trace observer, to be served
};

// Look-ups of working folders in progress, one per folder. A creation waits at most kFolderLookupLimit
// for its folder; a file system that has not answered by then (a mount whose server went away) fails the
// creation, and the look-up goes on on a thread of its own until the file system answers. A creation for
// a folder already being looked at waits on that look-up, so a dead mount holds one thread per folder
// and creations elsewhere go on. At most kMaxFolderLookups folders are looked at at once, a guard on the
// threads: past that a creation for another folder fails at once.
inline constexpr std::chrono::seconds kFolderLookupLimit{30};
inline constexpr std::size_t kMaxFolderLookups = 64;

class FolderLookups {
 public:
  // Decides the folder `cmd` starts in (CmdBuilder::resolve_current_directory) within the limit.
  std::expected<void, std::string> resolve(quorin_pty::CmdBuilder& cmd);

  // A start of `cmd` that ran out of time left its keeper `keeper` running with a process that waits on
  // the file system of its folder or program. Until that keeper is gone, a start of the same program in
  // the same folder fails at once (start_refusal) instead of leaving two more processes waiting.
  void note_waiting_start(const quorin_pty::CmdBuilder& cmd, int keeper);
  std::optional<std::string> start_refusal(const quorin_pty::CmdBuilder& cmd);

 private:
  struct Lookup;
  void finish(const std::string& question, Lookup& lookup, quorin_pty::CmdBuilder::FolderAnswer answer);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Lookup>> in_progress_;  // by CmdBuilder::folder_question()
  std::map<std::string, int> waiting_starts_;                   // keeper by program and folder question
};

// Session pipe name "vorlane-{app}-{id}" and reported socket path "{app}-{id}.sock".
std::string session_pipe_name(std::string_view session_id);
std::string session_socket_path(std::string_view session_id);

std::expected<CreatedSession, std::string> create_pty_session(const std::string& session_id,
                                                              SessionRegistry& registry,
                                                              std::shared_ptr<std::atomic<bool>> stop_flag,
                                                              const CreateSessionRequest& request,
                                                              FolderLookups& folder_lookups);

}  // namespace vorlane::pty
