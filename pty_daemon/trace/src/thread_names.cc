#include "pty_trace/thread_names.h"

#include <map>
#include <mutex>

#include "vorlane/platform/current_thread.h"

namespace vorlane::pty {
namespace {

struct Register {
  std::mutex mu;
  std::map<std::thread::id, std::string> names;
};

Register& thread_register() {
  static Register r;
  return r;
}

}  // namespace

NamedThreadScope::NamedThreadScope(std::string name) : id_(std::this_thread::get_id()) {
  platform::set_current_thread_name(name);
  auto& r = thread_register();
  std::lock_guard<std::mutex> lock(r.mu);
  r.names[id_] = std::move(name);
}

NamedThreadScope::~NamedThreadScope() {
  auto& r = thread_register();
  std::lock_guard<std::mutex> lock(r.mu);
  r.names.erase(id_);
}

std::optional<std::string> registered_thread_name(std::thread::id id) {
  auto& r = thread_register();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.names.find(id);
  if (it == r.names.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> registered_thread_names() {
  auto& r = thread_register();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [id, name] : r.names) out.push_back(name);
  return out;
}

}  // namespace vorlane::pty
