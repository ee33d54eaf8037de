#include "pty_host/session_create.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "pty_host/activity_shadow.h"
#include "pty_host/child_registry.h"
#include "pty_host/log.h"
#include "pty_host/session_identity.h"
#include "pty_host/session_threads.h"
#include "pty_host/session_trace.h"
#include "pty_host/shell_setup.h"
#include "vorlane/platform/folder_walk.h"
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
  std::string question;                            // CmdBuilder::folder_question()
  std::chrono::steady_clock::time_point deadline;  // of the creation that began it
  // All below guarded by FolderLookups::mu_.
  std::optional<quorin_pty::CmdBuilder::FolderAnswer> answer;
  std::optional<std::uint64_t> not_answering;  // the walk stopped at this mount, known not to answer
  bool ended = false;                          // with an answer, at a dead mount, or past its deadline
  // The step being made, if any: its mount and when it began.
  std::optional<std::uint64_t> step_mount;
  std::chrono::steady_clock::time_point step_started;
};

// Tells the look-ups which step a walk makes where: a step waits for a place in its mount, and a walk
// stops at a mount that does not answer or once its creation no longer waits.
class FolderLookups::Walker final : public platform::FolderWalkSteps {
 public:
  Walker(FolderLookups& owner, std::shared_ptr<Lookup> lookup) : owner_(owner), lookup_(std::move(lookup)) {}

  bool enter(std::uint64_t mount) override {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(owner_.mu_);
    for (;;) {
      const auto now = Clock::now();
      if (owner_.not_answering_locked(mount, now)) {
        lookup_->not_answering = mount;
        return false;
      }
      const auto it = owner_.steps_.find(mount);
      if (it == owner_.steps_.end() || it->second.size() < kLookupsPerMount) {
        owner_.steps_[mount].insert(now);
        lookup_->step_mount = mount;
        lookup_->step_started = now;
        return true;
      }
      if (now >= lookup_->deadline) return false;
      // A place frees when a step returns; the mount stops answering when its oldest step passes the limit.
      owner_.changed_.wait_until(lock, std::min(lookup_->deadline, *it->second.begin() + kFolderLookupLimit));
    }
  }

  void leave(std::uint64_t mount) override {
    {
      std::lock_guard lock(owner_.mu_);
      if (auto it = owner_.steps_.find(mount); it != owner_.steps_.end()) {
        if (auto step = it->second.find(lookup_->step_started); step != it->second.end())
          it->second.erase(step);
        if (it->second.empty()) owner_.steps_.erase(it);
      }
      lookup_->step_mount.reset();
    }
    owner_.changed_.notify_all();
  }

 private:
  FolderLookups& owner_;
  std::shared_ptr<Lookup> lookup_;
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

// The folders a look-up for `cmd` looks at, in the builder's order: the working folder asked for, then
// the profile folder.
std::vector<std::string> looked_at(const quorin_pty::CmdBuilder& cmd) {
  std::vector<std::string> folders;
  if (auto cwd = cmd.get_cwd(); cwd && !cwd->empty()) folders.push_back(*cwd);
  std::optional<std::string> profile = cmd.get_env("USERPROFILE");
  if (!profile) profile = cmd.get_env("HOME");
  if (profile && !profile->empty()) folders.push_back(*profile);
  return folders;
}

std::string mount_name(std::uint64_t mount) {
  // Read from the kernel's own table, so that no file system is asked.
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return mount_point_of(table, mount).value_or(fmt::format("(mount {})", mount));
}

}  // namespace

std::optional<std::string> mount_point_of(std::string_view mountinfo, std::uint64_t mount_id) {
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // "<id> <parent> <major:minor> <root> <mount point> ...".
    std::uint64_t id = 0;
    const auto parsed = std::from_chars(line.data(), line.data() + line.size(), id);
    if (parsed.ec != std::errc() || parsed.ptr == line.data() || id != mount_id) continue;
    for (int skip = 0; skip < 4 && !line.empty(); ++skip) {
      const auto space = line.find(' ');
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    if (line.empty()) return std::nullopt;
    return unescape_mount_point(line.substr(0, line.find(' ')));
  }
  return std::nullopt;
}

bool FolderLookups::not_answering_locked(std::uint64_t mount,
                                         std::chrono::steady_clock::time_point now) const {
  const auto it = steps_.find(mount);
  return it != steps_.end() && *it->second.begin() + kFolderLookupLimit <= now;
}

std::size_t FolderLookups::stuck_steps_locked(std::chrono::steady_clock::time_point now) const {
  std::size_t stuck = 0;
  for (const auto& [mount, started] : steps_)
    stuck += static_cast<std::size_t>(std::ranges::count_if(
        started, [&](std::chrono::steady_clock::time_point at) { return at + kFolderLookupLimit <= now; }));
  return stuck;
}

void FolderLookups::look(quorin_pty::CmdBuilder probe, const std::shared_ptr<Lookup>& lookup) {
  Walker walker(*this, lookup);
  // The walk finds the mount each folder the builder looks at is in (the first one reached ends it);
  // the builder's own look at that folder is a step in that mount.
  std::optional<std::uint64_t> last;
  bool went_on = true;
  for (const std::string& folder : looked_at(probe)) {
    platform::FolderWalkEnd end = platform::walk_folder(folder, walker);
    if (end.stopped) {
      went_on = false;
      break;
    }
    last = end.mount;
    if (end.error == 0) break;
  }
  if (went_on && last && !walker.enter(*last)) went_on = false;
  if (went_on) {
    probe.resolve_current_directory();
    if (last) walker.leave(*last);
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = in_progress_.find(lookup->question); it != in_progress_.end() && it->second == lookup)
      in_progress_.erase(it);
    if (went_on) lookup->answer = probe.folder_answer();
    lookup->ended = true;
  }
  changed_.notify_all();
}

std::expected<void, std::string> FolderLookups::resolve(quorin_pty::CmdBuilder& cmd) {
  using Clock = std::chrono::steady_clock;
  const std::string folder = cmd.get_cwd().value_or("(home folder)");
  const std::string question = cmd.folder_question();
  const auto deadline = Clock::now() + kFolderLookupLimit;
  const auto not_answering = [&](std::uint64_t mount) {
    return std::unexpected(fmt::format(
        "Working folder {} not looked at: the file system mounted at {} did not answer within {} s", folder,
        mount_name(mount), kFolderLookupLimit.count()));
  };
  std::unique_lock lock(mu_);
  for (;;) {
    std::shared_ptr<Lookup> lookup;
    if (auto it = in_progress_.find(question); it != in_progress_.end()) {
      lookup = it->second;
    } else {
      if (stuck_steps_locked(Clock::now()) >= kMaxFolderLookups)
        return std::unexpected(
            fmt::format("Working folder {} not looked at: {} look-ups still wait on their file systems",
                        folder, kMaxFolderLookups));
      lookup = std::make_shared<Lookup>();
      lookup->question = question;
      lookup->deadline = deadline;
      in_progress_.emplace(question, lookup);
      auto run = [this, lookup, probe = cmd]() mutable { look(std::move(probe), lookup); };
      lock.unlock();
      // Without a thread the look-up is made here, as long as it takes.
      if (auto started = platform::start_detached_thread(kFolderLookupStackBytes, run); !started) run();
      lock.lock();
    }
    for (;;) {
      if (lookup->answer) {
        cmd.use_folder_answer(*lookup->answer);
        return {};
      }
      if (lookup->not_answering) return not_answering(*lookup->not_answering);
      const auto now = Clock::now();
      if (now >= deadline)
        return std::unexpected(
            fmt::format("Working folder {} did not answer within {} s", folder, kFolderLookupLimit.count()));
      // A look-up shared with an earlier creation may already wait past the limit in a mount.
      if (lookup->step_mount && lookup->step_started + kFolderLookupLimit <= now)
        return not_answering(*lookup->step_mount);
      if (lookup->ended) break;  // it gave up at its own creation's deadline: look again
      changed_.wait_until(lock, lookup->step_mount
                                    ? std::min(deadline, lookup->step_started + kFolderLookupLimit)
                                    : deadline);
    }
  }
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
