#include "pty_host/control_slots.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "pty_host/log.h"
#include "vorlane/platform/send_deadline.h"
#include "vorlane/platform/thread_start.h"

namespace vorlane::pty {
namespace {

// How long a connection let go is given to take why when its line has to wait for another write.
constexpr auto kLetGoSendLimit = std::chrono::seconds(2);
constexpr std::size_t kFarewellStackBytes = 64 * 1024;

// The order in which connections go: idle ones never served, idle ones, subscribed ones, ones at work.
int rank(bool working, bool served, bool subscribed) {
  if (working) return 3;
  if (subscribed) return 2;
  return served ? 1 : 0;
}

// Writes `line` to a connection let go, then shuts it. Never waits here: when another thread is writing
// to it (a reply, an event), a thread of its own writes the line after that write, within
// kLetGoSendLimit of room.
void say_why_and_shut(std::shared_ptr<platform::LocalConnection> connection, std::string_view line) {
  const auto written = connection->try_write(line);
  if (written && *written == line.size()) {
    connection->shutdown();
    return;
  }
  if (!written) {
    connection->shutdown();
    return;
  }
  auto later = [connection, rest = std::string(line.substr(*written))] {
    (void)platform::set_send_deadline(*connection, kLetGoSendLimit);
    (void)connection->write_all(rest);
    connection->shutdown();
  };
  if (!platform::start_detached_thread(kFarewellStackBytes, later)) connection->shutdown();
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
      log_line(fmt::format(
          "⚠️ Control connections at the bound ({}): a new one takes the place of an idle one, "
          "else a subscribed one, else one at work, each time of the client holding the most of "
          "that kind",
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
  const bool may_drain = draining_.size() < bound_;
  const auto rank_of = [](const Slot& s) { return rank(s.working, s.served, s.subscribed); };
  // The lowest rank any connection that may go holds: only connections of that rank are looked at.
  int lowest = 4;
  for (const auto& [id, s] : slots_) {
    if (s.working && !may_drain) continue;
    lowest = std::min(lowest, rank_of(s));
  }
  if (lowest == 4) return slots_.end();
  struct Holder {
    std::size_t held = 0;   // connections of that rank
    Slots::iterator first;  // the one to go first
  };
  std::map<int, Holder> holders;
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (rank_of(it->second) != lowest) continue;
    Holder& h = holders.try_emplace(it->second.peer, Holder{0, slots_.end()}).first->second;
    ++h.held;
    if (h.first == slots_.end() || it->second.last_activity < h.first->second.last_activity) h.first = it;
  }
  ++holders.try_emplace(peer, Holder{0, slots_.end()}).first->second.held;
  const Holder* top = nullptr;
  int top_peer = 0;
  for (const auto& [p, h] : holders) {
    if (h.first == slots_.end()) continue;
    const bool better = top == nullptr || h.held > top->held ||
                        (h.held == top->held && top_peer != peer &&
                         (p == peer || h.first->second.last_activity < top->first->second.last_activity));
    if (better) {
      top = &h;
      top_peer = p;
    }
  }
  return top ? top->first : slots_.end();
}

void ControlSlots::let_go_locked(Slots::iterator it) {
  const Slot& s = it->second;
  if (s.stream_cut) {
    // Binary frames follow its reply: the stream ends itself, with a frame that says why.
    s.stream_cut->store(true);
  } else if (auto connection = s.connection.lock()) {
    say_why_and_shut(std::move(connection),
                     rank(s.working, s.served, s.subscribed) <= 1 ? lines_.idle : lines_.other);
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

void ControlSlots::begin_stream(Id id, std::shared_ptr<std::atomic<bool>> cut) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) {
    cut->store(true);
    return;
  }
  it->second.stream_cut = std::move(cut);
}

void ControlSlots::end_request(Id id, bool subscribed) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  Slot& s = it->second;
  s.working = false;
  s.stream_cut.reset();
  s.served = true;
  s.subscribed = s.subscribed || subscribed;
  s.last_activity = Clock::now();
}

void ControlSlots::leave(Id id) {
  std::lock_guard lock(mu_);
  if (slots_.erase(id) == 0) draining_.erase(id);
}

}  // namespace vorlane::pty
