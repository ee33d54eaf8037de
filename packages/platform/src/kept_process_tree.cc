#include "vorlane/platform/kept_process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_keepers.h"
#include "proc_stat.h"
#include "process_keeper.h"
#include "vorlane/platform/instance_mark.h"
#include "vorlane/platform/processes.h"

namespace vorlane::platform {
namespace {

using internal::KeeperRecord;

constexpr auto kKeeperExitLimit = std::chrono::milliseconds(1000);
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr auto kKeeperExitPoll = std::chrono::milliseconds(1);
constexpr int kKeeperLinkFd = 3;
// While a tree is taken over, its adopted members are looked for and killed again this often.
constexpr auto kSweepInterval = std::chrono::milliseconds(5);
// The orphan pass waits this long at most for keepers being started to be listed.
constexpr auto kListedWait = std::chrono::milliseconds(200);
constexpr auto kListedPoll = std::chrono::milliseconds(1);

using ProcessKey = std::pair<int, unsigned long long>;  // pid and start time: one process

// The keepers this process started and has not let go of, and the first processes of their trees. A
// keeper being started holds `starting` shared until it is listed, so a take-over (which holds it
// exclusively) never mistakes a fresh keeper for an adopted orphan.
struct LiveKeepers {
  std::shared_mutex starting;
  std::mutex mu;
  std::set<int> keepers;
  std::set<int> firsts;
  // Keepers of released trees that had not ended them yet (a member waits on a file system, say): they end
  // them on their own and are reaped as orphans once they have.
  std::set<int> retired;
  // Children that are none of the trees': those this process had before it adopted anything, and those
  // handed to it while every keeper still ran (by whoever started it).
  std::set<ProcessKey> foreign;
  // Members a take-over could not end (waiting on a file system that does not answer, say), with the
  // keeper of their tree: killed again by later take-overs, counted by their own tree's only, reaped by
  // the orphan pass once they have ended.
  std::map<ProcessKey, int> leftovers;
};

LiveKeepers& live_keepers() {
  static LiveKeepers* keepers = new LiveKeepers();  // never destroyed: detached threads may end trees late
  return *keepers;
}

// Every child of process `pid` (from each thread's children list), zombies included.
std::vector<int> children_of(const std::string& pid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    int child = 0;
    while (in >> child) out.push_back(child);
  }
  return out;
}

std::vector<int> own_children() {
  return children_of("self");
}

// Whether the process has exited and can be reaped: a zombie whose threads have all ended. A thread group
// leader shows as a zombie while its other threads are still exiting, and no wait reaps it until they have.
bool is_zombie(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  if (line[close + 2] != 'Z') return false;
  // The thread count is the 18th field after the name ("state ppid pgrp ... nice num_threads").
  constexpr int kThreadsField = 18;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 0; i < kThreadsField && fields >> field;) ++i;
  return !fields || field == "1";
}

// Whether child `pid` was noted as none of the trees' (the same process: pid and start time alike).
bool is_foreign(int pid) {
  {
    std::lock_guard list(live_keepers().mu);
    if (live_keepers().foreign.empty()) return false;
  }
  const auto stat = internal::read_proc_stat(pid);
  if (!stat) return false;
  std::lock_guard list(live_keepers().mu);
  return live_keepers().foreign.contains({pid, stat->start_time});
}

}  // namespace

namespace internal {

bool reap_unless_live_keeper(int pid) {
  std::lock_guard list(live_keepers().mu);
  LiveKeepers& live = live_keepers();
  if (live.keepers.contains(pid) || live.firsts.contains(pid)) return false;
  if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
  live.retired.erase(pid);
  std::erase_if(live.leftovers, [pid](const auto& entry) { return entry.first.first == pid; });
  std::erase_if(live.foreign, [pid](const ProcessKey& key) { return key.first == pid; });
  return true;
}

std::unique_lock<std::shared_mutex> wait_until_keepers_listed() {
  std::unique_lock no_start(live_keepers().starting, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + kListedWait;
  // Each start holds the lock only from its fork until its keeper is listed: a moment, however many
  // follow one another.
  while (!no_start.try_lock() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kListedPoll);
  return no_start;
}

namespace {

// At most this many processes are noted as none of the trees' (a launcher that left a large tree).
constexpr std::size_t kMaxForeignNoted = 4096;

// Notes the living descendants of the processes noted as none of the trees' as none of them either (no
// keeper's tree member descends from them): one handed to this process when its parent ends is known
// already, however shortly before a keeper's end that happens. Drops the notes of processes gone.
void note_foreign_descendants() {
  std::vector<ProcessKey> noted;
  {
    std::lock_guard list(live_keepers().mu);
    noted.assign(live_keepers().foreign.begin(), live_keepers().foreign.end());
  }
  std::set<ProcessKey> found, gone;
  std::vector<int> pending;
  for (const ProcessKey& key : noted) {
    const auto stat = read_proc_stat(key.first);
    if (!stat || stat->start_time != key.second) {
      gone.insert(key);
    } else if (stat->state != 'Z') {
      pending.push_back(key.first);
    }
  }
  while (!pending.empty() && noted.size() + found.size() < kMaxForeignNoted) {
    const int pid = pending.back();
    pending.pop_back();
    for (int child : children_of(std::to_string(pid))) {
      const auto stat = read_proc_stat(child);
      if (stat && stat->state != 'Z' && found.insert({child, stat->start_time}).second)
        pending.push_back(child);
    }
  }
  std::lock_guard list(live_keepers().mu);
  for (const ProcessKey& key : gone) live_keepers().foreign.erase(key);
  live_keepers().foreign.merge(found);
}

// Each thread of this process lists its children in the order they came to it (started, or handed over
// when their parent ended). A lost keeper's tree came all at once, when the keeper ended, its first
// process ahead of the others (the keeper started it first). So a child listed ahead of that first
// process, and of the first process of every other tree whose keeper ended, by the same thread came while
// those keepers still ran: unless it carries this process's own mark, it is none of their trees' (a
// launcher's job handed over just before the keeper's end, say) and is noted as such. Nothing is noted
// when the first process is no longer there to tell, or when this process has no mark to tell its own by.
void note_handed_over_before(int first) {
  const auto own = own_instance_mark();
  if (!own) return;
  std::set<int> firsts;
  {
    std::lock_guard list(live_keepers().mu);
    firsts = live_keepers().firsts;
  }
  firsts.insert(first);
  std::vector<ProcessKey> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    std::vector<int> listed;
    for (int child = 0; in >> child;) listed.push_back(child);
    if (std::ranges::find(listed, first) == listed.end()) continue;
    for (const int pid : listed) {
      if (firsts.contains(pid)) break;
      const auto stat = read_proc_stat(pid);
      if (!stat || stat->state == 'Z') continue;
      {
        std::lock_guard list(live_keepers().mu);
        const LiveKeepers& live = live_keepers();
        if (live.keepers.contains(pid) || live.retired.contains(pid) ||
            live.leftovers.contains({pid, stat->start_time}))
          continue;
      }
      const auto mark = mark_of_process(pid);
      if (mark && mark->same_instance(*own)) continue;  // started by this process: some tree's
      found.push_back({pid, stat->start_time});
    }
  }
  std::lock_guard list(live_keepers().mu);
  live_keepers().foreign.insert(found.begin(), found.end());
}

// The children handed to this process while every keeper still ran (see note_foreign_adoptions).
void note_adopted_children() {
  const std::vector<int> children = own_children();
  std::set<int> keepers;
  std::vector<ProcessKey> unknown;
  {
    std::lock_guard list(live_keepers().mu);
    const LiveKeepers& live = live_keepers();
    keepers = live.keepers;
    keepers.insert(live.retired.begin(), live.retired.end());
    for (int pid : children) {
      if (live.keepers.contains(pid) || live.firsts.contains(pid) || live.retired.contains(pid)) continue;
      const auto stat = read_proc_stat(pid);
      if (!stat || stat->state == 'Z') continue;
      const ProcessKey key{pid, stat->start_time};
      if (!live.foreign.contains(key) && !live.leftovers.contains(key)) unknown.push_back(key);
    }
  }
  if (unknown.empty()) return;
  // A keeper that has ended hands its tree's members on before it shows as exited: with every keeper
  // still running after the children were read, none of them came from a tree.
  for (int keeper : keepers) {
    if (is_zombie(keeper)) return;
  }
  const auto own = own_instance_mark();
  std::lock_guard list(live_keepers().mu);
  for (const ProcessKey& key : unknown) {
    const auto mark = own ? mark_of_process(key.first) : std::nullopt;
    if (mark && mark->same_instance(*own)) continue;  // started by this process: left to its tree
    live_keepers().foreign.insert(key);
  }
}

}  // namespace

void note_foreign_adoptions() {
  note_adopted_children();
  note_foreign_descendants();
}

void note_foreign_children() {
  std::set<std::pair<int, unsigned long long>> found;
  for (int pid : own_children()) {
    if (const auto stat = read_proc_stat(pid)) found.insert({pid, stat->start_time});
  }
  {
    std::lock_guard list(live_keepers().mu);
    live_keepers().foreign.merge(found);
  }
  note_foreign_descendants();
}

}  // namespace internal

namespace {

// Children handed to this process meanwhile are noted before another keeper is started, so that a lost
// tree is taken over without them.
void note_adoptions_before_start() {
  if (const auto no_start = internal::wait_until_keepers_listed(); no_start.owns_lock())
    internal::note_foreign_adoptions();
}

bool is_child_subreaper() {
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

// Closes every descriptor but `link` and those in `keep` (sorted).
void close_all_but(int link, std::vector<int>& keep) {
  keep.push_back(link);
  std::sort(keep.begin(), keep.end());
  unsigned from = 0;
  for (int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// In the forked keeper: system calls only.
[[noreturn]] void become_keeper(int link, KeptProcessTree::FirstProcess first, void* context,
                                std::vector<int>& keep, const char* program) {
  // A group of its own: signals sent to the daemon's process group do not end the keeper.
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  close_all_but(link, keep);
  // _Fork: no fork handlers, which may not run in a child of a threaded process.
  const pid_t pid = ::_Fork();
  if (pid == 0) {
    ::close(link);
    first(context);
    ::_exit(127);
  }
  if (pid < 0) {
    internal::send_keeper_record(link, {internal::kRecordStartFailed, errno, 0});
    ::_exit(1);
  }
  internal::send_keeper_record(link, {internal::kRecordFirstPid, pid, 0});
  for (int fd : keep) {
    if (fd != link) ::close(fd);
  }
  // The keeper holds the link on descriptor 3, /dev/null on 0-2 and nothing else.
  if (link != kKeeperLinkFd) {
    ::dup2(link, kKeeperLinkFd);
    ::close(link);
  }
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) {
    if (null != fd) ::dup2(null, fd);
  }
  ::close_range(kKeeperLinkFd + 1, ~0U, 0);
  if (program != nullptr) {
    char link_text[] = "3";
    char pid_text[16] = {};
    char* end = pid_text + sizeof(pid_text) - 1;
    int value = pid;
    do {
      *--end = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    char* argv[] = {const_cast<char*>(program), link_text, end, nullptr};
    char* envp[] = {nullptr};
    ::execve(program, argv, envp);
  }
  internal::run_keeper(kKeeperLinkFd, pid);
}

[[noreturn]] void run_program_entry(void* context) {
  internal::run_kept_program(*static_cast<const KeptProgram*>(context));
}

// The keeper program's descriptors: the link, then the program's terminal, gate, error pipe and three
// streams, with /dev/null on 0-2 and nothing else open.
constexpr int kSpawnedTerminalFd = kKeeperLinkFd + 1;
constexpr int kSpawnedGateFd = kKeeperLinkFd + 2;
constexpr int kSpawnedErrorFd = kKeeperLinkFd + 3;
constexpr int kSpawnedStreamFd = kKeeperLinkFd + 4;  // and the two after it
constexpr int kSpawnedFirstFreeFd = kKeeperLinkFd + 7;

// Owns what posix_spawn needs and releases it on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// Spawns the keeper program in "--program" mode with `link` and the program's descriptors on fixed
// numbers; returns its pid.
std::expected<int, OsError> spawn_keeper(const std::filesystem::path& keeper, int link,
                                         const KeptProgram& program) {
  const auto failed = [](int err) { return std::unexpected(OsError{err, "process keeper: spawn"}); };
  // A descriptor below the fixed numbers could be overwritten by an earlier dup2: copy it above them.
  const int given[] = {link,
                       program.terminal,
                       program.gate,
                       program.error_pipe,
                       program.streams[0],
                       program.streams[1],
                       program.streams[2]};
  const int targets[] = {kKeeperLinkFd,        kSpawnedTerminalFd,   kSpawnedGateFd,      kSpawnedErrorFd,
                         kSpawnedStreamFd + 0, kSpawnedStreamFd + 1, kSpawnedStreamFd + 2};
  std::vector<UniqueFd> copies;
  copies.reserve(std::size(given));
  const auto above_targets = [&copies](int fd) {
    if (fd < 0 || fd >= kSpawnedFirstFreeFd) return fd;
    copies.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, kSpawnedFirstFreeFd));
    return copies.back().get();
  };
  int sources[std::size(given)];
  std::transform(std::begin(given), std::end(given), sources, above_targets);

  SpawnSetup setup;
  if (!setup.ok()) return failed(ENOMEM);
  int err = ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDWR, 0);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(setup.actions(), 0, 1);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(setup.actions(), 0, 2);
  std::vector<std::string> fd_texts;
  for (std::size_t i = 0; i < std::size(sources); ++i) {
    if (given[i] >= 0 && sources[i] < 0) return failed(errno);  // the copy failed
    if (given[i] >= 0 && err == 0)
      err = ::posix_spawn_file_actions_adddup2(setup.actions(), sources[i], targets[i]);
    if (i > 0) fd_texts.push_back(std::to_string(given[i] >= 0 ? targets[i] : -1));  // the link is argument 1
  }
  // A number left unused would pass on whatever this process holds there without close-on-exec.
  for (std::size_t i = 0; i < std::size(targets) && err == 0; ++i) {
    if (given[i] < 0) err = ::posix_spawn_file_actions_addclose(setup.actions(), targets[i]);
  }
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), kSpawnedFirstFreeFd);
  // A group of its own: signals sent to this process's group do not end the keeper. Nothing inherited
  // decides how the keeper takes signals.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (err == 0) err = ::posix_spawnattr_setpgroup(setup.attr(), 0);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(setup.attr(), &all);
  if (err == 0) err = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (err == 0)
    err = ::posix_spawnattr_setflags(setup.attr(),
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (err != 0) return failed(err);

  const std::string program_path = keeper.string();
  std::string link_text = std::to_string(kKeeperLinkFd);
  std::string mode = internal::kKeeperProgramMode;
  std::string session = program.own_session ? "1" : "0";
  std::string folder = program.folder != nullptr ? program.folder : "";
  std::string path = program.path;
  std::vector<char*> argv = {const_cast<char*>(program_path.c_str()), link_text.data(), mode.data()};
  for (auto& text : fd_texts) argv.push_back(text.data());
  argv.push_back(session.data());
  argv.push_back(folder.data());
  argv.push_back(path.data());
  for (char* const* arg = program.argv; arg != nullptr && *arg != nullptr; ++arg) argv.push_back(*arg);
  argv.push_back(nullptr);
  char* no_env[] = {nullptr};
  pid_t pid = 0;
  err = ::posix_spawn(&pid, program_path.c_str(), setup.actions(), setup.attr(), argv.data(),
                      program.envp != nullptr ? program.envp : no_env);
  if (err != 0) return failed(err);
  return pid;
}

}  // namespace

std::optional<std::filesystem::path> KeptProcessTree::keeper_program_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self.parent_path() / internal::kKeeperProgramName;
}

const std::optional<std::filesystem::path>& KeptProcessTree::default_keeper_program() {
  static const std::optional<std::filesystem::path> program = []() -> std::optional<std::filesystem::path> {
    auto candidate = keeper_program_path();
    if (!candidate || ::access(candidate->c_str(), X_OK) != 0) return std::nullopt;
    return candidate;
  }();
  return program;
}

KeptProcessTree::KeptProcessTree(int keeper_pid, UniqueFd link)
    : keeper_pid_(keeper_pid), link_(std::move(link)) {}

std::expected<std::shared_ptr<KeptProcessTree>, OsError> KeptProcessTree::start(
    FirstProcess first, void* context, std::span<const int> keep,
    const std::optional<std::filesystem::path>& keeper_program, std::chrono::milliseconds limit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(last_os_error("process keeper: socketpair"));
  UniqueFd ours(fds[0]), theirs(fds[1]);
  std::vector<int> kept(keep.begin(), keep.end());
  kept.reserve(kept.size() + 1);  // close_all_but adds the link without allocating in the child
  const std::string program = keeper_program ? keeper_program->string() : std::string();
  note_adoptions_before_start();
  std::shared_lock starting(live_keepers().starting);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_os_error("process keeper: fork"));
  if (pid == 0) {
    ::close(ours.release());
    become_keeper(theirs.release(), first, context, kept, program.empty() ? nullptr : program.c_str());
  }
  theirs.reset();
  return await_first(pid, std::move(ours), std::move(starting), false, limit);
}

std::expected<std::shared_ptr<KeptProcessTree>, OsError> KeptProcessTree::start_program(
    const KeptProgram& program, const std::optional<std::filesystem::path>& keeper_program,
    std::chrono::milliseconds limit) {
  if (!keeper_program) {
    std::vector<int> keep;
    for (int fd : {program.terminal, program.gate, program.error_pipe, program.streams[0], program.streams[1],
                   program.streams[2]}) {
      if (fd >= 0) keep.push_back(fd);
    }
    return start(run_program_entry, const_cast<KeptProgram*>(&program), keep, std::nullopt, limit);
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(last_os_error("process keeper: socketpair"));
  UniqueFd ours(fds[0]), theirs(fds[1]);
  note_adoptions_before_start();
  std::shared_lock starting(live_keepers().starting);
  auto pid = spawn_keeper(*keeper_program, theirs.get(), program);
  if (!pid) {
    // The program went away (or lost its permission) since it was found: the forked keeper does the
    // same work.
    const int err = pid.error().code;
    if (err == ENOENT || err == EACCES) {
      starting.unlock();
      return start_program(program, std::nullopt, limit);
    }
    return std::unexpected(pid.error());
  }
  theirs.reset();
  return await_first(*pid, std::move(ours), std::move(starting), program.terminal >= 0 || program.own_session,
                     limit);
}

std::expected<std::shared_ptr<KeptProcessTree>, OsError> KeptProcessTree::await_first(
    int pid, UniqueFd link, std::shared_lock<std::shared_mutex> starting, bool first_own_session,
    std::chrono::milliseconds limit) {
  std::shared_ptr<KeptProcessTree> tree(new KeptProcessTree(pid, std::move(link)));
  // Not reaped by anyone while listed or being started: the pid is the keeper's.
  if (const auto stat = internal::read_proc_stat(pid)) tree->keeper_start_time_ = stat->start_time;
  tree->first_own_session_ = first_own_session;
  {
    std::lock_guard list(live_keepers().mu);
    live_keepers().keepers.insert(pid);
  }
  starting.unlock();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(tree->mu_);
  while (tree->first_pid_ == 0 && tree->start_error_ == 0 && !tree->keeper_gone_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      tree->start_error_ = ETIMEDOUT;
      // A keeper that never answered is not left running.
      tree->signal_keeper(SIGKILL);
      break;
    }
    lock.unlock();
    tree->wait_readable(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    lock.lock();
    tree->drain_locked();
  }
  if (tree->first_pid_ == 0) {
    const int err = tree->start_error_ != 0 ? tree->start_error_ : EIO;
    return std::unexpected(OsError{err, "process keeper: start a process"});
  }
  std::lock_guard list(live_keepers().mu);
  live_keepers().firsts.insert(tree->first_pid_);
  return tree;
}

KeptProcessTree::~KeptProcessTree() {
  link_.reset();
  signal_keeper(SIGCONT);  // a stopped keeper would never see the link close
  if (wait_keeper_exited(released_ ? std::chrono::milliseconds(0) : kKeeperExitLimit)) {
    unlist_and_reap_keeper();
  } else {
    retire_keeper();
  }
  if (first_pid_ > 0) {
    std::lock_guard list(live_keepers().mu);
    live_keepers().firsts.erase(first_pid_);
  }
}

bool KeptProcessTree::wait_keeper_exited(std::chrono::milliseconds limit) const {
  // Listed, so not reaped by anyone else: the pid is the keeper's, and a zombie once it has exited (which
  // a tracer holding it does not hide, unlike a wait would).
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (is_zombie(keeper_pid_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kKeeperExitPoll);
  }
}

void KeptProcessTree::release(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    link_.reset();
  }
  signal_keeper(SIGCONT);
  wait_keeper_exited(limit);
  released_ = true;
}

void KeptProcessTree::retire_keeper() {
  std::lock_guard list(live_keepers().mu);
  if (!listed_) return;
  live_keepers().keepers.erase(keeper_pid_);
  listed_ = false;
  siginfo_t info{};
  // Exited meanwhile after all: reaped now, under the list's lock as the orphan pass reaps.
  if (::waitid(P_PID, static_cast<id_t>(keeper_pid_), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid == keeper_pid_)
    return;
  live_keepers().retired.insert(keeper_pid_);
}

void KeptProcessTree::unlist_and_reap_keeper() {
  std::lock_guard list(live_keepers().mu);
  if (!listed_) return;
  live_keepers().keepers.erase(keeper_pid_);
  listed_ = false;
  // Under the list's lock, as the orphan reaper reaps unlisted children: only one of them reaps it.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(keeper_pid_), &info, WEXITED | WNOHANG);
}

void KeptProcessTree::signal_keeper(int signal) const {
  // While listed it is reaped by no one (see unlist_and_reap_keeper): the pid is the keeper's.
  std::lock_guard list(live_keepers().mu);
  if (listed_) ::kill(keeper_pid_, signal);
}

KeptProcessTree::KeeperState KeptProcessTree::keeper_state() {
  std::lock_guard lock(mu_);
  drain_locked();
  if (keeper_killed_) return KeeperState::kKilled;
  if (!keeper_gone_) return KeeperState::kRunning;
  return tree_emptied_ ? KeeperState::kEnded : KeeperState::kLost;
}

void KeptProcessTree::drain_locked() {
  for (;;) {
    KeeperRecord record;
    const ssize_t n = ::recv(link_.get(), &record, sizeof(record), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      keeper_gone_ = true;
      return;
    }
    if (n != sizeof(record)) continue;
    switch (record.kind) {
      case internal::kRecordFirstPid:
        first_pid_ = record.a;
        break;
      case internal::kRecordStartFailed:
        start_error_ = record.a;
        break;
      case internal::kRecordFirstExit:
        first_exit_ = Exit{record.a, record.b};
        break;
      case internal::kRecordTreeEmpty:
        tree_empty_ = true;
        tree_emptied_ = true;
        break;
      default:
        break;
    }
  }
}

void KeptProcessTree::wait_readable(std::chrono::milliseconds limit) const {
  pollfd fds{link_.get(), POLLIN, 0};
  while (::poll(&fds, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
  }
}

std::optional<KeptProcessTree::Exit> KeptProcessTree::first_exit() {
  std::lock_guard lock(mu_);
  drain_locked();
  return first_exit_;
}

bool KeptProcessTree::first_exit_unreported() {
  std::lock_guard lock(mu_);
  drain_locked();
  if (first_exit_ || keeper_gone_ || first_pid_ <= 0) return false;
  // Unreported, so the keeper has not collected it and the pid is still the first process's: a zombie
  // child of the keeper.
  const auto stat = internal::read_proc_stat(first_pid_);
  return stat && stat->state == 'Z' && stat->ppid == keeper_pid_;
}

std::expected<KeptProcessTree::Exit, OsError> KeptProcessTree::wait_first_exit() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      drain_locked();
      if (first_exit_) return *first_exit_;
      if (keeper_gone_) return std::unexpected(OsError{ECHILD, "wait for a kept process"});
    }
    // Another thread may take the record first: look again after a slice.
    wait_readable(kWaitSlice);
  }
}

std::expected<void, OsError> KeptProcessTree::kill_first() {
  std::lock_guard lock(mu_);
  drain_locked();
  if (first_exit_) return {};
  if (!internal::send_keeper_command(link_.get(), internal::kCommandKillFirst))
    return std::unexpected(last_os_error("kill a kept process"));
  return {};
}

std::expected<void, OsError> KeptProcessTree::terminate(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(mu_);
    drain_locked();
    if (!keeper_gone_) {
      tree_empty_ = false;
      signal_keeper(SIGCONT);  // a stopped keeper would never read the command
      if (!internal::send_keeper_command(link_.get(), internal::kCommandTerminate)) keeper_gone_ = true;
    }
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      drain_locked();
      if (tree_empty_) return {};
      if (keeper_gone_) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Stopped past waking (held by a tracer, say) or hung: the tree is ended here instead.
      signal_keeper(SIGKILL);
      std::lock_guard lock(mu_);
      keeper_killed_ = true;
      break;
    }
    signal_keeper(SIGCONT);  // stopped again meanwhile
    wait_readable(
        std::min(kWaitSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
  {
    std::lock_guard lock(mu_);
    drain_locked();
    if (tree_empty_) return {};
  }
  return take_over(kTakeOverLimit);
}

bool KeptProcessTree::cannot_be_member(const internal::ProcStat& stat, int own_session) const {
  // Every member was started after the keeper (start times only grow along a line of descent).
  if (keeper_start_time_ != 0 && stat.start_time < keeper_start_time_) return true;
  // A first process in a session of its own: no member can be in this process's session, which a member
  // could only leave, never join, and whose id no member's own session can take while it exists.
  return first_own_session_ && own_session > 0 && stat.sid == own_session;
}

std::expected<void, OsError> KeptProcessTree::take_over(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard taking(take_over_mu_);
  if (taken_over_) return {};
  if (!is_child_subreaper()) return std::unexpected(OsError{ESRCH, "process keeper: gone"});
  // The keeper's end of the link closes before its children are handed on; it is a zombie only after.
  if (!wait_keeper_exited(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
    return std::unexpected(OsError{ETIMEDOUT, "process keeper: end"});
  std::optional<Exit> first;
  {
    // No keeper is started meanwhile, so every unlisted child is an orphan of a lost tree, or one handed
    // over by whoever started this process since the last note (cannot_be_member tells those apart).
    std::unique_lock no_start(live_keepers().starting);
    const int own_session = static_cast<int>(::getsid(0));
    unlist_and_reap_keeper();
    internal::note_handed_over_before(first_pid_);
    std::vector<ProcessKey> alive;  // members found alive by the last pass
    for (;;) {
      std::set<int> keepers, others_first;
      std::map<ProcessKey, int> leftovers;
      {
        std::lock_guard list(live_keepers().mu);
        keepers = live_keepers().keepers;
        keepers.insert(live_keepers().retired.begin(), live_keepers().retired.end());
        others_first = live_keepers().firsts;
        leftovers = live_keepers().leftovers;
      }
      others_first.erase(first_pid_);
      bool left = false;
      alive.clear();
      for (int pid : own_children()) {
        if (pid == keeper_pid_ || keepers.contains(pid)) continue;  // this keeper is reaped on release
        if (is_foreign(pid)) continue;  // never part of a tree: handed over by whoever started this process
        // An unreaped child: its pid is its own. Another lost tree's first process is killed but left for
        // its own take-over to collect.
        const auto stat = internal::read_proc_stat(pid);
        if (stat && stat->state != 'Z' && cannot_be_member(*stat, own_session)) continue;
        const bool zombie = is_zombie(pid);
        if (!zombie) ::kill(pid, SIGKILL);
        // What another tree's take-over could not end is that tree's: killed again, not waited for here.
        if (const auto it = stat ? leftovers.find({pid, stat->start_time}) : leftovers.end();
            it != leftovers.end() && it->second != keeper_pid_) {
          if (zombie) internal::reap_unless_live_keeper(pid);
          continue;
        }
        if (others_first.contains(pid)) {
          left = left || !zombie;
          continue;
        }
        // Dead or not, the children are read again: one that died (reaped here or by the orphan reaper)
        // handed its own children to this process, perhaps after the list above was read. The tree is
        // ended once a pass finds none.
        left = true;
        if (!zombie && stat) alive.push_back({pid, stat->start_time});
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid &&
            pid == first_pid_)
          first = Exit{info.si_code, info.si_status};
      }
      if (!left) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Members that cannot be ended yet stay this tree's: no other take-over waits for them.
        std::lock_guard list(live_keepers().mu);
        for (const ProcessKey& key : alive) live_keepers().leftovers.emplace(key, keeper_pid_);
        return std::unexpected(OsError{ETIMEDOUT, "process keeper: end the tree"});
      }
      std::this_thread::sleep_for(kSweepInterval);
    }
    taken_over_ = true;
  }
  std::lock_guard lock(mu_);
  drain_locked();
  // Reaped by the keeper before it could report: it ended with the tree.
  if (!first_exit_) first_exit_ = first.value_or(Exit{CLD_KILLED, SIGKILL});
  tree_empty_ = true;
  return {};
}

}  // namespace vorlane::platform
