// A bounded channel between threads: any number of senders, one receiver.
//
// The channel closes for the receiver when the last Sender is gone (what was queued is still received),
// and for senders when the Receiver is gone. Sends either fail at once (try_send) or wait while the
// channel is full (send); receives wait with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorlane::pty {

enum class SendResult { kSent, kFull, kClosed };
enum class RecvStatus { kValue, kTimedOut, kClosed };

template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity = 1;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // Closes this sender's end; the receiver sees the channel closed once every sender did.
    void reset() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (--state_->senders == 0) state_->readable.notify_all();
      }
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

    SendResult try_send(T value) {
      if (!state_) return SendResult::kClosed;
      std::lock_guard<std::mutex> lock(state_->mu);
      if (!state_->receiver_alive) return SendResult::kClosed;
      if (state_->items.size() >= state_->capacity) return SendResult::kFull;
      state_->items.push_back(std::move(value));
      state_->readable.notify_one();
      return SendResult::kSent;
    }

    // Waits while the channel is full; false once the receiver is gone.
    bool send(T value) {
      if (!state_) return false;
      std::unique_lock<std::mutex> lock(state_->mu);
      state_->writable.wait(
          lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(value));
      state_->readable.notify_one();
      return true;
    }

    // Waits at most `timeout` while the channel is full.
    template <class Rep, class Period>
    SendResult send_for(T value, std::chrono::duration<Rep, Period> timeout) {
      if (!state_) return SendResult::kClosed;
      std::unique_lock<std::mutex> lock(state_->mu);
      const bool room = state_->writable.wait_for(
          lock, timeout, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
      if (!state_->receiver_alive) return SendResult::kClosed;
      if (!room) return SendResult::kFull;
      state_->items.push_back(std::move(value));
      state_->readable.notify_one();
      return SendResult::kSent;
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { close(); }

    void close() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->receiver_alive = false;
        state_->items.clear();
        state_->writable.notify_all();
      }
      state_.reset();
    }

    RecvStatus try_recv(T& out) { return recv_for(out, std::chrono::milliseconds(0)); }

    // Whether a value waits to be received.
    bool waiting() const {
      if (!state_) return false;
      std::lock_guard<std::mutex> lock(state_->mu);
      return !state_->items.empty();
    }

    template <class Rep, class Period>
    RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
      if (!state_) return RecvStatus::kClosed;
      std::unique_lock<std::mutex> lock(state_->mu);
      const bool ready = state_->readable.wait_for(
          lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (!state_->items.empty()) {
        out = std::move(state_->items.front());
        state_->items.pop_front();
        state_->writable.notify_one();
        return RecvStatus::kValue;
      }
      return ready ? RecvStatus::kClosed : RecvStatus::kTimedOut;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace vorlane::pty
