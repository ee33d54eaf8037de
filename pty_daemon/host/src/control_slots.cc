#include "pty_host/control_slots.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "pty_host/log.h"

namespace vorlane::pty {
namespace {

constexpr auto kStoppingPoll = std::chrono::milliseconds(100);

}  // namespace

ControlSlots::ControlSlots(std::size_t bound, std::string eviction_line)
    : bound_(bound), eviction_line_(std::move(eviction_line)) {}

std::optional<ControlSlots::Id> ControlSlots::admit(std::shared_ptr<platform::LocalConnection> connection,
                                                    const std::function<bool()>& stopping) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (slots_.size() >= bound_) {
      // The idle connection to go first: never served before served, then idle longest.
      auto best = slots_.end();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        const Slot& s = it->second;
        if (s.working || s.pushes) continue;
        if (best == slots_.end() ||
            std::tie(s.served, s.last_activity) < std::tie(best->second.served, best->second.last_activity))
          best = it;
      }
      if (best == slots_.end()) return std::nullopt;
      const auto now = Clock::now();
      const auto ripe = best->second.last_activity + kIdleBeforeEviction;
      if (now < ripe) {
        if (stopping()) return std::nullopt;
        freed_.wait_until(lock, std::min(ripe, now + kStoppingPoll));
        continue;
      }
      if (!evicting_)
        log_line(fmt::format(
            "⚠️ Control connections at the bound ({}): idle ones are closed to serve new ones", bound_));
      evicting_ = true;
      evict_locked(best);
    } else {
      evicting_ = false;
    }
    const Id id = next_id_++;
    slots_.emplace(id, Slot{connection, Clock::now()});
    return id;
  }
}

void ControlSlots::evict_locked(std::map<Id, Slot>::iterator it) {
  if (auto connection = it->second.connection.lock()) {
    // Never waits: an idle connection has nothing else being written to it.
    (void)connection->try_write(eviction_line_);
    connection->shutdown();
  }
  slots_.erase(it);
}

void ControlSlots::received(Id id) {
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(id); it != slots_.end()) it->second.last_activity = Clock::now();
}

bool ControlSlots::begin_request(Id id) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  it->second.working = true;
  return true;
}

void ControlSlots::end_request(Id id, bool pushes) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  Slot& s = it->second;
  s.working = false;
  s.served = true;
  s.pushes = s.pushes || pushes;
  s.last_activity = Clock::now();
}

void ControlSlots::leave(Id id) {
  std::lock_guard lock(mu_);
  if (slots_.erase(id) > 0) freed_.notify_all();
}

}  // namespace vorlane::pty
