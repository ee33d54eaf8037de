#include "pty_host/session_create.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "pty_host/activity_shadow.h"
#include "pty_host/child_registry.h"
#include "pty_host/log.h"
#include "pty_host/session_identity.h"
#include "pty_host/session_threads.h"
#include "pty_host/session_trace.h"
#include "pty_host/shell_setup.h"
#include "vorlane/platform/pipe_name.h"
#include "vorlane/platform/processes.h"
#include "vorlane/platform/thread_start.h"

namespace vorlane::pty {
namespace {

std::string& app_id_storage() {
  static std::string id = "default";
  return id;
}

// Kills and waits for a spawned shell that never reached the registry.
class UnpublishedChildGuard {
 public:
  explicit UnpublishedChildGuard(std::unique_ptr<quorin_pty::PtyChild> child) : child_(std::move(child)) {}
  ~UnpublishedChildGuard() {
    if (!child_) return;
    (void)child_->kill();
    (void)child_->wait();
    if (auto pid = child_->process_id()) OwnedChildren::remove(static_cast<int>(*pid));
  }
  quorin_pty::PtyChild& get() { return *child_; }
  std::unique_ptr<quorin_pty::PtyChild> take() { return std::move(child_); }

 private:
  std::unique_ptr<quorin_pty::PtyChild> child_;
};

// Stack of a folder look-up's thread: it makes one look-up of the file system.
constexpr std::size_t kFolderLookupStackBytes = 256 * 1024;

}  // namespace

struct FolderLookups::Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  std::optional<quorin_pty::CmdBuilder::FolderAnswer> answer;
};

std::expected<void, std::string> FolderLookups::resolve(quorin_pty::CmdBuilder& cmd) {
  const std::string folder = cmd.get_cwd().value_or("(home folder)");
  const std::string question = cmd.folder_question();
  std::shared_ptr<Lookup> lookup;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = in_progress_.find(question); it != in_progress_.end()) {
      lookup = it->second;
    } else {
      if (in_progress_.size() >= kMaxFolderLookups)
        return std::unexpected(fmt::format(
            "Working folder {} not looked at: {} earlier look-ups still wait on their file systems", folder,
            kMaxFolderLookups));
      lookup = std::make_shared<Lookup>();
      in_progress_.emplace(question, lookup);
      first = true;
    }
  }
  if (first) {
    auto look = [this, question, lookup, probe = cmd]() mutable {
      probe.resolve_current_directory();
      finish(question, *lookup, *probe.folder_answer());
    };
    // Without a thread the look-up is made here, as long as it takes.
    if (auto started = platform::start_detached_thread(kFolderLookupStackBytes, look); !started) look();
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->done_cv.wait_for(lock, kFolderLookupLimit, [&] { return lookup->answer.has_value(); }))
    return std::unexpected(
        fmt::format("Working folder {} did not answer within {} s", folder, kFolderLookupLimit.count()));
  cmd.use_folder_answer(*lookup->answer);
  return {};
}

namespace {

std::string start_key(const quorin_pty::CmdBuilder& cmd) {
  const auto& args = cmd.get_args();
  return (args.empty() ? std::string() : args.front()) + '\n' + cmd.folder_question();
}

// Whether `keeper`, a keeper this process started, still runs: a pid taken again after it was reaped is
// not this process's child (or not a keeper any more, which its own start would have noted again).
bool keeper_runs(int keeper) {
  const auto info = platform::read_process(keeper);
  return info && info->state != 'Z' && info->ppid == static_cast<int>(platform::current_process_id());
}

}  // namespace

void FolderLookups::note_waiting_start(const quorin_pty::CmdBuilder& cmd, int keeper) {
  std::lock_guard lock(mu_);
  std::erase_if(waiting_starts_, [](const auto& entry) { return !keeper_runs(entry.second); });
  waiting_starts_[start_key(cmd)] = keeper;
}

std::optional<std::string> FolderLookups::start_refusal(const quorin_pty::CmdBuilder& cmd) {
  std::lock_guard lock(mu_);
  const auto it = waiting_starts_.find(start_key(cmd));
  if (it == waiting_starts_.end()) return std::nullopt;
  if (!keeper_runs(it->second)) {
    waiting_starts_.erase(it);
    return std::nullopt;
  }
  return fmt::format(
      "Shell not started in {}: an earlier start of it there still waits on its file system (keeper {})",
      cmd.get_cwd().value_or("(home folder)"), it->second);
}

void FolderLookups::finish(const std::string& question, Lookup& lookup,
                           quorin_pty::CmdBuilder::FolderAnswer answer) {
  {
    std::lock_guard lock(mu_);
    in_progress_.erase(question);
  }
  {
    std::lock_guard lock(lookup.mu);
    lookup.answer = std::move(answer);
  }
  lookup.done_cv.notify_all();
}

const std::string& app_id() {
  return app_id_storage();
}
void set_app_id(std::string id) {
  app_id_storage() = std::move(id);
}

std::string session_pipe_name(std::string_view session_id) {
  return fmt::format("vorlane-{}-{}", app_id(), session_id);
}
std::string session_socket_path(std::string_view session_id) {
  return fmt::format("{}-{}.sock", app_id(), session_id);
}

std::expected<CreatedSession, std::string> create_pty_session(const std::string& session_id,
                                                              SessionRegistry& registry,
                                                              std::shared_ptr<std::atomic<bool>> stop_flag,
                                                              const CreateSessionRequest& request,
                                                              FolderLookups& folder_lookups) {
  if (!valid_session_id(session_id)) return std::unexpected(std::string("Invalid PTY session id"));
  {
    auto reg = registry.lock();
    if (reg.sessions.contains(session_id))
      return std::unexpected(fmt::format("PTY session already exists: {}", session_id));
  }
  auto pending = begin_pending_creation(session_id);
  if (!pending) return std::unexpected(pending.error());

  const std::string boot_id = daemon_boot_id();
  const std::uint64_t generation = next_session_generation();
  CreatedSession created;
  created.daemon_boot_id = boot_id;
  created.session_generation = generation;

  const SessionTraceIdentity trace_identity{session_id, boot_id, generation};
  auto traced = start_session_trace(request, trace_identity);
  if (!traced) return std::unexpected(traced.error());
  created.activation_receipt = traced->activation_receipt;
  created.observer_unavailable_reason = traced->observer_unavailable_reason;
  StartupAbortGuard abort_trace(traced->hub, session_id, boot_id, generation);

  // A shadow that fails to start never stops the session; one started here ends with a failed creation.
  std::shared_ptr<PtyLogShadowSlot> shadow_slot =
      start_session_shadow(session_id, request.pty_log_shadow.value_or(PtyLogShadowMode::off));
  if (shadow_slot) created.pty_log_shadow = shadow_outcome(*shadow_slot);

  quorin_pty::PtyGeometry geometry;
  geometry.rows = request.rows ? std::max<std::uint16_t>(*request.rows, 1) : 24;
  geometry.cols = request.cols ? std::max<std::uint16_t>(*request.cols, 1) : 80;
  geometry.pixel_width = request.pixel_width.value_or(0);
  geometry.pixel_height = request.pixel_height.value_or(0);
  auto backend = quorin_pty::new_conpty_backend();
  auto opened = backend->open_pty(geometry);
  if (!opened) return std::unexpected(fmt::format("Failed to create PTY: {}", opened.error().message()));

  quorin_pty::CmdBuilder cmd =
      configure_shell_command(request.shell, request.cwd, session_id, boot_id, generation);

  std::shared_ptr<platform::KeptProcessTree> job;
  bool hook_invoked = false;
  const quorin_pty::PreResumeHook hook =
      [&](quorin_pty::SuspendedChild& child) -> std::expected<void, quorin_pty::PtyError> {
    // The child starts under its keeper: the keeper's tree is the session's kill-on-close tree.
    job = child.process_tree();
    hook_invoked = true;
    return {};
  };
  // Looking at the folder may wait as long as its file system does (a mount whose server went away):
  // done before anything else is taken, it holds up this request only, and for a bounded time. The orphan
  // reaper never takes a keeper being started (it waits the moment until the keeper is listed) nor the
  // shell, its first process.
  if (auto looked = folder_lookups.resolve(cmd); !looked) return std::unexpected(looked.error());
  if (const auto& problem = cmd.cwd_problem()) {
    log_line(fmt::format("⚠️ Working folder {} of session {} cannot be used ({}); the shell starts in {}",
                         cmd.get_cwd().value_or(""), session_id, *problem,
                         cmd.current_directory().value_or("the daemon's folder")));
  }
  if (auto refusal = folder_lookups.start_refusal(cmd)) return std::unexpected(*refusal);
  std::unique_ptr<quorin_pty::PtyChild> spawned;
  {
    quorin_pty::CmdBuilder started = cmd;
    auto child = opened->slave->spawn_with_pre_resume_hook(std::move(cmd), hook);
    if (!child) {
      if (child.error().waiting_keeper != 0)
        folder_lookups.note_waiting_start(started, child.error().waiting_keeper);
      return std::unexpected(fmt::format("Failed to spawn contained shell: {}", child.error().message()));
    }
    spawned = std::move(*child);
    if (auto pid = spawned->process_id()) OwnedChildren::add(static_cast<int>(*pid));
  }
  UnpublishedChildGuard child_guard(std::move(spawned));
  if (!hook_invoked || !job) {
    return std::unexpected(
        std::string("Failed to contain PTY process tree: pre-resume hook was not invoked"));
  }
  const std::optional<std::uint32_t> child_pid = child_guard.get().process_id();
  if (traced->hub) {
    if (auto failed = publish_spawned_fact(*traced->hub, trace_identity)) return std::unexpected(*failed);
  }

  auto writer = opened->master->take_writer();
  if (!writer) return std::unexpected(fmt::format("Failed to take PTY writer: {}", writer.error().message()));
  auto reader = opened->master->clone_reader();
  if (!reader)
    return std::unexpected(fmt::format("Failed to clone PTY reader: {}", reader.error().message()));

  const std::string pipe_name = session_pipe_name(session_id);
  const std::filesystem::path socket_file = platform::socket_path_for_pipe(pipe_name);
  platform::LocalServerOptions server_options;
  server_options.log = [](std::string_view line) { log_line(line); };
  auto server = platform::LocalServer::listen(socket_file, std::move(server_options));
  if (!server) {
    return std::unexpected(
        fmt::format("Failed to bind session socket {}: {}", socket_file.string(), server.error().message()));
  }

  auto session = std::make_unique<PtySession>();
  session->id = session_id;
  session->daemon_boot_id = boot_id;
  session->socket_path = session_socket_path(session_id);
  session->socket_file = socket_file;
  session->child_pid = child_pid;
  session->slave = std::move(opened->slave);
  session->master = std::move(opened->master);
  session->quorin_writer = std::make_shared<std::mutex>();
  session->stop_flag = std::move(stop_flag);
  session->output = std::make_shared<SessionOutput>();
  session->writer_authority = std::make_shared<WriterAuthority>();
  try {
    session->pty_writer = std::make_shared<PtyInputWriter>(session_id, std::move(*writer));
  } catch (const std::exception&) {
    return std::unexpected(std::string("Failed to start session listener: failed to spawn thread"));
  }
  session->counters = std::make_shared<SessionCounters>();
  session->session_generation = generation;
  session->trace_hub = traced->hub;
  session->attributed_write_receipts = std::make_shared<AttributedWriteReceipts>();
  session->job = std::move(job);
  session->pty_log_shadow = shadow_slot;
  session->listener = std::make_shared<platform::LocalServer>(std::move(*server));
  session->rows = geometry.rows;
  session->cols = geometry.cols;
  std::promise<void> listener_done;
  session->listener_done = listener_done.get_future().share();

  SessionThreadContext context;
  context.session_id = session_id;
  context.daemon_boot_id = boot_id;
  context.session_generation = generation;
  context.listener = session->listener;
  context.pty_writer = session->pty_writer;
  context.quorin_writer = session->quorin_writer;
  context.stop_flag = session->stop_flag;
  context.output = session->output;
  context.writer_authority = session->writer_authority;
  context.counters = session->counters;
  context.pty_log_shadow = std::move(shadow_slot);
  context.auto_answer = request.auto_answer;
  context.trace_hub = traced->hub;

  session->child = child_guard.take();
  {
    auto reg = registry.lock();
    // Insert only if absent: a racing creation can never replace (and so end) a live session.
    if (reg.sessions.contains(session_id)) {
      reg.lock.unlock();
      (void)session->job->terminate();
      return std::unexpected(fmt::format("PTY session already exists: {}", session_id));
    }
    reg.sessions.emplace(session_id, std::move(session));
  }

  if (auto started = start_session_threads(std::move(context), std::move(*reader), std::move(listener_done));
      !started) {
    SessionPtr back;
    {
      auto reg = registry.lock();
      auto it = reg.sessions.find(session_id);
      if (it != reg.sessions.end() && it->second->session_generation == generation) {
        back = std::move(it->second);
        reg.sessions.erase(it);
      }
    }
    if (back) (void)back->job->terminate();
    return std::unexpected(fmt::format("Failed to start session listener: {}", started.error()));
  }

  abort_trace.disarm();
  if (traced->observer) created.observer.emplace(std::move(*traced->observer));
  if (ime_switch_enabled()) switch_keyboard_to_us_english();
  created.socket_path = session_socket_path(session_id);
  return created;
}

}  // namespace vorlane::pty
