#include "pty_host/session_create.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iterator>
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
  std::string question;  // CmdBuilder::folder_question()
  std::chrono::steady_clock::time_point started;
  std::optional<quorin_pty::CmdBuilder::FolderAnswer> answer;  // guarded by FolderLookups::mu_
};

namespace {

// A mount point as /proc/<pid>/mountinfo writes it: space, tab, line feed and backslash as \ooo.
std::string unescape_mount_point(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// `path` by its name alone: "." and ".." resolved, repeated and trailing slashes dropped.
std::string plain_name(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether the folder named `folder` is `mount` or under it (both plain names).
bool holds(std::string_view mount, std::string_view folder) {
  if (mount == "/") return true;
  return folder.starts_with(mount) && (folder.size() == mount.size() || folder[mount.size()] == '/');
}

// The folder a look-up for `cmd` looks at first: the working folder asked for, else the profile folder
// (each joined to the daemon's folder when relative).
std::filesystem::path looked_at(const quorin_pty::CmdBuilder& cmd) {
  std::optional<std::string> folder = cmd.get_cwd();
  if (!folder || folder->empty()) folder = cmd.get_env("USERPROFILE");
  if (!folder || folder->empty()) folder = cmd.get_env("HOME");
  std::filesystem::path path(folder.value_or("/"));
  if (path.is_relative()) {
    std::error_code ec;
    path = std::filesystem::current_path(ec) / path;  // the daemon's folder, as the builder joins it
  }
  return path;
}

// The mount a look-up for `cmd` waits on; "/" when the mount table cannot be read.
std::string mount_of(const quorin_pty::CmdBuilder& cmd) {
  // Read from the kernel's own table, so that no look-up of a file system is made.
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return mount_point_of(table, looked_at(cmd));
}

}  // namespace

std::string mount_point_of(std::string_view mountinfo, const std::filesystem::path& folder) {
  const std::string name = plain_name(folder);
  std::string best = "/";
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // "<id> <parent> <major:minor> <root> <mount point> ...": the fifth field.
    for (int skip = 0; skip < 4 && !line.empty(); ++skip) {
      const auto space = line.find(' ');
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    const std::string point = plain_name(unescape_mount_point(line.substr(0, line.find(' '))));
    if (point.starts_with('/') && point.size() > best.size() && holds(point, name)) best = point;
  }
  return best;
}

std::expected<void, std::string> FolderLookups::resolve(quorin_pty::CmdBuilder& cmd) {
  using Clock = std::chrono::steady_clock;
  const std::string folder = cmd.get_cwd().value_or("(home folder)");
  const std::string question = cmd.folder_question();
  const std::string mount = mount_of(cmd);
  const auto deadline = Clock::now() + kFolderLookupLimit;
  const auto late = [&] {
    return std::unexpected(
        fmt::format("Working folder {} did not answer within {} s", folder, kFolderLookupLimit.count()));
  };
  std::unique_lock lock(mu_);
  for (;;) {
    std::shared_ptr<Lookup> lookup;
    if (auto it = in_progress_.find(mount); it != in_progress_.end()) {
      lookup = it->second;
    } else {
      if (in_progress_.size() >= kMaxFolderLookups)
        return std::unexpected(fmt::format(
            "Working folder {} not looked at: look-ups on {} mounts still wait on their file systems", folder,
            kMaxFolderLookups));
      lookup = std::make_shared<Lookup>(Lookup{question, Clock::now(), std::nullopt});
      in_progress_.emplace(mount, lookup);
      auto look = [this, mount, lookup, probe = cmd]() mutable {
        probe.resolve_current_directory();
        finish(mount, lookup, *probe.folder_answer());
      };
      lock.unlock();
      // Without a thread the look-up is made here, as long as it takes.
      if (auto started = platform::start_detached_thread(kFolderLookupStackBytes, look); !started) look();
      lock.lock();
    }
    const auto stuck_at = lookup->started + kFolderLookupLimit;
    changed_.wait_until(lock, std::min(stuck_at, deadline), [&] { return lookup->answer.has_value(); });
    if (lookup->answer && lookup->question == question) {
      cmd.use_folder_answer(*lookup->answer);
      return {};
    }
    if (lookup->answer) {
      if (Clock::now() >= deadline) return late();
      continue;  // another folder's look-up ended: this one's turn
    }
    if (lookup->question == question || Clock::now() >= deadline) return late();
    return std::unexpected(fmt::format(
        "Working folder {} not looked at: the file system mounted at {} did not answer within {} s", folder,
        mount, kFolderLookupLimit.count()));
  }
}

void FolderLookups::finish(const std::string& mount, const std::shared_ptr<Lookup>& lookup,
                           quorin_pty::CmdBuilder::FolderAnswer answer) {
  {
    std::lock_guard lock(mu_);
    if (auto it = in_progress_.find(mount); it != in_progress_.end() && it->second == lookup)
      in_progress_.erase(it);
    lookup->answer = std::move(answer);
  }
  changed_.notify_all();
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

std::expected<FolderLookups::StartNote, std::string> FolderLookups::begin_start(
    const quorin_pty::CmdBuilder& cmd) {
  const std::string key = start_key(cmd);
  std::unique_lock lock(mu_);
  // Every start is bounded (the keeper's start limit): this wait ends well before its limit.
  if (!changed_.wait_for(lock, kFolderLookupLimit, [&] { return !starting_.contains(key); }))
    return std::unexpected(
        fmt::format("Shell not started in {}: an earlier start of it there did not end within {} s",
                    cmd.get_cwd().value_or("(home folder)"), kFolderLookupLimit.count()));
  if (const auto it = waiting_starts_.find(key); it != waiting_starts_.end()) {
    if (keeper_runs(it->second))
      return std::unexpected(fmt::format(
          "Shell not started in {}: an earlier start of it there still waits on its file system (keeper {})",
          cmd.get_cwd().value_or("(home folder)"), it->second));
    waiting_starts_.erase(it);
  }
  starting_.insert(key);
  return StartNote(this, key);
}

void FolderLookups::StartNote::end(int waiting_keeper) {
  FolderLookups* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  {
    std::lock_guard lock(owner->mu_);
    owner->starting_.erase(key_);
    if (waiting_keeper != 0) {
      std::erase_if(owner->waiting_starts_, [](const auto& entry) { return !keeper_runs(entry.second); });
      owner->waiting_starts_[key_] = waiting_keeper;
    }
  }
  owner->changed_.notify_all();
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
  auto start_note = folder_lookups.begin_start(cmd);
  if (!start_note) return std::unexpected(start_note.error());
  std::unique_ptr<quorin_pty::PtyChild> spawned;
  {
    auto child = opened->slave->spawn_with_pre_resume_hook(std::move(cmd), hook);
    if (!child) {
      start_note->end(child.error().waiting_keeper);
      return std::unexpected(fmt::format("Failed to spawn contained shell: {}", child.error().message()));
    }
    start_note->end(0);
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
