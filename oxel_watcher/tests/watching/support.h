// Helpers for the watching tests: a temporary folder, running a task to its end, captured log lines,
// waiting with a deadline.
#pragma once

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

namespace vorlane::watcher::watching_test {

// Runs `task` on `rt` and waits for its result.
template <class T>
T run_task(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.context(), std::move(task), asio::use_future).get();
}

// Polls `pred` until it holds or `limit` passes; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Every log event written while alive.
class CapturedLog {
 public:
  CapturedLog()
      : capture_([this](LogLevel level, std::string_view, std::string_view message) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(level, std::string(message));
        }) {}
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.second);
    return out;
  }
  size_t count_starting(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& m : messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
  LogCapture capture_;
};

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("oxel-watching-" + std::to_string(rd()) + std::to_string(rd()));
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

}  // namespace vorlane::watcher::watching_test
