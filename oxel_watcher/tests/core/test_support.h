// Helpers for the watcher's tests: a temporary folder, running a task to its end, waiting with a deadline,
// captured log lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "oxel_watcher/log.h"
#include "oxel_watcher/runtime.h"

namespace vorlane::watcher::testing {

// How long a test waits by default for what must happen (a line, a condition, a connection): long enough
// for a sanitizer build on a machine loaded well past its processors. A wait for what must not happen
// names its own, shorter limit.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("oxel-watcher-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Creates the file (and its folders) with `content`; returns its path.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& content = "x") const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path mkdir(const std::filesystem::path& rel) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Runs `task` on `rt` and waits for its result (bounded by the task itself).
template <class T>
T run_task(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.context(), std::move(task), asio::use_future).get();
}

// Polls `pred` until it holds or `limit` passes; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

struct LogLine {
  LogLevel level;
  std::string target;
  std::string message;
};

// Collects every log event written while alive.
class CapturedLog {
 public:
  CapturedLog()
      : capture_([this](LogLevel level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back(LogLine{level, std::string(target), std::string(message)});
        }) {}
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.message);
    return out;
  }
  bool contains(std::string_view message) const {
    for (const auto& l : lines())
      if (l.message == message) return true;
    return false;
  }
  std::size_t count_starting(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits up to `limit` for a line equal to `message`.
  bool wait_for(std::string_view message, std::chrono::milliseconds limit = kPatience) const {
    return eventually([&] { return contains(message); }, limit);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  LogCapture capture_;
};

}  // namespace vorlane::watcher::testing
