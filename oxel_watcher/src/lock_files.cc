#include "oxel_watcher/lock_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include <vorlane/json/reader.h>
#include <vorlane/platform/file_lock.h>
#include <vorlane/platform/local_socket.h>
#include <vorlane/platform/processes.h>
#include <vorlane/platform/send_deadline.h>

#include "oxel_watcher/db.h"
#include "oxel_watcher/log.h"

namespace vorlane::watcher {
namespace {

constexpr int kLockAttempts = 5;
// What a second daemon asks the one answering on the control pipe, and how long it waits for the
// connection and the reply together.
constexpr std::string_view kStatusCommand = "{\"type\":\"status\"}\n";
constexpr std::chrono::milliseconds kStatusReplyLimit{2000};
constexpr std::size_t kStatusReplyMaxBytes = 4096;
// How long each try of the probe of a recorded daemon waits for its connection to be taken.
constexpr std::chrono::milliseconds kProbeConnectLimit{1000};

using Clock = std::chrono::steady_clock;

// The reply line to "status" (without its line feed), or none when the peer sent none by `deadline`.
std::optional<std::string> status_reply(platform::LocalConnection& c, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0 || !platform::set_send_deadline(c, left) || !c.write_all(kStatusCommand))
    return std::nullopt;
  std::string reply;
  char buffer[512];
  while (reply.find('\n') == std::string::npos && reply.size() < kStatusReplyMaxBytes) {
    auto n = platform::read_by(c, std::as_writable_bytes(std::span(buffer)), deadline);
    if (!n || *n == 0) return std::nullopt;
    reply.append(buffer, *n);
  }
  const auto end = reply.find('\n');
  if (end == std::string::npos) return std::nullopt;
  reply.resize(end);
  return reply;
}

// Whether `reply` is a watcher's successful status reply naming `pid` as its own process.
bool is_status_reply_of(std::string_view reply, int pid) {
  auto value = json::parse(reply);
  if (!value || !value->is_object()) return false;
  bool success = false;
  std::optional<std::uint64_t> named;
  for (const auto& m : value->as_object()) {
    if (m.key == "success" && m.value.is_bool()) success = m.value.as_bool();
    if (m.key == "pid" && m.value.is_uint()) named = m.value.as_uint();
  }
  return success && named == static_cast<std::uint64_t>(pid);
}

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path_text(p)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read {}", path_text(p)));
  return s.str();
}

Result<void> write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("cannot write {}", path_text(p)));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return fail(fmt::format("cannot write {}", path_text(p)));
  return {};
}

bool fd_is_path(int fd, const std::filesystem::path& p) {
  std::error_code ec;
  bool same = std::filesystem::equivalent(std::filesystem::path("/proc/self/fd") / std::to_string(fd), p, ec);
  return !ec && same;
}

}  // namespace

std::optional<std::int32_t> parse_pid_text(std::string_view text) {
  text = trim_ascii_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<platform::InstanceMark> watcher_instance_mark(const std::filesystem::path& runtime_dir) {
  return platform::InstanceMark::of_this_process(kWatcherKind, runtime_dir.native());
}

bool daemon_is_alive(std::int32_t pid, const WatcherPaths& paths) {
  if (!platform::process_is_alive(pid)) return false;
  const auto socket = control_socket_for(paths);
  for (int attempt = 1; attempt <= kInstanceProbeAttempts; ++attempt) {
    // Closed at once, nothing sent.
    if (auto c = platform::connect_local(socket, Clock::now() + kProbeConnectLimit)) return true;
    if (attempt < kInstanceProbeAttempts) std::this_thread::sleep_for(kInstanceProbePause);
  }
  log_warn(log_target::kMain, "PID {} is alive but its control socket does not answer — treating as stale",
           pid);
  return false;
}

// Identified by what answers, not by its program file: after an upgrade the running daemon's program
// file is gone (its path reads "(deleted)") or another.
std::optional<std::int32_t> daemon_answering(const WatcherPaths& paths) {
  const auto deadline = Clock::now() + kStatusReplyLimit;
  auto c = platform::connect_local(control_socket_for(paths), deadline);
  if (!c) return std::nullopt;
  auto pid = platform::peer_process_id(c->fd());
  if (!pid) return std::nullopt;
  // A watcher that holds its instance file runs, whether or not it answers now (a stopped one answers
  // nothing) and whatever became of its runtime folder.
  if (const auto self = watcher_instance_mark(paths.runtime_dir);
      self && platform::holds_instance_file(*pid, paths.runtime_dir, *self))
    return *pid;
  const auto reply = status_reply(*c, deadline);
  if (!reply || !is_status_reply_of(*reply, *pid)) return std::nullopt;
  return *pid;
}

// The pid file, open and locked by this process.
struct InstanceLock::Held {
  platform::UniqueFd fd;
  platform::FileLock lock;  // released before the descriptor closes
};

InstanceLock::InstanceLock(std::filesystem::path runtime_dir) : runtime_dir_(std::move(runtime_dir)) {}
InstanceLock::~InstanceLock() = default;

std::filesystem::path InstanceLock::pid_file() const {
  return runtime_dir_ / kPidFileName;
}
std::filesystem::path InstanceLock::owner_file() const {
  return runtime_dir_ / kOwnerFileName;
}

bool InstanceLock::held() const {
  std::lock_guard lock(mutex_);
  return held_ != nullptr;
}

void InstanceLock::log_already_running(std::int32_t pid) const {
  log_error(log_target::kMain, "❌ Daemon already running (PID: {})", pid);
  log_info(log_target::kMain, "If this is incorrect, remove lock files and try again:");
  log_info(log_target::kMain, "  rm -f {}", path_text(pid_file()));
  log_info(log_target::kMain, "  rm -f {}", path_text(owner_file()));
}

Result<InstanceLock::Outcome> InstanceLock::acquire(const WatcherPaths& paths) {
  const auto pid_path = pid_file();
  std::error_code ec;
  auto st = std::filesystem::status(pid_path, ec);
  if (ec || !std::filesystem::exists(st)) {
    // A watcher that holds its instance file runs, whether or not it answers (it may be stopped).
    if (const auto self = watcher_instance_mark(runtime_dir_)) {
      if (const auto running = platform::running_instances(runtime_dir_, *self); !running.empty()) {
        log_already_running(running.front().pid);
        return Outcome::kAlreadyRunning;
      }
    }
    // The pid file goes with its folder when that is deleted under a running daemon, which still answers.
    if (auto running = daemon_answering(paths)) {
      log_already_running(*running);
      return Outcome::kAlreadyRunning;
    }
    log_info(log_target::kMain, "✅ No existing daemon, starting fresh");
    return write_lock_files();
  }
  auto text = read_text(pid_path);
  if (!text) return std::unexpected(text.error());
  if (!tesscache::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto pid = parse_pid_text(*text);
  if (!pid) return fail("Invalid PID in file");
  if (daemon_is_alive(*pid, paths)) {
    log_already_running(*pid);
    return Outcome::kAlreadyRunning;
  }
  // A daemon that holds its pid file is alive even while its control pipe is not up yet: never take
  // its files away.
  auto fd = platform::open_lock_file(pid_path, false);
  if (fd) {
    auto lock = platform::try_lock_file(fd->get(), platform::LockMode::kExclusive);
    if (!lock) {
      if (lock.error().code == EWOULDBLOCK || lock.error().code == EAGAIN) {
        log_already_running(*pid);
        return Outcome::kAlreadyRunning;
      }
      return fail(lock.error().message());
    }
    std::lock_guard guard(mutex_);
    held_ = std::make_unique<Held>(Held{std::move(*fd), std::move(*lock)});
  } else if (fd.error().code != ENOENT) {
    return fail(fd.error().message());
  }
  log_info(log_target::kMain, "⚠️  Cleaning up stale daemon (PID: {})", *pid);
  if (auto r = cleanup_lock_files(); !r) return std::unexpected(r.error());
  return write_lock_files();
}

Result<InstanceLock::Outcome> InstanceLock::write_lock_files() {
  const auto pid_path = pid_file();
  const std::string own = std::to_string(current_process_id());
  std::unique_ptr<Held> held;
  for (int attempt = 0; attempt < kLockAttempts && !held; ++attempt) {
    auto fd = platform::open_lock_file(pid_path, true);
    if (!fd) return fail(fd.error().message());
    auto lock = platform::try_lock_file(fd->get(), platform::LockMode::kExclusive);
    if (!lock) {
      if (lock.error().code != EWOULDBLOCK && lock.error().code != EAGAIN)
        return fail(lock.error().message());
      auto text = read_text(pid_path);
      log_already_running(text ? parse_pid_text(*text).value_or(0) : 0);
      return Outcome::kAlreadyRunning;
    }
    // The file may have been removed and made anew between open and lock: lock the one at the path.
    if (fd_is_path(fd->get(), pid_path))
      held = std::make_unique<Held>(Held{std::move(*fd), std::move(*lock)});
  }
  if (!held) return fail("the pid file kept changing while it was being locked");
  std::optional<platform::LiveInstance> live;
  if (const auto mark = watcher_instance_mark(runtime_dir_)) {
    if (auto made = platform::LiveInstance::hold(runtime_dir_, *mark)) {
      live = std::move(*made);
    } else {
      log_warn(log_target::kMain, "Cannot make this watcher's instance file: {}", made.error().message());
    }
  }
  {
    std::lock_guard guard(mutex_);
    held_ = std::move(held);
    live_ = std::move(live);
  }
  if (auto r = write_text(pid_path, own); !r) return std::unexpected(r.error());
  if (auto r = write_text(owner_file(), own); !r) return std::unexpected(r.error());
  log_info(log_target::kMain, "✅ Lock files written (PID: {})", own);
  return Outcome::kAcquired;
}

Result<void> InstanceLock::cleanup_lock_files() {
  std::lock_guard guard(mutex_);
  const auto pid_path = pid_file();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(pid_path, ec))) {
    // Only a pid file this process holds is ever removed (with its owner file).
    if (held_ == nullptr || !fd_is_path(held_->fd.get(), pid_path))
      return fail("the pid file is not held by this process");
    std::filesystem::remove(pid_path, ec);
    if (ec) return fail(ec.message());
  }
  std::filesystem::remove(owner_file(), ec);
  if (ec) return fail(ec.message());
  log_warn(log_target::kMain, "🧹 Lock files cleaned up");
  return {};
}

void InstanceLock::keep_instance_file() {
  std::lock_guard guard(mutex_);
  if (!live_) return;
  auto kept = live_->keep();
  // Gone with its folder: the folder is made again (the user's alone), then the file.
  if (!kept && kept.error().code == ENOENT && ::mkdir(runtime_dir_.c_str(), 0700) == 0) kept = live_->keep();
  if (kept && *kept)
    log_info(log_target::kMain, "Made this watcher's instance file again: {}", path_text(live_->path()));
  if (!kept && !instance_file_failing_)
    log_warn(log_target::kMain, "Cannot make this watcher's instance file again: {}", kept.error().message());
  instance_file_failing_ = !kept;
}

Result<void> InstanceLock::release_lock_files() {
  const std::string own = std::to_string(current_process_id());
  auto text = read_text(pid_file());
  bool owned = false;
  {
    std::lock_guard guard(mutex_);
    owned =
        text && trim_ascii_space(*text) == own && held_ != nullptr && fd_is_path(held_->fd.get(), pid_file());
  }
  if (!owned) {
    log_warn(log_target::kMain, "Lock files no longer owned by this process (PID {}) — leaving them", own);
    return {};
  }
  auto r = cleanup_lock_files();
  std::lock_guard guard(mutex_);
  if (live_) live_->end_cleanly();
  live_.reset();
  held_.reset();
  return r;
}

}  // namespace vorlane::watcher
