#include "pty_host/control_slots.h"

#include <tuple>

#include <fmt/format.h>

#include "pty_host/log.h"

namespace vorlane::pty {
namespace {

// The order in which a peer's connections go: idle ones never served, idle ones, subscribed ones, ones
// at work.
int rank(bool working, bool served, bool subscribed) {
  if (working) return 3;
  if (subscribed) return 2;
  return served ? 1 : 0;
}

}  // namespace

ControlSlots::ControlSlots(std::size_t bound, EvictionLines lines)
    : bound_(bound), lines_(std::move(lines)) {}

std::optional<ControlSlots::Id> ControlSlots::admit(std::shared_ptr<platform::LocalConnection> connection,
                                                    int peer) {
  std::lock_guard lock(mu_);
  if (slots_.size() >= bound_) {
    const auto chosen = choose_locked(peer);
    if (chosen == slots_.end()) return std::nullopt;
    if (!evicting_)
      log_line(
          fmt::format("⚠️ Control connections at the bound ({}): the client holding the most gives up "
                      "its connections to serve new ones",
                      bound_));
    evicting_ = true;
    let_go_locked(chosen);
  } else {
    evicting_ = false;
  }
  const Id id = next_id_++;
  slots_.emplace(id, Slot{connection, peer, Clock::now()});
  return id;
}

ControlSlots::Slots::iterator ControlSlots::choose_locked(int peer) {
  const auto goes_before = [](const Slot& a, const Slot& b) {
    return std::tuple(rank(a.working, a.served, a.subscribed), a.last_activity) <
           std::tuple(rank(b.working, b.served, b.subscribed), b.last_activity);
  };
  struct Holder {
    std::size_t held = 0;
    Slots::iterator first;  // its connection to go first
  };
  std::map<int, Holder> holders;
  const bool may_drain = draining_.size() < bound_;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    Holder& h = holders.try_emplace(it->second.peer, Holder{0, slots_.end()}).first->second;
    ++h.held;
    if (it->second.working && !may_drain) continue;
    if (h.first == slots_.end() || goes_before(it->second, h.first->second)) h.first = it;
  }
  ++holders.try_emplace(peer, Holder{0, slots_.end()}).first->second.held;
  const Holder* top = nullptr;
  int top_peer = 0;
  for (const auto& [p, h] : holders) {
    if (h.first == slots_.end()) continue;
    const bool better = top == nullptr || h.held > top->held ||
                        (h.held == top->held && top_peer != peer &&
                         (p == peer || goes_before(h.first->second, top->first->second)));
    if (better) {
      top = &h;
      top_peer = p;
    }
  }
  return top ? top->first : slots_.end();
}

void ControlSlots::let_go_locked(Slots::iterator it) {
  const Slot& s = it->second;
  if (auto connection = s.connection.lock()) {
    // Never waits: when another thread is writing to it, the connection is closed without the line.
    (void)connection->try_write(rank(s.working, s.served, s.subscribed) <= 1 ? lines_.idle : lines_.other);
    connection->shutdown();
  }
  if (s.working) draining_.insert(it->first);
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

void ControlSlots::end_request(Id id, bool subscribed) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  Slot& s = it->second;
  s.working = false;
  s.served = true;
  s.subscribed = s.subscribed || subscribed;
  s.last_activity = Clock::now();
}

void ControlSlots::leave(Id id) {
  std::lock_guard lock(mu_);
  if (slots_.erase(id) == 0) draining_.erase(id);
}

}  // namespace vorlane::pty
