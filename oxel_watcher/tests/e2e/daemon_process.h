// Runs the real vorlane-oxel-watcher binary in a temporary home for end-to-end tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vorlane/platform/child_process.h>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "../core/socket_client.h"
#include "../core/test_support.h"

namespace vorlane::build_paths {
extern const char kOxelWatcherBin[];  // the watcher the build made
}  // namespace vorlane::build_paths

namespace vorlane::watcher::e2e {

using namespace std::chrono_literals;

// A temporary home with its own pipe folder; the daemon's files all land inside it.
struct Home {
  testing::TempDir tmp;
  std::filesystem::path dir() const { return tmp.path(); }
  std::filesystem::path pipe_dir() const { return dir() / "pipes"; }
  std::filesystem::path socket() const { return pipe_dir() / "vorlane-oxel-watcher-control"; }
  std::filesystem::path data_root() const { return dir() / ".local/share/Vorlane"; }
  std::filesystem::path protocols_dir() const { return data_root() / "protocols"; }
  std::filesystem::path database() const { return protocols_dir() / "oxel/database/oxel-watcher.db"; }
  std::filesystem::path pid_file() const { return protocols_dir() / "oxel/runtime/oxel-watcher-daemon.pid"; }
  std::filesystem::path owner_file() const {
    return protocols_dir() / "oxel/runtime/oxel-watcher-daemon.owner";
  }
  std::filesystem::path log_file() const { return dir() / "Library/Logs/Vorlane/vorlane-oxel-watcher.log"; }

  std::vector<std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {"HOME=" + dir().string(), "VORLANE_PIPE_DIR=" + pipe_dir().string(),
            std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "NO_COLOR=1"};
  }

  // The log's messages (time and level cut off), in order.
  std::vector<std::string> log_messages() const {
    std::ifstream in(log_file());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 34 ? line.substr(34) : line);
    return out;
  }
  bool log_has(std::string_view message) const {
    for (const auto& m : log_messages())
      if (m == message) return true;
    return false;
  }
  bool wait_for_log(std::string_view message, std::chrono::milliseconds limit = testing::kPatience) const {
    return testing::eventually([&] { return log_has(message); }, limit);
  }
  bool log_has_start(std::string_view start) const {
    for (const auto& m : log_messages())
      if (m.starts_with(start)) return true;
    return false;
  }
  std::string read(const std::filesystem::path& p) const {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

class DaemonProcess {
 public:
  // `extra_env` entries ("NAME=value") are added to the home's environment. With a `wrapper` (a program
  // and its arguments), that program is started with the daemon's path and `args` after its own.
  // `program`: the daemon binary to run (the one built, when empty).
  DaemonProcess(const Home& home, std::vector<std::string> args = {}, std::vector<std::string> extra_env = {},
                std::vector<std::string> wrapper = {}, const std::filesystem::path& program = {}) {
    platform::ChildSpawnOptions options;
    options.program = program.empty() ? std::string(build_paths::kOxelWatcherBin) : program.string();
    options.args = std::move(args);
    if (!wrapper.empty()) {
      options.args.insert(options.args.begin(), options.program);
      options.args.insert(options.args.begin(), wrapper.begin() + 1, wrapper.end());
      options.program = wrapper.front();
    }
    options.environment = home.environment();
    options.environment->insert(options.environment->end(), extra_env.begin(), extra_env.end());
    auto child = platform::spawn_child(options);
    if (!child) throw std::runtime_error(child.error().message());
    pid_ = child->pid;
    out_.emplace(io_, child->stdout_fd.release());
    err_.emplace(io_, child->stderr_fd.release());
  }
  ~DaemonProcess() {
    if (!status_) {
      (void)platform::signal_child(pid_, platform::ChildSignal::kKill);
      (void)platform::wait_child(pid_);
    }
  }
  int pid() const { return pid_; }

  // The exit status, or nullopt when it still runs after `limit`.
  std::optional<platform::ChildStatus> wait_exit(std::chrono::milliseconds limit = testing::kPatience) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      auto r = platform::try_wait_child(pid_);
      if (r && *r) {
        status_ = **r;
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  // Signals only while the daemon was not waited for: after that its id may be another process's.
  void interrupt() { signal(platform::ChildSignal::kInterrupt); }
  void terminate() { signal(platform::ChildSignal::kTerminate); }
  void kill() {
    signal(platform::ChildSignal::kKill);
    wait_exit();
  }
  // Everything written to standard output / error (call after the exit).
  std::string stdout_text() { return drain(*out_); }
  std::string stderr_text() { return drain(*err_); }

 private:
  static std::string drain(asio::posix::stream_descriptor& d) {
    std::string out;
    char buf[4096];
    for (;;) {
      std::error_code ec;
      std::size_t n = d.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) return out;
    }
  }
  void signal(platform::ChildSignal sig) {
    if (!status_) (void)platform::signal_child(pid_, sig);
  }
  asio::io_context io_;
  int pid_ = -1;
  std::optional<platform::ChildStatus> status_;
  std::optional<asio::posix::stream_descriptor> out_;
  std::optional<asio::posix::stream_descriptor> err_;
};

// Sends one command and returns the reply line.
inline std::optional<std::string> ask(const Home& home, std::string_view line) {
  testing::SocketClient c;
  if (!c.connect(home.socket(), 10s)) return std::nullopt;
  c.send(line);
  return c.read_line(10s);
}

}  // namespace vorlane::watcher::e2e
