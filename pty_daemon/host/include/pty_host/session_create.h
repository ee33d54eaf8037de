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

// Look-ups of working folders. A look-up walks the folder's path as the kernel does (platform::walk_folder:
// links followed, ".." taken on the folder reached) on a thread of its own, and each step of the walk is
// made in the mount of the folder it looks in. A creation waits at most kFolderLookupLimit for its folder;
// creations for the same folder share one look-up. Different folders of one mount are looked up side by
// side, at most kLookupsPerMount steps in one mount at once (a walk waits for a place there). A mount does
// not answer while a step made in it has not returned within kFolderLookupLimit: until it returns, a walk
// that reaches that mount stops there, and its creation fails at once naming the mount, whatever the
// folder's name or spelling; a walk that never enters it goes on. So a dead mount holds at most
// kLookupsPerMount threads, and creations elsewhere go on. A guard on the threads: once kMaxFolderLookups
// steps have waited past the limit and still wait, a new creation fails at once.
inline constexpr std::chrono::seconds kFolderLookupLimit{30};
inline constexpr std::size_t kLookupsPerMount = 4;
inline constexpr std::size_t kMaxFolderLookups = 64;

// The mount point of the mount `mount_id` in `mountinfo` (the text of /proc/<pid>/mountinfo, whose first
// field is the id), with the kernel's escapes undone; nullopt when it is not listed.
std::optional<std::string> mount_point_of(std::string_view mountinfo, std::uint64_t mount_id);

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
  class Walker;
  // Walks and decides the folder of `probe` for `lookup` (on the look-up's own thread).
  void look(quorin_pty::CmdBuilder probe, const std::shared_ptr<Lookup>& lookup);
  // Whether a step in `mount` has waited past the limit and still waits.
  bool not_answering_locked(std::uint64_t mount, std::chrono::steady_clock::time_point now) const;
  std::size_t stuck_steps_locked(std::chrono::steady_clock::time_point now) const;

  std::mutex mu_;
  std::condition_variable changed_;                             // a look-up, a step or a start began or ended
  std::map<std::string, std::shared_ptr<Lookup>> in_progress_;  // by folder question
  // When each step being made in a mount began, by mount id.
  std::map<std::uint64_t, std::multiset<std::chrono::steady_clock::time_point>> steps_;
  std::set<std::string> starting_;             // program and folder question
  std::map<std::string, int> waiting_starts_;  // keeper by program and folder question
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
