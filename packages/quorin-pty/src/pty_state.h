// State shared by the master and slave of one pseudo-terminal, and the handles handed out of it.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorin_pty/pty.h"
#include "vorlane/platform/unique_fd.h"

namespace quorin_pty::internal {

using vorlane::platform::UniqueFd;

// An eventfd that is signalled once, when the pseudo-console is released; readers and writers poll it.
class CloseSignal {
 public:
  CloseSignal();
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> raised_{false};
};

// Layout: the master descriptor (non-blocking, close-on-exec) is the pseudo-console; every reader and the
// one writer share a single duplicate of it (`io`), which they keep open while they run, so the master
// can be closed under them; the slave descriptor is held only until the first successful spawn, after
// which a spawn reopens the terminal by its name.
struct PtyState {
  ~PtyState();
  std::mutex mutex;
  UniqueFd master;
  std::shared_ptr<const UniqueFd> io;
  UniqueFd slave;
  std::string slave_name;
  bool writer_taken = false;
  PtyGeometry geometry;
  std::shared_ptr<CloseSignal> closed = std::make_shared<CloseSignal>();
};

enum class Wait { kReady, kClosed, kTimedOut, kStopped };

// Waits until `fd` is ready for `events`, the pseudo-console is released, `deadline` passes (when given)
// or `stop_fd` (when not -1) becomes readable.
std::expected<Wait, PtyError> wait_ready(int fd, short events, const CloseSignal& closed,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = {},
                                         int stop_fd = -1);

// The spawn itself (spawn.cc); called with state.mutex held.
std::expected<std::unique_ptr<PtyChild>, PtyError> spawn_locked(PtyState& state, CmdBuilder cmd,
                                                                const PreResumeHook* hook);

// A child handle over the first process of a kept tree (child.cc).
std::unique_ptr<PtyChild> make_child(std::shared_ptr<vorlane::platform::KeptProcessTree> tree);

}  // namespace quorin_pty::internal
