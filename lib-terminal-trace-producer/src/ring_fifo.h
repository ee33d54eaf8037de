// A FIFO on a ring of slots that grows by doubling and never shrinks, so that a lane in steady use
// admits without allocating. A popped slot is reset to a default value at once, releasing whatever the
// element held (a lane item's shared chunk).
#ifndef TERMINAL_TRACE_PRODUCER_RING_FIFO_H_
#define TERMINAL_TRACE_PRODUCER_RING_FIFO_H_

#include <cstddef>
#include <utility>
#include <vector>

namespace vorlane::trace {

template <class T>
class RingFifo {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& back() { return slots_[(head_ + count_ - 1) & mask()]; }

  // Calls f on every element, oldest first.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) f(slots_[(head_ + i) & mask()]);
  }

  // Exchanges the contents (and the slots) of two FIFOs without allocating.
  void swap(RingFifo& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

  // Throws std::bad_alloc when growing fails; the FIFO is then unchanged.
  void push_back(T&& value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & mask()] = std::move(value);
    ++count_;
  }

  T pop_front() {
    T value = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) & mask();
    --count_;
    return value;
  }

 private:
  static constexpr std::size_t kInitialSlots = 16;

  std::size_t mask() const { return slots_.size() - 1; }

  void grow() {
    std::vector<T> next(slots_.empty() ? kInitialSlots : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) next[i] = std::move(slots_[(head_ + i) & mask()]);
    slots_.swap(next);
    head_ = 0;
  }

  std::vector<T> slots_;  // a power of two in size
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_PRODUCER_RING_FIFO_H_
