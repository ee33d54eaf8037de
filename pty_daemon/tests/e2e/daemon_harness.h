// Test harness: runs the real daemon binary on a pseudo-terminal (its standard output and error are
// captured together) with a temporary HOME and pipe folder, and talks to its sockets with bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorin_pty/pty.h"
#include "vorlane/platform/local_socket.h"

// Written by the build.
namespace vorlane::build_paths {
extern const char kPtyDaemonBin[];        // the daemon it made
extern const char kVerifyChainPy[];       // the trace store's chain checker
extern const char kFirstSessionScript[];  // scripts/first-session
}  // namespace vorlane::build_paths

namespace vorlane::pty::e2e {

using namespace std::chrono_literals;

// How long the harness waits by default for what must happen (a reply, a line, a condition): long enough
// for a sanitizer build on a machine loaded well past its processors; a wait for what must not happen
// names its own, shorter limit.
inline constexpr std::chrono::milliseconds kPatience = 60000ms;

// A temporary folder removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Collects everything read from a blocking source on a thread of its own.
class ByteCollector {
 public:
  void append(std::string_view bytes);
  void close();
  // Waits until the collected text (from `from`) contains `needle`; the position after it, or nullopt.
  std::optional<std::size_t> wait_for(std::string_view needle, std::chrono::milliseconds limit,
                                      std::size_t from = 0);
  bool wait_closed(std::chrono::milliseconds limit);
  std::string text();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
};

// A program on its own pseudo-terminal.
class ProgramRun {
 public:
  ProgramRun(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& cwd);
  ~ProgramRun();
  std::uint32_t pid() const { return pid_; }
  // Exit status once exited within `limit`.
  std::optional<quorin_pty::PtyExitStatus> wait_exit(std::chrono::milliseconds limit);
  // Output with the terminal's CR LF turned back into LF.
  std::string output();
  std::optional<std::size_t> wait_output(std::string_view needle, std::chrono::milliseconds limit);
  void kill();

 private:
  std::unique_ptr<quorin_pty::PtyMaster> master_;
  std::unique_ptr<quorin_pty::PtySlave> slave_;
  std::unique_ptr<quorin_pty::PtyChild> child_;
  std::shared_ptr<ByteCollector> out_;
  std::thread reader_;
  std::uint32_t pid_ = 0;
};

// A connected socket with a reader thread; writes go straight out.
class SocketClient {
 public:
  static std::unique_ptr<SocketClient> connect(const std::filesystem::path& path,
                                               std::chrono::milliseconds limit = kPatience);
  explicit SocketClient(platform::LocalConnection connection);
  ~SocketClient();
  bool send(std::string_view bytes);
  // The next line (without its line feed) from the lines not yet taken.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kPatience);
  // Sends one request line and reads one reply line.
  std::string request(std::string_view json, std::chrono::milliseconds limit = kPatience);
  ByteCollector& received() { return *in_; }
  bool wait_closed(std::chrono::milliseconds limit) { return in_->wait_closed(limit); }

 private:
  std::shared_ptr<platform::LocalConnection> connection_;
  std::shared_ptr<ByteCollector> in_;
  std::thread reader_;
  std::size_t line_pos_ = 0;
};

// Called with the daemon's output when it holds a sanitizer report (set by the test binary).
void set_daemon_report_hook(std::function<void(const std::string& output)> hook);

// The daemon under test.
class Daemon {
 public:
  // `program`: the daemon binary to run (the one built, when empty).
  explicit Daemon(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {},
                  const std::filesystem::path& program = {});
  ~Daemon();
  const std::filesystem::path& pipe_dir() const { return pipe_dir_; }
  const std::filesystem::path& work_dir() const { return work_.path(); }
  std::filesystem::path control_socket() const;
  std::filesystem::path session_socket(std::string_view session_id) const;
  std::unique_ptr<SocketClient> control();
  std::unique_ptr<SocketClient> attach(std::string_view session_id);
  ProgramRun& process() { return *run_; }
  std::string app_id = "default";

 private:
  TempDir work_;
  std::filesystem::path pipe_dir_;
  std::unique_ptr<ProgramRun> run_;
};

// A member of a flat JSON reply, as text (strings without their quotes); nullopt when absent.
std::optional<std::string> json_member(std::string_view json, std::string_view name);

// The writer prelude line for `owner` at `epoch`.
std::string writer_prelude(std::string_view owner, std::uint64_t epoch);

// Acquires session `id`'s writer lease for "w" and types `line` and Enter on `io` after the prelude.
void type_as_writer(SocketClient& ctl, SocketClient& io, std::string_view id, std::string_view line);

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience);

// Whether process `pid` has ended (gone, or a zombie not yet reaped).
bool gone(int pid);

// The children of process `pid`, as /proc lists them for each of its threads.
std::vector<int> children_of(int pid);

// Where each thread of process `pid` is (a debugger's backtraces), for a failure's message: why a daemon
// stopped answering, not only that a bound passed. Empty without a debugger on the machine.
std::string thread_stacks(std::uint32_t pid);

}  // namespace vorlane::pty::e2e
