// Session creation: a checked, unique id; a pseudo-terminal; the shell contained in its own process
// tree; the session registered and its listener running. Every failure undoes what was started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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

// Look-ups of working folders, one per mount at a time: the mount is the one a folder is under by its
// name (mount_point_of), told without touching any file system. A creation waits at most
// kFolderLookupLimit for its folder; a creation for a folder under a mount being looked at waits for that
// look-up first (look-ups of a file system that answers take a moment). A look-up that has not answered
// within the limit is stuck on its mount (a mount whose server went away): its creation fails, the
// look-up goes on on a thread of its own until the file system answers, and until then every creation for
// a folder under that mount fails at once, naming the mount. So a dead mount holds one thread, whatever
// the names of the folders asked for under it, and creations elsewhere go on. At most kMaxFolderLookups
// mounts are looked at at once, a guard on the threads: past that a creation under another mount fails at
// once.
inline constexpr std::chrono::seconds kFolderLookupLimit{30};
inline constexpr std::size_t kMaxFolderLookups = 64;

// The mount point `folder` is under: the longest mount point of `mountinfo` (the text of
// /proc/<pid>/mountinfo) that holds it, both taken by their names only ("." and ".." resolved as names,
// repeated and trailing slashes dropped; symbolic links are not followed). `folder` is absolute; "/" when
// no mount point holds it.
std::string mount_point_of(std::string_view mountinfo, const std::filesystem::path& folder);

class FolderLookups {
 public:
  // Decides the folder `cmd` starts in (CmdBuilder::resolve_current_directory) within the limit.
  std::expected<void, std::string> resolve(quorin_pty::CmdBuilder& cmd);

  // A start of a program in a folder is noted from before its spawn until it ends: a start of the same
  // program in the same folder meanwhile waits for it (begin_start). A start that ran out of time left
  // its keeper running with a process that waits on the file system of its folder or program
  // (end_start with that keeper): until that keeper is gone, a start of the same program in the same
  // folder fails at once instead of leaving two more processes waiting.
  class StartNote {
   public:
    StartNote(StartNote&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    StartNote& operator=(StartNote&&) = delete;
    ~StartNote() { end(0); }
    // The start ended; `waiting_keeper` is the keeper it left waiting, 0 for none.
    void end(int waiting_keeper);

   private:
    friend class FolderLookups;
    StartNote(FolderLookups* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    FolderLookups* owner_;
    std::string key_;
  };
  std::expected<StartNote, std::string> begin_start(const quorin_pty::CmdBuilder& cmd);

 private:
  struct Lookup;
  void finish(const std::string& mount, const std::shared_ptr<Lookup>& lookup,
              quorin_pty::CmdBuilder::FolderAnswer answer);

  std::mutex mu_;
  std::condition_variable changed_;                             // a look-up or a start ended
  std::map<std::string, std::shared_ptr<Lookup>> in_progress_;  // by mount point
  std::set<std::string> starting_;                              // program and folder question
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
