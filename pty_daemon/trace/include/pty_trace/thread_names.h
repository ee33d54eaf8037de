// The daemon's own register of its named threads: the full name of each (the operating system keeps only
// a 15-byte prefix), for logs, status and tests.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorlane::pty {

// Names the calling thread for as long as the scope lives: full name in the register, the prefix that
// fits as the operating system's name.
class NamedThreadScope {
 public:
  explicit NamedThreadScope(std::string name);
  ~NamedThreadScope();
  NamedThreadScope(const NamedThreadScope&) = delete;
  NamedThreadScope& operator=(const NamedThreadScope&) = delete;

 private:
  std::thread::id id_;
};

std::optional<std::string> registered_thread_name(std::thread::id id);
std::vector<std::string> registered_thread_names();

}  // namespace vorlane::pty
