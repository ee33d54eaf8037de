// The control connections being served, at most a bound at once, shared by the peer processes that made
// them.
//
// Past the bound a new connection takes the place of another, chosen first by what the connections do:
// one idle that never completed a request, else one idle, else one subscribed, else one at work
// (answering a request or streaming). While any connection of a lower rank is left, none of a higher one
// goes, whoever holds it. Among the connections of that rank, one of the peer that holds the most of them
// goes (the new connection counted with its own peer, which goes first on a tie), the one idle longest.
// So neither many processes holding one connection each nor one process leaking many can take the app's
// working connections away. The one let go is told why and closed at once: the decision never waits. A
// stream is told in its own framing, by the stream itself. A connection let go at work keeps its thread
// until its request ends; at most `bound` of them at once, past which connections at work keep their
// places. When no connection may go, the new one is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "vorlane/platform/local_socket.h"

namespace vorlane::pty {

class ControlSlots {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  // What a connection let go reads (each with its line feed).
  struct EvictionLines {
    std::string idle;   // to an idle connection
    std::string other;  // to a subscribed one or one at work
  };

  ControlSlots(std::size_t bound, EvictionLines lines);

  // A slot for `connection`, made by process `peer`; nullopt when it is to be refused.
  std::optional<Id> admit(std::shared_ptr<platform::LocalConnection> connection, int peer);
  // Bytes arrived on the connection.
  void received(Id id);
  // A whole request is about to be carried out; false when the connection was let go meanwhile (the
  // request is then dropped).
  bool begin_request(Id id);
  // The request being carried out streams from now on (binary frames follow its reply line). Let go, the
  // connection is neither written to nor closed here: `cut` is raised, and the stream ends itself with a
  // frame that says why. Raised at once when the connection was let go already.
  void begin_stream(Id id, std::shared_ptr<std::atomic<bool>> cut);
  // The request is done; `subscribed` when the connection carries pushed lines from now on.
  void end_request(Id id, bool subscribed);
  // The connection's thread is done with it.
  void leave(Id id);

 private:
  struct Slot {
    std::weak_ptr<platform::LocalConnection> connection;
    int peer = 0;
    Clock::time_point last_activity;
    bool working = false;
    bool served = false;  // completed a request
    bool subscribed = false;
    std::shared_ptr<std::atomic<bool>> stream_cut = nullptr;  // while its request streams
  };
  using Slots = std::map<Id, Slot>;
  // The connection to let go for a newcomer of `peer`, or end().
  Slots::iterator choose_locked(int peer);
  void let_go_locked(Slots::iterator it);

  const std::size_t bound_;
  const EvictionLines lines_;
  std::mutex mu_;
  Slots slots_;
  std::set<Id> draining_;  // let go at work, their threads not yet done
  Id next_id_ = 1;
  bool evicting_ = false;  // in a burst of connections let go to make room (logged once)
};

}  // namespace vorlane::pty
