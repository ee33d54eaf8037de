#include "vorlane/platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "proc_stat.h"

namespace vorlane::platform {

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "SIG" + std::to_string(sig);
}

namespace {

// The soft descriptor limit this process started with, once raise_open_file_limit raised it.
std::optional<rlim_t>& started_open_file_limit() {
  static std::optional<rlim_t> soft;
  return soft;
}

}  // namespace

void raise_open_file_limit() {
  if (started_open_file_limit()) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t started = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) started_open_file_limit() = started;
}

std::expected<void, OsError> give_back_open_file_limit(int pid) {
  const auto started = started_open_file_limit();
  if (!started) return {};
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return std::unexpected(last_os_error("prlimit"));
  limit.rlim_cur = std::min(*started, limit.rlim_max);
  if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) return std::unexpected(last_os_error("prlimit"));
  return {};
}

bool process_is_alive(std::int64_t pid) {
  if (pid < 1 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

UniqueFd open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  return UniqueFd();
}

std::expected<HeldProcess, OsError> HeldProcess::hold(int pid) {
  if (pid < 1) return std::unexpected(OsError{ESRCH, "pidfd_open"});
  UniqueFd fd = open_pidfd(pid);
  if (!fd.valid()) return std::unexpected(last_os_error("pidfd_open"));
  return HeldProcess(pid, std::move(fd));
}

bool HeldProcess::ended() const {
  // The descriptor reads as ready once the process has exited.
  pollfd p{fd_.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void HeldProcess::kill() const {
#ifdef SYS_pidfd_send_signal
  (void)::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0);
#endif
}

std::optional<ProcessInfo> read_process(int pid) {
  auto stat = internal::read_proc_stat(pid);
  if (!stat) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.ppid = stat->ppid;
  info.pgid = stat->pgid;
  info.sid = stat->sid;
  info.state = stat->state;
  info.comm = stat->comm;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec) info.exe = exe;
  return info;
}

std::optional<std::vector<std::string>> read_process_environment(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(std::move(entry));
  if (in.bad()) return std::nullopt;
  return entries;
}

std::expected<std::vector<ProcessInfo>, OsError> list_processes() {
  auto pids = internal::list_pids();
  if (!pids) return std::unexpected(pids.error());
  std::vector<ProcessInfo> out;
  out.reserve(pids->size());
  for (int pid : *pids) {
    if (auto info = read_process(pid)) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  auto is_program = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (is_program(path)) return std::filesystem::path(path);
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    // Only absolute entries: an empty or relative one would find programs through the current folder.
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      if (is_program(candidate)) return std::filesystem::path(candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  return find_program(program, path ? path : "");
}

}  // namespace vorlane::platform
