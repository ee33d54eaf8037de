// Child and killer handles over the first process of a kept tree. The keeper reaps the process and reports
// how it ended; the status is cached, so every later call gives the same. Blocking waits run without the
// lock, so any number of threads may wait, poll and kill at once. Kills go through the keeper, which
// never signals a pid it has reaped.
#include <signal.h>

#include <mutex>

#include "pty_state.h"
#include "vorlane/platform/processes.h"

namespace quorin_pty::internal {
namespace {

using vorlane::platform::KeptProcessTree;

// A child killed by a signal reads as code 1 with the signal's name.
constexpr std::uint32_t kKilledExitCode = 1;

PtyExitStatus exit_status(const KeptProcessTree::Exit& exit) {
  if (exit.code == CLD_EXITED) return PtyExitStatus{static_cast<std::uint32_t>(exit.status), std::nullopt};
  return PtyExitStatus{kKilledExitCode, vorlane::platform::signal_name(exit.status)};
}

PtyError tree_error(const vorlane::platform::OsError& error) {
  return os_error(error.code);
}

struct ChildState {
  explicit ChildState(std::shared_ptr<KeptProcessTree> t) : tree(std::move(t)) {}

  // Never blocks; call with `mutex` held.
  std::expected<std::optional<PtyExitStatus>, PtyError> poll_locked() {
    if (status) return status;
    if (auto exit = tree->first_exit()) status = exit_status(*exit);
    return status;
  }

  // Blocks until the child has ended.
  std::expected<void, PtyError> wait_exited() {
    auto exit = tree->wait_first_exit();
    if (!exit) return std::unexpected(tree_error(exit.error()));
    return {};
  }

  std::expected<void, PtyError> kill() {
    {
      std::lock_guard lock(mutex);
      if (status) return {};
      if (auto sent = tree->kill_first(); !sent) return std::unexpected(tree_error(sent.error()));
    }
    return wait_exited();
  }

  std::mutex mutex;
  const std::shared_ptr<KeptProcessTree> tree;
  UniqueFd pidfd;  // opened on the first raw_handle() call only: a session needs none
  std::optional<PtyExitStatus> status;
};

class Killer final : public PtyChildKiller {
 public:
  explicit Killer(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  std::expected<void, PtyError> kill() override { return state_->kill(); }
  std::unique_ptr<PtyChildKiller> clone_killer() override { return std::make_unique<Killer>(state_); }

 private:
  std::shared_ptr<ChildState> state_;
};

class Child final : public PtyChild {
 public:
  explicit Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

  std::expected<void, PtyError> kill() override { return state_->kill(); }
  std::unique_ptr<PtyChildKiller> clone_killer() override { return std::make_unique<Killer>(state_); }

  std::expected<std::optional<PtyExitStatus>, PtyError> try_wait() override {
    std::lock_guard lock(state_->mutex);
    return state_->poll_locked();
  }

  std::expected<PtyExitStatus, PtyError> wait() override {
    while (true) {
      auto now = try_wait();
      if (!now) return std::unexpected(now.error());
      if (*now) return **now;
      if (auto waited = state_->wait_exited(); !waited) return std::unexpected(waited.error());
    }
  }

  std::optional<std::uint32_t> process_id() override {
    return static_cast<std::uint32_t>(state_->tree->first_pid());
  }

  std::optional<int> raw_handle() override {
    std::lock_guard lock(state_->mutex);
    // Opened while the child runs (the keeper has not reaped it, so the pid is still the child's).
    if (!state_->pidfd.valid() && !state_->poll_locked().value_or(std::nullopt))
      state_->pidfd = vorlane::platform::open_pidfd(state_->tree->first_pid());
    if (!state_->pidfd.valid()) return std::nullopt;
    return state_->pidfd.get();
  }

 private:
  std::shared_ptr<ChildState> state_;
};

}  // namespace

std::unique_ptr<PtyChild> make_child(std::shared_ptr<KeptProcessTree> tree) {
  return std::make_unique<Child>(std::make_shared<ChildState>(std::move(tree)));
}

}  // namespace quorin_pty::internal
