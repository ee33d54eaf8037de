#include "oxel_watcher/dirty_trigger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "oxel_watcher/lock_files.h"
#include "oxel_watcher/log.h"
#include "tesscache/path_text.h"
#include "vorlane/json/text.h"
#include "vorlane/platform/instance_mark.h"
#include "vorlane/platform/kept_process_tree.h"
#include "vorlane/platform/process_tree.h"
#include "vorlane/platform/processes.h"
#include "vorlane/platform/session_record.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProgramName = "oxel";
constexpr std::uint64_t kMaxSeconds = 1'000'000'000'000ULL;  // keeps milliseconds representable
constexpr size_t kOutputTailBytes = 1 << 20;
constexpr Millis kReaderPoll{20};
constexpr Millis kExitPoll{20};
constexpr Millis kCleanupGrace{2000};
constexpr std::size_t kLongestScannedLine = 64 * 1024;
constexpr std::string_view kKeeperLostText = "process keeper ended unexpectedly";
constexpr Millis kLeftProcessesLimit{3000};

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool equals_off(std::string_view s) {
  if (s.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != "off"[i]) return false;
  }
  return true;
}

Millis seconds(std::uint64_t s) {
  return Millis(static_cast<Millis::rep>(std::min(s, kMaxSeconds) * 1000));
}

long long whole_seconds(Millis d) {
  return static_cast<long long>(d.count() / 1000);
}

std::string duration_text(Millis d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::vector<std::string> output_lines(std::string_view bytes) {
  const std::string text = tesscache::lossy_utf8(bytes);
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    const bool last = j == std::string::npos;
    if (last) j = text.size();
    std::string line = text.substr(i, j - i);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (last) break;
    i = j + 1;
  }
  return lines;
}

std::string trimmed(std::string_view s) {
  return std::string(vorlane::json::trim_white_space(s));
}

bool is_deferred_line(std::string_view line) {
  return line == "dirty: applied (deferred lanes remain)" || line == "dirty: deferred" ||
         line.starts_with("dirty: deferred (");
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// One output stream drained by its own task; the last kOutputTailBytes are kept.
struct StreamCapture {
  std::mutex mu;
  std::string data;
  std::optional<std::string> error;
  std::atomic<bool> done{false};
  // Line scanning (standard output only): the unfinished line, and what the finished ones showed.
  bool scan_lines = false;
  std::string partial;
  bool deferred_seen = false;
  std::optional<std::string> verdict_line;

  void scan_line(std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = trimmed(tesscache::lossy_utf8(raw));
    if (!verdict_line && line.find("dirty:") != std::string::npos) verdict_line = line;
    if (is_deferred_line(line)) deferred_seen = true;
  }
  // Caller holds mu.
  void scan(std::string_view bytes) {
    for (;;) {
      const auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) break;
      if (partial.empty()) {
        scan_line(bytes.substr(0, nl));
      } else {
        partial.append(bytes.substr(0, nl));
        scan_line(partial);
        partial.clear();
      }
      bytes.remove_prefix(nl + 1);
    }
    // A line longer than any verdict is kept only as far as a verdict could reach.
    partial.append(bytes.substr(
        0, std::min(bytes.size(), kLongestScannedLine - std::min(partial.size(), kLongestScannedLine))));
  }
  void finish_scan() {
    if (!partial.empty()) scan_line(partial);
    partial.clear();
  }
};

Task<void> drain_child_pipe(asio::posix::stream_descriptor pipe, std::shared_ptr<StreamCapture> cap) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::lock_guard lock(cap->mu);
      if (cap->scan_lines) cap->scan(std::string_view(buf.data(), n));
      cap->data.append(buf.data(), n);
      if (cap->data.size() > 2 * kOutputTailBytes) cap->data.erase(0, cap->data.size() - kOutputTailBytes);
    }
    if (ec) {
      std::lock_guard lock(cap->mu);
      if (ec != asio::error::eof) cap->error = ec.message();
      if (cap->scan_lines) cap->finish_scan();
      break;
    }
  }
  cap->done.store(true);
}

Task<bool> wait_for_dirty_readers(Millis limit, const StreamCapture& out, const StreamCapture& err) {
  const auto start = Clock::now();
  for (;;) {
    if (out.done.load() && err.done.load()) co_return true;
    const auto left = limit - std::chrono::duration_cast<Millis>(Clock::now() - start);
    if (left <= Millis::zero()) co_return false;
    co_await sleep_for(std::min(left, kReaderPoll));
  }
}

struct Outputs {
  std::string stdout_text;
  std::string stderr_text;
  std::vector<std::string> errors;
};

Outputs read_dirty_driver_outputs(StreamCapture& out, StreamCapture& err) {
  Outputs o;
  const auto join = [&](std::string_view name, StreamCapture& cap, std::string& text) {
    if (!cap.done.load()) {
      o.errors.push_back(fmt::format("dirty driver {} did not close after process-tree termination", name));
      return;
    }
    std::lock_guard lock(cap.mu);
    if (cap.error) {
      o.errors.push_back(fmt::format("read dirty driver {}: {}", name, *cap.error));
    } else {
      text = std::move(cap.data);
      if (text.size() > kOutputTailBytes) text.erase(0, text.size() - kOutputTailBytes);
    }
  };
  join("stdout", out, o.stdout_text);
  join("stderr", err, o.stderr_text);
  return o;
}

Task<bool> wait_first_exit(platform::KeptProcessTree& tree, Millis limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (tree.first_exit()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await sleep_for(kExitPoll);
  }
}

// Ends every process of the pass, wherever it moved; the texts of what failed.
Task<std::vector<std::string>> terminate_dirty_driver_tree(platform::KeptProcessTree& tree) {
  std::vector<std::string> errors;
  if (auto r = tree.terminate(kCleanupGrace); !r) {
    errors.push_back(fmt::format("terminate dirty driver process tree for child {}: {}", tree.first_pid(),
                                 r.error().message()));
  }
  if (!co_await wait_first_exit(tree, kCleanupGrace)) errors.push_back("dirty driver child was not reaped");
  co_return errors;
}

struct PassPipe {
  platform::UniqueFd read;
  platform::UniqueFd write;
};

std::expected<PassPipe, platform::OsError> make_pass_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(platform::last_os_error("pipe"));
  return PassPipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

// The start gate: a stream socket pair, ours first.
std::expected<PassPipe, platform::OsError> make_pass_gate() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(platform::last_os_error("socketpair"));
  return PassPipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

// The errno the program's set-up or exec reported on the error pipe, or 0 once it closed without one (the
// program runs).
int read_exec_error(int error_pipe) {
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(error_pipe, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Whether the program is set up and waits at the gate.
bool program_ready(int gate) {
  char ready = 0;
  ssize_t n = 0;
  do {
    n = ::read(gate, &ready, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && ready == platform::kProgramReady;
}

}  // namespace

void end_passes_left_by_earlier_watcher(const fs::path& runtime_dir) {
  const auto mark = watcher_instance_mark(runtime_dir);
  if (!mark) {
    log_warn(log_target::kDirtyTrigger, "dirty driver: cannot mark the passes' processes");
    return;
  }
  platform::set_own_instance_mark(*mark);
  const auto left = platform::end_left_processes(*mark, runtime_dir, kLeftProcessesLimit);
  if (left.ended == 0) return;
  log_warn(log_target::kDirtyTrigger, "dirty driver: ended {} {} left by an earlier watcher", left.ended,
           left.ended == 1 ? "process" : "processes");
  if (left.unkillable > 0)
    log_warn(log_target::kDirtyTrigger, "dirty driver: {} of them did not end yet", left.unkillable);
}

std::optional<std::string> process_environment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !tesscache::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

DirtyDriverConfig load_dirty_driver_config(const EnvLookup& env, const std::optional<fs::path>& home) {
  const auto driver = env("OXEL_WATCHER_DIRTY_DRIVER");
  const auto settle = env("OXEL_WATCHER_DIRTY_SETTLE_SECS");
  const auto probe = env("OXEL_WATCHER_DIRTY_PROBE_SECS");
  const auto retry_max = env("OXEL_WATCHER_DIRTY_RETRY_MAX_SECS");
  const auto timeout = env("OXEL_WATCHER_DIRTY_TIMEOUT_SECS");

  DirtyDriverConfig c;
  if (settle) {
    if (auto v = parse_unsigned(*settle)) c.settle = seconds(*v);
  }
  if (probe) {
    const std::string t = trimmed(*probe);
    if (t == "0" || equals_off(t)) {
      c.probe.reset();
    } else if (auto v = parse_unsigned(t); v && *v > 0) {
      c.probe = seconds(*v);
    }
  }
  if (retry_max) {
    if (auto v = parse_unsigned(*retry_max); v && *v > 0) c.retry_max = seconds(*v);
  }
  if (timeout) {
    if (auto v = parse_unsigned(*timeout); v && *v > 0) c.timeout = seconds(*v);
  }

  const bool disabled = driver && (*driver == "0" || equals_off(*driver));
  if (disabled) {
    log_info(log_target::kDirtyTrigger, "dirty driver: disabled via OXEL_WATCHER_DIRTY_DRIVER");
    return c;
  }
  if (!home || home->empty()) {
    // Never looked up relative to the working folder.
    log_warn(log_target::kDirtyTrigger, "dirty driver: no home folder; the index program is not run");
    return c;
  }
  const fs::path candidate = *home / ".tollery" / "bin" / kProgramName;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(candidate, ec)) && !ec) {
    c.program = candidate;
    log_info(log_target::kDirtyTrigger, "dirty driver: armed ({}; settle {}s)",
             tesscache::path_text(candidate), whole_seconds(c.settle));
  } else {
    log_warn(log_target::kDirtyTrigger, "dirty driver: {} not found — falling back to PATH lookup of `{}`",
             tesscache::path_text(candidate), kProgramName);
    c.program = fs::path(kProgramName);
  }
  return c;
}

bool judge_dirty_run(const DirtyDriverRun& run, Millis timeout) {
  const auto log_lines = [](const std::string& out, std::string_view prefix) {
    for (const auto& line : output_lines(out)) {
      const std::string t = trimmed(line);
      if (!t.empty()) log_debug(log_target::kDirtyTrigger, "{}{}", prefix, t);
    }
  };
  if (const auto* e = std::get_if<DirtyRunExited>(&run)) {
    log_lines(e->stdout_text, "dirty driver: ");
    const auto lines = output_lines(e->stdout_text);
    if (e->verdict_line) {
      log_info(log_target::kDirtyTrigger, "dirty driver verdict: {}", *e->verdict_line);
    } else {
      for (const auto& line : lines) {
        if (line.find("dirty:") != std::string::npos) {
          log_info(log_target::kDirtyTrigger, "dirty driver verdict: {}", trimmed(line));
          break;
        }
      }
    }
    if (e->exit_code != 0) {
      log_warn(log_target::kDirtyTrigger, "dirty driver: exit Some({}): {}",
               static_cast<std::int32_t>(e->exit_code), trimmed(e->stderr_text));
      return false;
    }
    const bool deferred =
        e->deferred_seen || std::any_of(lines.begin(), lines.end(),
                                        [](const std::string& l) { return is_deferred_line(trimmed(l)); });
    if (deferred) {
      log_warn(log_target::kDirtyTrigger, "dirty driver: pass deferred");
      return false;
    }
    log_info(log_target::kDirtyTrigger, "dirty driver: pass complete");
    return true;
  }
  if (const auto* f = std::get_if<DirtyRunFailed>(&run)) {
    log_lines(f->stdout_text, "dirty driver: ");
    log_warn(log_target::kDirtyTrigger, "dirty driver failed: {}{}", f->error,
             f->stderr_text.empty() ? std::string() : ": " + trimmed(tesscache::lossy_utf8(f->stderr_text)));
    return false;
  }
  const auto& t = std::get<DirtyRunTimedOut>(run);
  log_lines(t.stdout_text, "dirty driver before timeout: ");
  const std::string err = trimmed(tesscache::lossy_utf8(t.stderr_text));
  log_warn(log_target::kDirtyTrigger, "dirty driver timed out after {}s and was terminated; retrying{}{}",
           whole_seconds(timeout), err.empty() ? std::string() : "; stderr: " + err,
           t.cleanup_errors.empty() ? std::string() : "; cleanup: " + joined(t.cleanup_errors));
  return false;
}

// Lists a running pass in `sessions` (and its session in the record file) for as long as it runs. The
// pass is listed before its program is let go: a watcher killed at any moment leaves either no running
// pass or a recorded one (a second backstop: its keeper ends the pass when the watcher dies).
class ListedPass {
 public:
  explicit ListedPass(std::shared_ptr<DirtyPassSessions> sessions) : sessions_(std::move(sessions)) {}
  ~ListedPass() {
    if (!sessions_ || !tree_) return;
    std::lock_guard lock(sessions_->mutex);
    sessions_->running.erase(tree_->first_pid());
    if (sessions_->record && sessions_->running.empty()) platform::forget_session_record(*sessions_->record);
  }
  ListedPass(const ListedPass&) = delete;
  ListedPass& operator=(const ListedPass&) = delete;

  // False when the trigger was stopped meanwhile: the pass must not run.
  bool add(std::shared_ptr<platform::KeptProcessTree> tree) {
    tree_ = std::move(tree);
    if (!sessions_) return true;
    std::lock_guard lock(sessions_->mutex);
    if (sessions_->stopped) return false;
    sessions_->running.emplace(tree_->first_pid(), tree_);
    if (sessions_->record) {
      if (auto r = platform::record_session(*sessions_->record, tree_->first_pid()); !r) {
        log_warn(log_target::kDirtyTrigger, "dirty driver: cannot record the running pass: {}",
                 r.error().message());
      }
    }
    return true;
  }

 private:
  std::shared_ptr<DirtyPassSessions> sessions_;
  std::shared_ptr<platform::KeptProcessTree> tree_;
};

namespace {

// The program to run: a name without "/" is looked up on PATH.
std::expected<std::string, platform::OsError> resolve_program(const fs::path& program) {
  if (program.native().find('/') != std::string::npos) return program.native();
  if (auto found = platform::find_program_on_path(program.native())) return found->native();
  return std::unexpected(platform::OsError{ENOENT, "spawn " + program.native()});
}

// Starts the pass's program as the first process of a kept tree: the null device as its input, two pipes
// as its output, a session of its own (which the record of the running pass names), held at the gate.
struct StartedPass {
  std::shared_ptr<platform::KeptProcessTree> tree;
  platform::UniqueFd stdout_fd;
  platform::UniqueFd stderr_fd;
  platform::UniqueFd gate;
  platform::UniqueFd error_pipe;
};

std::expected<StartedPass, platform::OsError> start_pass(const fs::path& program) {
  auto path = resolve_program(program);
  if (!path) return std::unexpected(path.error());
  auto out = make_pass_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pass_pipe();
  if (!err) return std::unexpected(err.error());
  auto gate = make_pass_gate();
  if (!gate) return std::unexpected(gate.error());
  auto errors = make_pass_pipe();
  if (!errors) return std::unexpected(errors.error());
  platform::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null.valid()) return std::unexpected(platform::last_os_error("open /dev/null"));
  std::string args[] = {program.native(), "index", "--dirty"};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  // This process's environment, with the pass's processes marked as this watcher's.
  std::vector<std::string> marked;
  const auto mark = platform::own_instance_mark();
  const std::string mark_prefix = std::string(platform::InstanceMark::kVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!mark || !std::string_view(*entry).starts_with(mark_prefix)) marked.emplace_back(*entry);
  }
  if (mark) marked.push_back(mark->entry());
  std::vector<char*> envp;
  for (auto& entry : marked) envp.push_back(entry.data());
  envp.push_back(nullptr);
  platform::KeptProgram launch;
  launch.path = path->c_str();
  launch.argv = argv;
  launch.envp = envp.data();
  launch.streams[0] = null.get();
  launch.streams[1] = out->write.get();
  launch.streams[2] = err->write.get();
  launch.own_session = true;
  launch.gate = gate->write.get();
  launch.error_pipe = errors->write.get();
  auto tree = platform::KeptProcessTree::start_program(launch);
  if (!tree) return std::unexpected(tree.error());
  StartedPass started{std::move(*tree), std::move(out->read), std::move(err->read), std::move(gate->read),
                      std::move(errors->read)};
  if (!program_ready(started.gate.get())) {
    const int error = read_exec_error(started.error_pipe.get());
    (void)started.tree->terminate();
    return std::unexpected(platform::OsError{error != 0 ? error : EIO, "spawn " + program.native()});
  }
  return started;
}

// Watches the pass's keeper. One that ended without ending the tree (killed, say) left the tree to this
// process, a child subreaper that adopted its members: the tree is ended here as soon as that is seen,
// and at the latest when the pass is over.
class LostKeeperGuard {
 public:
  explicit LostKeeperGuard(platform::KeptProcessTree& tree) : tree_(tree) {}
  ~LostKeeperGuard() {
    if (!ended_ && check()) {
      log_lost();
      (void)tree_.terminate(kCleanupGrace);
    }
  }
  LostKeeperGuard(const LostKeeperGuard&) = delete;
  LostKeeperGuard& operator=(const LostKeeperGuard&) = delete;

  bool check() const { return tree_.keeper_state() == platform::KeptProcessTree::KeeperState::kLost; }
  // Ends the lost keeper's tree; the texts of what failed.
  Task<std::vector<std::string>> end_tree() {
    ended_ = true;
    log_lost();
    co_return co_await terminate_dirty_driver_tree(tree_);
  }

 private:
  static void log_lost() {
    log_warn(log_target::kDirtyTrigger, "dirty driver: process keeper lost; ending its process tree");
  }
  platform::KeptProcessTree& tree_;
  bool ended_ = false;
};

}  // namespace

Task<bool> run_dirty_pass(std::optional<fs::path> program, Millis timeout,
                          std::shared_ptr<DirtyPassSessions> sessions) {
  if (!program) co_return true;
  if (sessions) {
    std::lock_guard lock(sessions->mutex);
    if (sessions->stopped) co_return false;
  }
  log_info(log_target::kDirtyTrigger, "dirty driver: invoking oxel index --dirty");
  auto ex = co_await asio::this_coro::executor;
  ListedPass listed(sessions);
  auto started = start_pass(*program);
  if (!started) {
    co_return judge_dirty_run(
        DirtyRunFailed{fmt::format("spawn dirty driver: {}", started.error().message()), {}, {}}, timeout);
  }
  // The tree ends with the pass whatever happens below: released, its keeper kills what is left; a lost
  // keeper's tree is ended here.
  platform::KeptProcessTree& tree = *started->tree;
  LostKeeperGuard lost_keeper{tree};
  if (!listed.add(started->tree)) co_return false;  // stopped meanwhile: the program never runs
  const char go = 1;
  (void)!::send(started->gate.get(), &go, 1, MSG_NOSIGNAL);
  started->gate.reset();
  if (const int error = read_exec_error(started->error_pipe.get()); error != 0) {
    co_return judge_dirty_run(
        DirtyRunFailed{fmt::format("spawn dirty driver: {}",
                                   platform::OsError{error, "spawn " + program->native()}.message()),
                       {},
                       {}},
        timeout);
  }
  auto out = std::make_shared<StreamCapture>();
  out->scan_lines = true;
  auto err = std::make_shared<StreamCapture>();
  spawn(ex, drain_child_pipe(asio::posix::stream_descriptor(ex, started->stdout_fd.release()), out));
  spawn(ex, drain_child_pipe(asio::posix::stream_descriptor(ex, started->stderr_fd.release()), err));

  // Until the program has exited and both streams have closed, the keeper is lost, or the limit passes.
  const auto deadline = Clock::now() + timeout;
  std::optional<platform::KeptProcessTree::Exit> exited;
  bool finished = false;
  for (;;) {
    if (!exited) exited = tree.first_exit();
    finished = exited && out->done.load() && err->done.load();
    if (finished || lost_keeper.check() || Clock::now() >= deadline) break;
    co_await sleep_for(std::min<Clock::duration>(exited ? kReaderPoll : kExitPoll, deadline - Clock::now()));
  }

  DirtyDriverRun run;
  if (finished) {
    Outputs o = read_dirty_driver_outputs(*out, *err);
    if (!o.errors.empty()) {
      run = DirtyRunFailed{joined(o.errors), std::move(o.stdout_text), std::move(o.stderr_text)};
    } else {
      DirtyRunExited e;
      // A program ended by a signal reports 1, as a killed child does.
      e.exit_code = exited->code == CLD_EXITED ? static_cast<std::uint32_t>(exited->status) : 1;
      e.stdout_text = std::move(o.stdout_text);
      e.stderr_text = std::move(o.stderr_text);
      {
        std::lock_guard lock(out->mu);
        e.deferred_seen = out->deferred_seen;
        e.verdict_line = out->verdict_line;
      }
      run = std::move(e);
    }
    co_return judge_dirty_run(run, timeout);
  }
  if (lost_keeper.check()) {
    auto errors = co_await lost_keeper.end_tree();
    co_await wait_for_dirty_readers(kCleanupGrace, *out, *err);
    Outputs o = read_dirty_driver_outputs(*out, *err);
    errors.insert(errors.end(), o.errors.begin(), o.errors.end());
    errors.insert(errors.begin(), std::string(kKeeperLostText));
    run = DirtyRunFailed{joined(errors), std::move(o.stdout_text), std::move(o.stderr_text)};
    co_return judge_dirty_run(run, timeout);
  }
  // The limit passed, perhaps after the program ended while something it started still held its output
  // open: a time-out.
  log_warn(log_target::kDirtyTrigger, "dirty driver: exceeded {}; terminating its process tree",
           duration_text(timeout));
  auto errors = co_await terminate_dirty_driver_tree(tree);
  co_await wait_for_dirty_readers(kCleanupGrace, *out, *err);
  Outputs o = read_dirty_driver_outputs(*out, *err);
  errors.insert(errors.end(), o.errors.begin(), o.errors.end());
  run = DirtyRunTimedOut{std::move(o.stdout_text), std::move(o.stderr_text), std::move(errors)};
  co_return judge_dirty_run(run, timeout);
}

namespace {

// Passes run under the keeper program beside the daemon. This process becomes a child subreaper, so that
// the tree of a keeper that is lost is adopted here and can be ended.
void prepare_process_keeping() {
  if (auto subreaper = platform::become_child_subreaper(); !subreaper) {
    log_warn(log_target::kDirtyTrigger, "dirty driver: cannot become a child subreaper: {}",
             subreaper.error().message());
  }
  using platform::KeptProcessTree;
  if (const auto& keeper = KeptProcessTree::default_keeper_program()) {
    log_info(log_target::kDirtyTrigger, "dirty driver: process keeper {}", tesscache::path_text(*keeper));
    return;
  }
  const auto path = KeptProcessTree::keeper_program_path();
  log_warn(log_target::kDirtyTrigger,
           "dirty driver: no process keeper program at {}; passes use a forked process keeper",
           path ? tesscache::path_text(*path) : std::string("its folder"));
}

}  // namespace

// Held by a runner while it owns `running`; a runner that goes away while armed releases the flag and
// re-arms the trigger for whatever is still pending.
struct DirtyRunnerGuard {
  std::shared_ptr<DirtyTrigger> trigger;
  bool armed = true;
  ~DirtyRunnerGuard() {
    if (!armed) return;
    armed = false;
    trigger->running_.store(false);
    trigger->on_runner_exit();
  }
};

DirtyTrigger::DirtyTrigger(DirtyDriverConfig config, asio::any_io_executor ex, PassFn pass)
    : config_(std::move(config)), ex_(std::move(ex)), pass_(std::move(pass)) {
  sessions_->record = config_.pass_record;
  if (!pass_) {
    if (enabled()) prepare_process_keeping();
    pass_ = [sessions = sessions_](std::optional<fs::path> program, Millis timeout) {
      return run_dirty_pass(std::move(program), timeout, sessions);
    };
  }
}

void DirtyTrigger::stop(Millis limit) {
  std::vector<std::shared_ptr<platform::KeptProcessTree>> running;
  {
    std::lock_guard lock(sessions_->mutex);
    sessions_->stopped = true;
    for (const auto& [pid, tree] : sessions_->running) running.push_back(tree);
  }
  for (const auto& tree : running) {
    if (auto r = tree->terminate(limit); !r) {
      log_warn(log_target::kDirtyTrigger, "dirty driver: cannot end the running pass: {}",
               r.error().message());
    }
  }
}

std::shared_ptr<DirtyTrigger> DirtyTrigger::create(DirtyDriverConfig config, asio::any_io_executor ex,
                                                   PassFn pass) {
  return std::shared_ptr<DirtyTrigger>(new DirtyTrigger(std::move(config), std::move(ex), std::move(pass)));
}

Millis DirtyTrigger::first_delay() const {
  return std::max(config_.settle, Millis(1000));
}

void DirtyTrigger::bump() {
  if (!enabled()) return;
  const std::uint64_t generation = requested_.fetch_add(1) + 1;
  spawn(ex_, [](std::shared_ptr<DirtyTrigger> self, Millis settle, std::uint64_t g) -> Task<void> {
    co_await self->settle_task(settle, g);
  }(shared_from_this(), config_.settle, generation));
}

void DirtyTrigger::start_probe() {
  if (!config_.probe) {
    log_info(log_target::kDirtyTrigger, "dirty driver: periodic ref probe disabled");
    return;
  }
  if (!enabled()) return;
  bool expected = false;
  if (!probe_started_.compare_exchange_strong(expected, true)) return;
  log_info(log_target::kDirtyTrigger, "dirty driver: periodic ref probe armed ({}s)",
           whole_seconds(*config_.probe));
  spawn(ex_, [](std::shared_ptr<DirtyTrigger> self, Millis period) -> Task<void> {
    co_await self->probe_task(period);
  }(shared_from_this(), *config_.probe));
}

void DirtyTrigger::trigger_probe() {
  const std::uint64_t requested = requested_.load();
  if (requested != completed_.load()) return;
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  spawn(ex_, [](std::shared_ptr<DirtyTrigger> self, std::uint64_t g) -> Task<void> {
    co_await self->runner_loop(g);
  }(shared_from_this(), requested));
}

Task<void> DirtyTrigger::probe_task(Millis period) {
  trigger_probe();
  for (;;) {
    co_await sleep_for(period);
    trigger_probe();
  }
}

Task<void> DirtyTrigger::settle_task(Millis settle, std::uint64_t generation) {
  co_await sleep_for(settle);
  if (requested_.load() != generation || completed_.load() == generation) co_return;
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) co_return;
  co_await runner_loop(generation);
}

Task<std::uint64_t> DirtyTrigger::wait_for_quiet(std::uint64_t seen) {
  for (;;) {
    co_await sleep_for(config_.settle);
    const std::uint64_t now = requested_.load();
    if (now == seen) co_return now;
    seen = now;
  }
}

Task<void> DirtyTrigger::runner_loop(std::uint64_t generation) {
  DirtyRunnerGuard guard{shared_from_this()};
  Millis delay = first_delay();
  for (;;) {
    const bool complete = co_await pass_(config_.program, config_.timeout);
    std::uint64_t now = requested_.load();
    if (now != generation) {
      generation = co_await wait_for_quiet(now);
      delay = first_delay();
      continue;
    }
    if (complete) {
      completed_.store(generation);
      running_.store(false);
      guard.armed = false;
      now = requested_.load();
      bool expected = false;
      if (now != generation && running_.compare_exchange_strong(expected, true)) {
        guard.armed = true;
        generation = co_await wait_for_quiet(now);
        delay = first_delay();
        continue;
      }
      co_return;
    }
    log_warn(log_target::kDirtyTrigger, "dirty driver: incomplete/deferred — retrying in {}s",
             whole_seconds(delay));
    co_await sleep_for(delay);
    delay = delay > Millis::max() / 2 ? Millis::max() : delay * 2;
    delay = std::min(delay, config_.retry_max);
  }
}

void DirtyTrigger::on_runner_exit() {
  const std::uint64_t requested = requested_.load();
  if (requested == completed_.load()) return;
  log_warn(log_target::kDirtyTrigger,
           "dirty driver: runner exited unexpectedly with generation {} pending; rearming", requested);
  spawn(ex_, [](std::shared_ptr<DirtyTrigger> self, Millis settle, std::uint64_t g) -> Task<void> {
    co_await self->settle_task(settle, g);
  }(shared_from_this(), config_.settle, requested));
}

}  // namespace vorlane::watcher
