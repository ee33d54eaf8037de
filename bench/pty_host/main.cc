// Session host benchmark: output throughput, keystroke echo latency and idle memory of the real
// vorlane-pty-daemon, each against a baseline measured in the same run.
//
// The daemon runs with VORLANE_PIPE_DIR and HOME inside a temporary folder; the benchmark talks to it over
// its control socket (one JSON request per line, one reply line each) and its session sockets (output out;
// writer prelude and keystrokes in). Every session runs /bin/sh on an 80x24 terminal.
//
//  1. Throughput. The payload is a file of printable 80-byte lines (200 MB by default). Timed to
//     completion in paired rounds (7 by default), with the terminal's line-feed translation off
//     (`stty -onlcr`, as programs in raw mode write) and then on; every run below is paired with a bare
//     run just before it, and each figure is the median of the rounds' ratios with their spread:
//       bare   `cat FILE` on an openpty slave, the parent read(2)s the master until end of output;
//       1/4    `cat FILE; echo DONE-n` typed into a daemon session by the writer-lease holder, until each
//              of one (or four) session-socket clients has read the marker;
//       tmux   `cat FILE; tmux wait-for -S done` in a detached session of a private tmux server, until
//              `tmux wait-for done` returns.
//     Targets, translation off: one client >= 0.95 of bare, four clients >= 0.90 of bare, both faster
//     than tmux. Every client must receive at least the payload (plus one carriage return per line with
//     the translation on); less means lost output and fails the run.
//  2. Echo latency of one keystroke (alternately "a" and DEL, echoed by the terminal's line discipline):
//     through the daemon (lease acquired, prelude sent, keys written to the session socket) against the
//     same shell on a bare pty. Prints p50 and p99 of both and the difference.
//  3. Idle sessions, in a daemon of its own: its VmRSS (from /proc) before and with 100 idle sessions, per
//     session (target <= 64 kB), its open descriptors likewise (target <= 6 per session), and the
//     create-session round trip of the first and the last session (target: the last five take at most
//     1.5 times the first five, medians).
//  With --baseline-daemon PATH, another daemon binary (e.g. an earlier build) runs the throughput rounds
//  beside the daemon under test, and the idle measurement once more, so both are compared in one run.
//
// Every wait is bounded. The daemons, the tmux server and all children are killed and the temporary
// folder removed on every exit path, Ctrl-C and SIGTERM included.
//
// Usage: pty_host_bench [--mb N] [--rounds N] [--samples N] [--sessions N]
//                       [--only throughput,capture,echo,memory] [--baseline-daemon PATH]
//  (--only capture: of the throughput rounds, the trace capture on/off rounds alone: one client of a
//  traced and of an untraced session of one daemon, in alternating rounds; the figures are the
//  throughput ratio (target >= 0.90) and the daemon's CPU time per 100 MB, counted once the daemon has
//  settled after each round, with the cost of capture against untraced (target <= 15 %).)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorlane/json/reader.h"
#include "vorlane/json/value.h"
#include "vorlane/platform/pipe_name.h"

namespace vorlane::build_paths {
extern const char kPtyDaemonBin[];  // the daemon the build made
}  // namespace vorlane::build_paths

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kLineBytes = 80;  // 79 printable bytes and a line feed
constexpr std::size_t kReadBufferBytes = 256 * 1024;
constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kCols = 80;
constexpr auto kStartLimit = 10s;
constexpr auto kRequestLimit = 15s;
constexpr auto kSyncLimit = 10s;
constexpr auto kCatLimit = 180s;
constexpr auto kEchoLimit = 5s;
constexpr auto kExitLimit = 5s;
constexpr int kEchoWarmup = 100;
constexpr const char* kShell = "/bin/sh";
constexpr const char* kOwner = "hostbench";
constexpr std::string_view kPreludePrefix{"\0VORLANE-WRITER-V1 ", 19};

struct Options {
  std::size_t megabytes = 200;
  int rounds = 7;
  int samples = 2000;
  int idle_sessions = 100;
  bool throughput = true;
  bool capture = false;  // the trace capture rounds alone (part of throughput)
  bool echo = true;
  bool memory = true;
  std::optional<fs::path> baseline_daemon;  // another daemon binary measured in the same run
};

// ----------------------------------------------------------------------------------------------------
// Interruption, errors, descriptors, processes

std::atomic<bool> g_interrupted{false};

extern "C" void on_signal(int) {
  g_interrupted.store(true);
}

struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check_interrupted() {
  if (g_interrupted.load()) throw BenchError("interrupted");
}

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

enum class WaitResult { kReady, kTimeout, kInterrupted };

// Waits until `fd` is readable (or hung up), in slices so that an interruption is noticed.
WaitResult wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    if (g_interrupted.load()) return WaitResult::kInterrupted;
    const auto now = Clock::now();
    if (now >= deadline) return WaitResult::kTimeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (r > 0) return WaitResult::kReady;
    if (r < 0 && errno != EINTR) return WaitResult::kTimeout;
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw BenchError(errno_text("write"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sleep_checked(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    check_interrupted();
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
  }
}

// A child process of the benchmark: killed and reaped when dropped unless it was waited for.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      kill_and_reap();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  pid_t pid() const { return pid_; }

  // The wait status once the child has ended within `limit`, else nullopt (the child keeps running).
  std::optional<int> wait(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (pid_ <= 0) return -1;
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        return -1;
      }
      if (Clock::now() >= deadline || g_interrupted.load()) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }

  void kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// argv/envp arrays built before fork, so the child only calls async-signal-safe functions.
class ExecArgs {
 public:
  ExecArgs(std::vector<std::string> argv, std::vector<std::string> env)
      : argv_(std::move(argv)), env_(std::move(env)) {
    for (auto& a : argv_) argv_ptrs_.push_back(a.data());
    argv_ptrs_.push_back(nullptr);
    for (auto& e : env_) env_ptrs_.push_back(e.data());
    env_ptrs_.push_back(nullptr);
  }
  char* const* argv() const { return argv_ptrs_.data(); }
  char* const* envp() const { return env_ptrs_.data(); }

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::vector<char*> argv_ptrs_;
  std::vector<char*> env_ptrs_;
};

// Runs a program with standard input from /dev/null and standard output and error appended to `output`,
// in a process group of its own (so a Ctrl-C reaches only the benchmark, which then cleans up).
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& output) {
  const ExecArgs args(argv, env);
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (in.get() < 0 || out.get() < 0) throw BenchError(errno_text("open " + output.string()));
  const pid_t pid = ::fork();
  if (pid < 0) throw BenchError(errno_text("fork"));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in.get(), 0);
    ::dup2(out.get(), 1);
    ::dup2(out.get(), 2);
    ::execve(args.argv()[0], args.argv(), args.envp());
    ::_exit(127);
  }
  return Child(pid);
}

// Runs a program to its end within `limit`; fails when it does not end in time or ends with a status
// other than 0.
void run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const fs::path& output, Clock::duration limit) {
  Child child = spawn(argv, env, output);
  const auto status = child.wait(limit);
  check_interrupted();
  if (!status) throw BenchError(fmt::format("{} did not end in time", fmt::join(argv, " ")));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw BenchError(fmt::format("{} failed (wait status {})", fmt::join(argv, " "), *status));
  }
}

// A program on a new pseudo-terminal, as its session leader with the slave as controlling terminal.
struct PtyProgram {
  Fd master;
  Child child;
};

PtyProgram spawn_on_pty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const ExecArgs args(argv, env);
  int master = -1;
  int slave = -1;
  winsize size{kRows, kCols, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw BenchError(errno_text("openpty"));
  PtyProgram program{Fd(master), Child()};
  Fd slave_fd(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) throw BenchError(errno_text("fork"));
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execve(args.argv()[0], args.argv(), args.envp());
    ::_exit(127);
  }
  program.child = Child(pid);
  return program;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string environment_value(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::optional<fs::path> find_on_path(std::string_view program) {
  std::stringstream dirs(environment_value("PATH", "/usr/bin:/bin"));
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A temporary folder, removed with its content when dropped.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlane-hostbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw BenchError(errno_text("mkdtemp"));
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string file_tail(const fs::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}

// ----------------------------------------------------------------------------------------------------
// Reading streams

// Collects what a stream delivers and looks for a needle across read boundaries.
class NeedleReader {
 public:
  explicit NeedleReader(int fd) : fd_(fd), buffer_(kReadBufferBytes) {}

  // Reads until `needle` has arrived. Returns false on a deadline, an interruption or the end of the
  // stream. Bytes read are added to bytes().
  bool read_until(std::string_view needle, Clock::time_point deadline) {
    std::string tail;
    for (;;) {
      if (wait_readable(fd_, deadline) != WaitResult::kReady) return false;
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      bytes_ += static_cast<std::uint64_t>(n);
      const std::string_view chunk(buffer_.data(), static_cast<std::size_t>(n));
      // The needle may start in the tail of earlier reads.
      std::string seam = tail;
      seam.append(chunk.substr(0, std::min(chunk.size(), needle.size())));
      if (seam.find(needle) != std::string::npos || chunk.find(needle) != std::string_view::npos) return true;
      tail.append(chunk.substr(chunk.size() - std::min(chunk.size(), needle.size())));
      if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
    }
  }

  // Reads until the stream has been quiet for `quiet` (or `limit` has passed).
  void drain(Clock::duration quiet, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (wait_readable(fd_, std::min(end, Clock::now() + quiet)) != WaitResult::kReady) return;
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n <= 0) return;
      bytes_ += static_cast<std::uint64_t>(n);
    }
  }

  std::uint64_t bytes() const { return bytes_; }
  void reset_count() { bytes_ = 0; }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::uint64_t bytes_ = 0;
};

// ----------------------------------------------------------------------------------------------------
// The daemon

vorlane::json::Value parse_reply(std::string_view line, std::string_view what) {
  auto value = vorlane::json::parse(line);
  if (!value || !value->is_object()) throw BenchError(fmt::format("{}: unreadable reply: {}", what, line));
  const auto* success = value->find("success");
  if (success == nullptr || !success->is_bool() || !success->as_bool()) {
    throw BenchError(fmt::format("{} failed: {}", what, line));
  }
  return std::move(*value);
}

Fd connect_socket(const fs::path& path, Clock::duration limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) throw BenchError("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw BenchError(errno_text("socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (Clock::now() >= deadline)
      throw BenchError(fmt::format("cannot connect to {}: {}", p, std::strerror(errno)));
    sleep_checked(10ms);
  }
}

// One daemon process with its own pipe folder and HOME under `root`, and one control connection.
class Daemon {
 public:
  Daemon(const fs::path& binary, const fs::path& root) : log_(root / "daemon.log") {
    fs::create_directories(root / "home");
    pipe_dir_ = root / "pipes";
    const std::vector<std::string> env = {
        "VORLANE_PIPE_DIR=" + pipe_dir_.string(),
        "HOME=" + (root / "home").string(),
        "PATH=" + environment_value("PATH", "/usr/bin:/bin"),
        "LANG=C.UTF-8",
    };
    child_ = spawn({binary.string()}, env, log_);
    control_ = connect_socket(vorlane::platform::socket_path_in(
                                  pipe_dir_, fmt::format("vorlane-daemon-control-default-{}", child_.pid())),
                              kStartLimit);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Asks for a shutdown, waits a few seconds, then kills what is left.
  ~Daemon() {
    if (control_.get() >= 0) {
      const std::string line = "{\"type\":\"shutdown\"}\n";
      (void)::send(control_.get(), line.data(), line.size(), MSG_NOSIGNAL);
      (void)child_.wait(kExitLimit);
    }
    control_.reset();
    child_.kill_and_reap();
  }

  pid_t pid() const { return child_.pid(); }
  const fs::path& log() const { return log_; }

  // Sends one request line and returns its reply line (which must report success).
  vorlane::json::Value request(const std::string& json) {
    const std::string line = json + "\n";
    if (::send(control_.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw BenchError(errno_text("control request"));
    }
    const auto deadline = Clock::now() + kRequestLimit;
    for (;;) {
      if (const auto eol = pending_.find('\n'); eol != std::string::npos) {
        const std::string reply = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return parse_reply(reply, json);
      }
      const WaitResult w = wait_readable(control_.get(), deadline);
      check_interrupted();
      if (w != WaitResult::kReady) throw BenchError("no reply to " + json);
      char buf[4096];
      const ssize_t n = ::read(control_.get(), buf, sizeof buf);
      if (n <= 0) throw BenchError("control connection closed at " + json);
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  fs::path session_socket(std::string_view id) const {
    return vorlane::platform::socket_path_in(pipe_dir_, fmt::format("vorlane-default-{}", id));
  }

  // User and system CPU time of all the daemon's threads so far, from /proc/<pid>/stat.
  double cpu_seconds() const {
    std::ifstream in(fmt::format("/proc/{}/stat", child_.pid()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) throw BenchError("cannot read the daemon's CPU time");
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Resident memory and thread count from /proc/<pid>/status.
  std::pair<std::uint64_t, std::uint64_t> rss_kib_and_threads() const {
    std::ifstream in(fmt::format("/proc/{}/status", child_.pid()));
    std::string line;
    std::uint64_t rss = 0;
    std::uint64_t threads = 0;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) rss = std::strtoull(line.c_str() + 6, nullptr, 10);
      if (line.starts_with("Threads:")) threads = std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    if (rss == 0) throw BenchError("cannot read VmRSS of the daemon");
    return {rss, threads};
  }

  // Open descriptors, from /proc/<pid>/fd.
  std::size_t open_descriptors() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", child_.pid()), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    if (ec) throw BenchError("cannot list the daemon's descriptors");
    return n;
  }

 private:
  fs::path log_;
  fs::path pipe_dir_;
  Child child_;
  Fd control_;
  std::string pending_;
};

// `extra`: further members of the request, each with its leading comma.
std::string create_session_request(std::string_view id, std::string_view extra = {}) {
  return fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"{}","cols":{},"rows":{}{}}})", id,
                     kShell, kCols, kRows, extra);
}

// A daemon session with attached clients; client 0 holds the writer lease and types.
class Session {
 public:
  Session(Daemon& daemon, std::string id, int clients, std::string_view extra = {})
      : daemon_(daemon), id_(std::move(id)) {
    daemon_.request(create_session_request(id_, extra));
    const auto reply = daemon_.request(fmt::format(
        R"({{"type":"acquire-writer","sessionId":"{}","ownerId":"{}","expectedEpoch":0,"leaseMs":60000}})",
        id_, kOwner));
    const auto* epoch = reply.find("leaseEpoch");
    if (epoch == nullptr || !epoch->is_uint()) throw BenchError("acquire-writer gave no epoch");
    epoch_ = epoch->as_uint();
    for (int i = 0; i < clients; ++i) {
      fds_.push_back(connect_socket(daemon_.session_socket(id_), kStartLimit));
      readers_.emplace_back(fds_.back().get());
    }
    write_all(fds_[0].get(),
              fmt::format(R"({}{{"kind":"writer_authority_v1","ownerId":"{}","leaseEpoch":{}}})"
                          "\n",
                          kPreludePrefix, kOwner, epoch_));
    sync();
  }

  int client_count() const { return static_cast<int>(fds_.size()); }
  int fd(int i) const { return fds_[static_cast<std::size_t>(i)].get(); }
  NeedleReader& reader(int i) { return readers_[static_cast<std::size_t>(i)]; }

  // Keeps the lease alive for the next minute.
  void renew() {
    daemon_.request(fmt::format(
        R"({{"type":"renew-writer","sessionId":"{}","ownerId":"{}","leaseEpoch":{},"leaseMs":60000}})", id_,
        kOwner, epoch_));
  }

  void type(std::string_view keys) { write_all(fds_[0].get(), keys); }

  // Runs `echo` through the shell and waits until every client has its output, then lets the prompt
  // settle: afterwards every stream is quiet.
  void sync() {
    const int n = ++sync_count_;
    type(fmt::format("echo SY''NC-{}\r", n));
    const std::string needle = fmt::format("SYNC-{}\r", n);
    const auto deadline = Clock::now() + kSyncLimit;
    for (auto& r : readers_) {
      if (!r.read_until(needle, deadline)) {
        check_interrupted();
        throw BenchError(fmt::format("session {}: no echo output within the time limit", id_));
      }
    }
    for (auto& r : readers_) r.drain(50ms, 2s);
  }

 private:
  Daemon& daemon_;
  std::string id_;
  std::uint64_t epoch_ = 0;
  std::vector<Fd> fds_;
  std::vector<NeedleReader> readers_;
  int sync_count_ = 0;
};

// ----------------------------------------------------------------------------------------------------
// Throughput

struct Payload {
  fs::path path;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  // What a terminal delivers for it: each line feed becomes carriage return + line feed.
  std::uint64_t terminal_bytes() const { return bytes + lines; }
};

Payload write_payload(const fs::path& path, std::size_t megabytes) {
  // One block of lines written repeatedly; letters and digits only, so no marker can occur in it.
  constexpr std::size_t kBlockLines = 12500;
  std::string block;
  block.reserve(kBlockLines * kLineBytes);
  const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < kBlockLines; ++i) {
    std::string line = fmt::format("{:07} ", i);
    while (line.size() < kLineBytes - 1) line.push_back(alphabet[(i + line.size()) % alphabet.size()]);
    line.push_back('\n');
    block += line;
  }
  const std::uint64_t blocks = std::max<std::uint64_t>(1, megabytes * 1'000'000 / block.size());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t i = 0; i < blocks; ++i)
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.close();
  if (!out) throw BenchError("cannot write " + path.string());
  return Payload{path, blocks * block.size(), blocks * kBlockLines};
}

std::vector<std::string> shell_env(const fs::path& home) {
  return {"HOME=" + home.string(), "PATH=" + environment_value("PATH", "/usr/bin:/bin"),
          "TERM=xterm-256color", "LANG=C.UTF-8", "SHELL=" + std::string(kShell)};
}

// The terminal's output translation during a run: on, every line feed becomes carriage return + line
// feed (the default); off (`stty -onlcr`), as programs in raw mode write, bytes pass unchanged.
enum class Translation { kOn, kOff };

std::string_view translation_name(Translation t) {
  return t == Translation::kOn ? "translation on" : "translation off";
}

// What the terminal delivers for the payload.
std::uint64_t delivered_bytes(const Payload& payload, Translation t) {
  return t == Translation::kOn ? payload.terminal_bytes() : payload.bytes;
}

// The shell command that writes the payload with the translation as asked.
std::string cat_command(const Payload& payload, Translation t) {
  const std::string cat = "cat " + shell_quote(payload.path.string());
  return t == Translation::kOn ? cat : "stty -onlcr; " + cat;
}

double bare_cat_seconds(const Payload& payload, const fs::path& home, Translation t) {
  const auto start = Clock::now();
  PtyProgram program = spawn_on_pty({kShell, "-c", cat_command(payload, t)}, shell_env(home));
  std::vector<char> buf(kReadBufferBytes);
  std::uint64_t bytes = 0;
  const auto deadline = start + kCatLimit;
  for (;;) {
    const WaitResult w = wait_readable(program.master.get(), deadline);
    check_interrupted();
    if (w != WaitResult::kReady) throw BenchError("bare pty loop: cat did not finish in time");
    const ssize_t n = ::read(program.master.get(), buf.data(), buf.size());
    if (n > 0) {
      bytes += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // 0 or EIO: the slave side is gone, end of output
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)program.child.wait(kExitLimit);
  if (bytes != delivered_bytes(payload, t)) {
    throw BenchError(
        fmt::format("bare pty loop read {} bytes, expected {}", bytes, delivered_bytes(payload, t)));
  }
  return seconds;
}

// Types `cat FILE; echo DONE-n` into the session and waits until every client has read the marker.
// With the translation off, the command turns it off first and on again after the marker.
double daemon_cat_seconds(Session& session, const Payload& payload, int round,
                          Translation t = Translation::kOn) {
  session.renew();
  session.sync();
  const std::string needle = fmt::format("DONE-{}{}", round, t == Translation::kOn ? "\r" : "\n");
  const int clients = session.client_count();
  std::vector<Clock::time_point> seen(static_cast<std::size_t>(clients));
  std::vector<char> ok(static_cast<std::size_t>(clients), 0);
  for (int i = 0; i < clients; ++i) session.reader(i).reset_count();
  const auto start = Clock::now();
  const auto deadline = start + kCatLimit;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        const auto k = static_cast<std::size_t>(i);
        ok[k] = session.reader(i).read_until(needle, deadline) ? 1 : 0;
        seen[k] = Clock::now();
      });
    }
    try {
      session.type(fmt::format("{}; echo DO''NE-{}{}\r", cat_command(payload, t), round,
                               t == Translation::kOn ? "" : "; stty onlcr"));
    } catch (...) {
      // Wake the readers so that they end now rather than at the deadline.
      for (int i = 0; i < clients; ++i) ::shutdown(session.fd(i), SHUT_RDWR);
      throw;
    }
  }
  check_interrupted();
  Clock::time_point last = start;
  for (int i = 0; i < clients; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (!ok[k]) throw BenchError(fmt::format("client {} did not receive the end marker in time", i));
    const std::uint64_t got = session.reader(i).bytes();
    if (got < delivered_bytes(payload, t)) {
      throw BenchError(fmt::format("client {} received {} bytes, at least {} expected: output was lost", i,
                                   got, delivered_bytes(payload, t)));
    }
    last = std::max(last, seen[k]);
  }
  return std::chrono::duration<double>(last - start).count();
}

// A private tmux server (own socket, no configuration) with one idle session that keeps it alive.
class TmuxServer {
 public:
  TmuxServer(const fs::path& tmux, const fs::path& root) : tmux_(tmux) {
    fs::create_directories(root / "home");
    socket_ = root / "tmux.sock";
    env_ = shell_env(root / "home");
    log_ = root / "tmux.log";
    try {
      run({"new-session", "-d", "-s", "idle", "-x", std::to_string(kCols), "-y", std::to_string(kRows)});
      const fs::path pid_file = root / "tmux.pid";
      run_to_end(command({"display-message", "-p", "-t", "idle", "#{pid}"}), env_, pid_file, kStartLimit);
      server_pid_ = static_cast<pid_t>(std::strtol(file_tail(pid_file, 64).c_str(), nullptr, 10));
      if (server_pid_ <= 1) throw BenchError("cannot read the tmux server's process id");
    } catch (...) {
      stop();
      throw;
    }
  }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;
  ~TmuxServer() { stop(); }

  // Runs the cat in a new detached session and waits for the pane's signal.
  double cat_seconds(const Payload& payload, int round, Translation t) {
    const std::string channel = fmt::format("done-{}-{}", round, t == Translation::kOn ? "on" : "off");
    const std::string pane = fmt::format("{}; {} -S {} wait-for -S {}", cat_command(payload, t),
                                         shell_quote(tmux_.string()), shell_quote(socket_.string()), channel);
    const auto start = Clock::now();
    run({"new-session", "-d", "-s", channel, "-x", std::to_string(kCols), "-y", std::to_string(kRows), pane});
    run_to_end(command({"wait-for", channel}), env_, log_, kCatLimit);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  std::vector<std::string> command(std::vector<std::string> args) const {
    std::vector<std::string> argv = {tmux_.string(), "-S", socket_.string(), "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  void run(std::vector<std::string> args) { run_to_end(command(std::move(args)), env_, log_, kStartLimit); }

  // kill-server; the server is not our child, so if it outlives that it is ended by its id.
  void stop() {
    try {
      Child kill_server = spawn(command({"kill-server"}), env_, log_);
      (void)kill_server.wait(kExitLimit);
    } catch (const std::exception&) {
    }
    if (server_pid_ > 1 && ::kill(server_pid_, 0) == 0) {
      std::this_thread::sleep_for(100ms);
      if (::kill(server_pid_, 0) == 0) ::kill(server_pid_, SIGKILL);
    }
  }

  fs::path tmux_;
  fs::path socket_;
  fs::path log_;
  std::vector<std::string> env_;
  pid_t server_pid_ = -1;
};

// ----------------------------------------------------------------------------------------------------
// Echo latency

// Alternately "a" (echoed as itself) and DEL (echoed as backspace, space, backspace), so the line being
// edited stays empty. Returns the microseconds from each write to its whole echo.
std::vector<double> echo_latencies_us(int write_fd, int read_fd, int samples) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(samples));
  std::string got;
  char buf[4096];
  for (int i = 0; i < kEchoWarmup + samples; ++i) {
    const bool letter = i % 2 == 0;
    const std::string_view key = letter ? std::string_view("a") : std::string_view("\x7f");
    const std::string_view echo = letter ? std::string_view("a") : std::string_view("\b \b");
    got.clear();
    const auto start = Clock::now();
    write_all(write_fd, key);
    const auto deadline = start + kEchoLimit;
    while (got.find(echo) == std::string::npos) {
      const WaitResult w = wait_readable(read_fd, deadline);
      check_interrupted();
      if (w != WaitResult::kReady) throw BenchError("keystroke echo did not arrive in time");
      const ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) throw BenchError("stream ended while waiting for an echo");
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (i >= kEchoWarmup)
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

double best(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// ----------------------------------------------------------------------------------------------------
// Report

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

std::string seconds_list(const std::vector<double>& values) {
  std::string out;
  for (double v : values) out += fmt::format(" {:.3f}", v);
  return out;
}

void print_throughput_row(std::string_view name, const std::vector<double>& seconds, const Payload& payload) {
  const double mb = static_cast<double>(payload.bytes) / 1e6;
  fmt::print("  {:<26} median {:8.1f} MB/s  best {:8.1f} MB/s  (s:{})\n", name, mb / median(seconds),
             mb / best(seconds), seconds_list(seconds));
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> long {
      if (i + 1 >= argc) throw BenchError(fmt::format("{} needs a value", arg));
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v <= 0) throw BenchError(fmt::format("{} needs a positive number", arg));
      return v;
    };
    if (arg == "--mb") {
      o.megabytes = static_cast<std::size_t>(value());
    } else if (arg == "--rounds") {
      o.rounds = static_cast<int>(value());
    } else if (arg == "--samples") {
      o.samples = static_cast<int>(value());
    } else if (arg == "--sessions") {
      o.idle_sessions = static_cast<int>(value());
    } else if (arg == "--baseline-daemon") {
      if (i + 1 >= argc) throw BenchError("--baseline-daemon needs a path");
      o.baseline_daemon = fs::path(argv[++i]);
      if (::access(o.baseline_daemon->c_str(), X_OK) != 0)
        throw BenchError("baseline daemon not found: " + o.baseline_daemon->string());
    } else if (arg == "--only") {
      if (i + 1 >= argc) throw BenchError("--only needs a value");
      const std::string_view parts = argv[++i];
      o.throughput = parts.find("throughput") != std::string_view::npos;
      o.capture = parts.find("capture") != std::string_view::npos;
      o.echo = parts.find("echo") != std::string_view::npos;
      o.memory = parts.find("memory") != std::string_view::npos;
      if (!o.throughput && !o.capture && !o.echo && !o.memory)
        throw BenchError("--only takes a list of throughput, capture, echo and memory");
    } else {
      throw BenchError(
          fmt::format("unknown argument {}; usage: pty_host_bench [--mb N] [--rounds N] [--samples N] "
                      "[--sessions N] [--only throughput,capture,echo,memory] [--baseline-daemon PATH]",
                      arg));
    }
  }
  return o;
}

struct IdleFigures {
  double kib_per_session = 0;
  double fds_per_session = 0;
  double first_ms = 0;       // the first session
  double last_ms = 0;        // the last one
  double first_five_ms = 0;  // median of the first five
  double last_five_ms = 0;   // median of the last five
};

IdleFigures measure_idle_memory(std::string_view label, const fs::path& binary, const fs::path& root,
                                int sessions) {
  Daemon daemon(binary, root);
  sleep_checked(300ms);
  const auto [rss_empty, threads_empty] = daemon.rss_kib_and_threads();
  const std::size_t fds_empty = daemon.open_descriptors();
  std::vector<double> create_ms;
  for (int i = 0; i < sessions; ++i) {
    const auto start = Clock::now();
    daemon.request(create_session_request(fmt::format("idle-{}", i)));
    create_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double create_s = 0;
  for (double ms : create_ms) create_s += ms / 1000;
  sleep_checked(2s);  // shells started and printed their prompts; sessions are idle
  const auto [rss, threads] = daemon.rss_kib_and_threads();
  const std::size_t fds = daemon.open_descriptors();
  IdleFigures f;
  f.fds_per_session = static_cast<double>(fds - std::min(fds, fds_empty)) / static_cast<double>(sessions);
  f.kib_per_session = static_cast<double>(rss - std::min(rss, rss_empty)) / static_cast<double>(sessions);
  f.first_ms = create_ms.front();
  f.last_ms = create_ms.back();
  const std::size_t five = std::min<std::size_t>(5, create_ms.size());
  f.first_five_ms = median({create_ms.begin(), create_ms.begin() + static_cast<std::ptrdiff_t>(five)});
  f.last_five_ms = median({create_ms.end() - static_cast<std::ptrdiff_t>(five), create_ms.end()});
  fmt::print("\nResident memory of the daemon (VmRSS){}\n", label);
  fmt::print("  no sessions                {:8} KiB  ({} threads)\n", rss_empty, threads_empty);
  fmt::print("  {:3} idle sessions          {:8} KiB  ({} threads; created in {:.2f} s)\n", sessions, rss,
             threads, create_s);
  fmt::print("  per idle session           {:8.1f} KiB = {:.1f} kB  (target <= 64 kB: {})\n",
             f.kib_per_session, f.kib_per_session * 1.024, verdict(f.kib_per_session * 1.024 <= 64));
  fmt::print(
      "  descriptors                {:8} open, {} with no sessions: {:.2f} per session"
      "  (target <= 6: {})\n",
      fds, fds_empty, f.fds_per_session, verdict(f.fds_per_session <= 6));
  fmt::print("  create-session             {:8.1f} ms (session 1)     {:8.1f} ms (session {})\n", f.first_ms,
             f.last_ms, sessions);
  const double growth = f.last_five_ms / f.first_five_ms;
  fmt::print(
      "  create-session, median     {:8.1f} ms (sessions 1-5)  {:8.1f} ms (last 5)  ratio {:.2f}"
      "  (target <= 1.5: {})\n",
      f.first_five_ms, f.last_five_ms, growth, verdict(growth <= 1.5));
  return f;
}

void measure_echo_latency(const fs::path& binary, const fs::path& root, int samples) {
  // Bare pty: the shell's terminal echoes the key straight back to the master.
  std::vector<double> bare;
  {
    fs::create_directories(root / "bare-home");
    PtyProgram program = spawn_on_pty({kShell}, shell_env(root / "bare-home"));
    NeedleReader reader(program.master.get());
    write_all(program.master.get(), "echo SY''NC\r");
    if (!reader.read_until("SYNC\r", Clock::now() + kSyncLimit)) {
      check_interrupted();
      throw BenchError("bare shell did not answer");
    }
    reader.drain(50ms, 2s);
    bare = echo_latencies_us(program.master.get(), program.master.get(), samples);
  }
  std::vector<double> through;
  {
    Daemon daemon(binary, root / "daemon");
    Session session(daemon, "echo", 1);
    through = echo_latencies_us(session.fd(0), session.fd(0), samples);
  }
  const double bare50 = percentile(bare, 0.5), bare99 = percentile(bare, 0.99);
  const double d50 = percentile(through, 0.5), d99 = percentile(through, 0.99);
  fmt::print("\nKeystroke echo latency ({} keys each)\n", samples);
  fmt::print("  bare pty                   p50 {:8.1f} us   p99 {:8.1f} us\n", bare50, bare99);
  fmt::print("  through the daemon         p50 {:8.1f} us   p99 {:8.1f} us\n", d50, d99);
  fmt::print("  added by the daemon        p50 {:8.1f} us   p99 {:8.1f} us\n", d50 - bare50, d99 - bare99);
}

// One way of carrying the output, timed against the bare loop in paired rounds: each round runs the
// bare loop and then this, back to back, so both meet the same load; the figure is the median of the
// rounds' ratios, with their spread.
struct PairedSeries {
  std::string name;
  double target = 0;  // the least ratio wanted with the translation off; 0: none
  std::vector<double> seconds, bare_seconds, cpu_seconds;

  // Of rates: bare time over this time.
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < seconds.size(); ++i) r.push_back(bare_seconds[i] / seconds[i]);
    return r;
  }
};

// One daemon under test in the throughput rounds: a session with one client and one with four.
struct DaemonUnderTest {
  std::string name;
  Daemon daemon;
  Session one;
  Session four;

  DaemonUnderTest(std::string label, const fs::path& binary, const fs::path& root)
      : name(std::move(label)), daemon(binary, root), one(daemon, "tp1", 1), four(daemon, "tp4", 4) {}
};

void print_paired_series(const PairedSeries& s, const Payload& payload, Translation t) {
  const double mb = static_cast<double>(payload.bytes) / 1e6;
  const std::vector<double> r = s.ratios();
  const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
  const double m = median(r);
  std::string verdict_text;
  if (s.target > 0 && t == Translation::kOff)
    verdict_text = fmt::format("  (target >= {:.2f}: {})", s.target, verdict(m >= s.target));
  fmt::print("  {:<26} {:7.1f} MB/s (bare {:7.1f})  ratio median {:5.3f}  spread {:5.3f}..{:5.3f}{}\n",
             s.name, mb / median(s.seconds), mb / median(s.bare_seconds), m, *lo, *hi, verdict_text);
}

void measure_throughput(const fs::path& binary, const fs::path& root, const Options& o) {
  fs::create_directories(root / "bare-home");
  const Payload payload = write_payload(root / "payload.txt", o.megabytes);
  const std::optional<fs::path> tmux = find_on_path("tmux");

  std::vector<std::unique_ptr<DaemonUnderTest>> daemons;
  daemons.push_back(std::make_unique<DaemonUnderTest>("daemon", binary, root / "daemon"));
  if (o.baseline_daemon)
    daemons.push_back(
        std::make_unique<DaemonUnderTest>("baseline daemon", *o.baseline_daemon, root / "baseline"));
  std::optional<TmuxServer> tmux_server;
  if (tmux) tmux_server.emplace(*tmux, root / "tmux");

  // The translation off first: it is the daemon's own figure; with it on, the kernel's write path on the
  // writer's side sets the pace and changes speed from run to run, the bare loop's included.
  for (const Translation t : {Translation::kOff, Translation::kOn}) {
    std::vector<PairedSeries> series;
    for (const auto& d : daemons) {
      series.push_back(PairedSeries{d->name + ", 1 client", 0.95, {}, {}, {}});
      series.push_back(PairedSeries{d->name + ", 4 clients", 0.90, {}, {}, {}});
    }
    if (tmux_server) series.push_back(PairedSeries{"tmux, detached", 0, {}, {}, {}});
    fmt::print("\nOutput throughput, {}: cat of {} bytes ({} lines), {} paired rounds\n", translation_name(t),
               payload.bytes, payload.lines, o.rounds);
    std::fflush(stdout);
    for (int round = 1; round <= o.rounds; ++round) {
      std::string line = fmt::format("  round {}:", round);
      for (std::size_t i = 0; i < series.size(); ++i) {
        PairedSeries& s = series[i];
        // A round outlasts a writer lease (at most a minute): every session's is renewed before each pair.
        for (const auto& d : daemons) {
          d->one.renew();
          d->four.renew();
        }
        s.bare_seconds.push_back(bare_cat_seconds(payload, root / "bare-home", t));
        if (i / 2 < daemons.size()) {
          DaemonUnderTest& d = *daemons[i / 2];
          const double cpu = d.daemon.cpu_seconds();
          s.seconds.push_back(daemon_cat_seconds(i % 2 == 0 ? d.one : d.four, payload, round, t));
          s.cpu_seconds.push_back(d.daemon.cpu_seconds() - cpu);
        } else {
          s.seconds.push_back(tmux_server->cat_seconds(payload, round, t));
        }
        line +=
            fmt::format(" [{} {:.3f} s / bare {:.3f} s]", s.name, s.seconds.back(), s.bare_seconds.back());
      }
      fmt::print("{}\n", line);
      std::fflush(stdout);
    }
    for (const PairedSeries& s : series) print_paired_series(s, payload, t);
    if (!tmux_server) fmt::print("  tmux not found on PATH: comparison skipped\n");
    // CPU time the daemon spent per run: less noisy on a busy machine than the wall clock.
    for (const PairedSeries& s : series) {
      if (s.cpu_seconds.empty()) continue;
      fmt::print("  {:<26} daemon CPU median {:6.3f} s per run (s:{})\n", s.name, median(s.cpu_seconds),
                 seconds_list(s.cpu_seconds));
    }
  }
}

// Output throughput of a session whose activity-log shadow writes ("legacy_write") against one without a
// shadow, one client each, in the same daemon. The shadow may drop chunks (counted) but must not slow the
// output. Target: on / off >= 0.9.
void measure_shadow_throughput(const fs::path& binary, const fs::path& root, const Options& o) {
  fs::create_directories(root);
  const Payload payload = write_payload(root / "payload.txt", o.megabytes);
  Daemon daemon(binary, root / "daemon");
  Session off(daemon, "shadow-off", 1);
  Session on(daemon, "shadow-on", 1, R"(,"ptyLogShadow":"legacy_write")");
  std::vector<double> off_s, on_s;
  for (int round = 1; round <= o.rounds; ++round) {
    off_s.push_back(daemon_cat_seconds(off, payload, round));
    on_s.push_back(daemon_cat_seconds(on, payload, round));
    fmt::print("  round {}: shadow off {:.3f} s, legacy_write {:.3f} s\n", round, off_s.back(), on_s.back());
    std::fflush(stdout);
  }
  fmt::print("\nOutput throughput with the activity-log shadow: cat of {} bytes, {} rounds\n", payload.bytes,
             o.rounds);
  print_throughput_row("shadow off", off_s, payload);
  print_throughput_row("shadow legacy_write", on_s, payload);
  const double ratio = median(off_s) / median(on_s);  // of rates: the inverse of the times
  fmt::print("  ratio legacy_write / off   {:6.3f}  (target >= 0.90: {})\n", ratio, verdict(ratio >= 0.9));
  // What the shadow took and what it had to drop.
  const auto list = daemon.request(R"({"type":"list-sessions"})");
  const auto* message = list.find("message");
  const std::string rows = message != nullptr && message->is_string() ? message->as_string() : std::string();
  for (std::string_view name : {"ptyLogShadowDroppedInputs", "ptyLogShadowClassifiedBlocks"}) {
    const auto at = rows.find(fmt::format("\"{}\":", name));
    if (at == std::string::npos) continue;
    const auto begin = at + name.size() + 3;
    fmt::print("  shadow {:<28} {}\n", name.substr(12),
               rows.substr(begin, rows.find_first_of(",}", begin) - begin));
  }
}

// A best-effort trace capture with an exact principal: the session records a metadata-only trace into
// the daemon's trace database (under its HOME).
constexpr std::string_view kTraceCaptureMember =
    R"(,"traceCapture":{"schemaVersion":1,"captureRequestRef":"capture-request://bench",)"
    R"("activationRef":"capture-activation://bench","machineRef":"machine://bench",)"
    R"("retention":"private_metadata24_hours","failurePolicy":"best_effort","payloadMode":"metadata_only",)"
    R"("recordedBy":{"principal":{"kind":"service","principal_ref":"service://bench"},)"
    R"("evidence_ref":"evidence://bench","authentication":"local_capability","confidence":"exact"},)"
    R"("heartbeatIntervalMs":5000})";

// One client of one session, trace capture on against off, in alternating rounds of the same daemon.
void measure_trace_capture(const fs::path& binary, const fs::path& root, const Options& o) {
  fs::create_directories(root);
  const Payload payload = write_payload(root / "payload.txt", o.megabytes);
  Daemon daemon(binary, root / "daemon");
  Session plain(daemon, "plain", 1);
  Session traced(daemon, "traced", 1, kTraceCaptureMember);
  const auto created = daemon.request(R"({"type":"list-sessions"})");
  const auto* list = created.find("message");
  if (list == nullptr || !list->is_string() ||
      list->as_string().find(R"("traceCaptureState":"active")") == std::string::npos) {
    throw BenchError("the traced session has no active trace");
  }
  // The daemon's CPU time of a round, counted once it has settled (the trace worker may still be
  // committing what the round admitted when the client has read the last byte).
  auto settled_cpu = [&] {
    double before = daemon.cpu_seconds();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double now = daemon.cpu_seconds();
      if (now - before < 0.005 || std::chrono::steady_clock::now() >= give_up) return now;
      before = now;
    }
  };
  std::vector<double> off, on, cpu_off, cpu_on;
  auto one = [&](Session& session, std::vector<double>& wall, std::vector<double>& cpu, int round) {
    const double before = settled_cpu();
    wall.push_back(daemon_cat_seconds(session, payload, round));
    cpu.push_back(settled_cpu() - before);
  };
  for (int round = 1; round <= o.rounds; ++round) {
    // Which one goes first alternates, so that neither always finds the file freshly cached.
    if (round % 2 == 1) {
      one(plain, off, cpu_off, round);
      one(traced, on, cpu_on, round);
    } else {
      one(traced, on, cpu_on, round);
      one(plain, off, cpu_off, round);
    }
    fmt::print("  round {}: capture off {:.3f} s ({:.3f} s CPU), capture on {:.3f} s ({:.3f} s CPU)\n", round,
               off.back(), cpu_off.back(), on.back(), cpu_on.back());
    std::fflush(stdout);
  }
  fmt::print("\nTrace capture: cat of {} bytes to 1 client, {} rounds\n", payload.bytes, o.rounds);
  print_throughput_row("capture off", off, payload);
  print_throughput_row("capture on (best effort)", on, payload);
  const double ratio = median(off) / median(on);
  fmt::print("  ratio on / off             {:6.3f}  (target >= 0.90: {})\n", ratio, verdict(ratio >= 0.9));
  const double per_100mb = 1e8 / static_cast<double>(payload.bytes);
  // The cost of capture from each round's pair (run one after the other, under the same load), median.
  std::vector<double> costs;
  for (std::size_t i = 0; i < cpu_on.size(); ++i) costs.push_back(cpu_on[i] / cpu_off[i] - 1);
  const double cost = median(costs);
  fmt::print(
      "  daemon CPU per 100 MB      off {:6.3f} s  on {:6.3f} s  capture costs {:+5.1f} % (median of rounds; "
      "target <= 15 %: {})\n",
      median(cpu_off) * per_100mb, median(cpu_on) * per_100mb, cost * 100, verdict(cost <= 0.15));
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const fs::path binary = vorlane::build_paths::kPtyDaemonBin;
  if (::access(binary.c_str(), X_OK) != 0) throw BenchError("daemon binary not found: " + binary.string());
  TempDir temp;
  fmt::print("vorlane-pty-daemon session host benchmark ({})\n", binary.string());
  std::fflush(stdout);
  try {
    if (options.throughput) {
      measure_throughput(binary, temp.path() / "throughput", options);
      measure_trace_capture(binary, temp.path() / "trace", options);
      measure_shadow_throughput(binary, temp.path() / "shadow", options);
    } else if (options.capture) {
      measure_trace_capture(binary, temp.path() / "trace", options);
    }
    if (options.echo) measure_echo_latency(binary, temp.path() / "echo", options.samples);
    if (options.memory) {
      const IdleFigures now = measure_idle_memory("", binary, temp.path() / "memory", options.idle_sessions);
      if (options.baseline_daemon) {
        const IdleFigures before =
            measure_idle_memory(", baseline daemon", *options.baseline_daemon,
                                temp.path() / "memory-baseline", options.idle_sessions);
        fmt::print("\nAgainst the baseline daemon: descriptors per session {:.2f} vs {:.2f} ({:.2f}x)\n",
                   now.fds_per_session, before.fds_per_session,
                   now.fds_per_session / std::max(before.fds_per_session, 0.01));
        fmt::print("\nAgainst the baseline daemon: per idle session {:.2f}x, creation growth {:.2f}x\n",
                   now.kib_per_session / before.kib_per_session,
                   (now.last_five_ms / now.first_five_ms) / (before.last_five_ms / before.first_five_ms));
      }
    }
  } catch (const std::exception&) {
    if (g_interrupted.load()) throw;
    // The processes are gone by now; show what their logs say before the folder is removed.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path(), ec)) {
      if (entry.path().extension() == ".log") {
        fmt::print(stderr, "--- {} (tail)\n{}\n", entry.path().string(), file_tail(entry.path(), 2000));
      }
    }
    throw;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "pty_host_bench: {}\n", e.what());
    return 1;
  }
}
