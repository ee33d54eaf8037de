#include "pty_host/scrollback.h"

#include <algorithm>
#include <cstring>

namespace vorlane::pty {

Scrollback::Scrollback(std::size_t capacity) : capacity_(capacity) {}

void Scrollback::grow(std::size_t needed) {
  std::size_t bytes = std::max(storage_, kInitialBytes);
  while (bytes < needed) bytes *= 2;
  bytes = std::min(bytes, capacity_);
  auto larger = std::make_unique_for_overwrite<char[]>(bytes);
  if (size_ > 0) std::memcpy(larger.get(), ring_.get(), size_);
  ring_ = std::move(larger);
  storage_ = bytes;
}

void Scrollback::append(std::string_view bytes) {
  const std::size_t cap = capacity_;
  if (cap == 0 || bytes.empty()) return;
  if (bytes.size() >= cap) {
    if (storage_ < cap) grow(cap);
    std::memcpy(ring_.get(), bytes.data() + (bytes.size() - cap), cap);
    start_ = 0;
    size_ = cap;
    return;
  }
  // Below the capacity the content lies at [0, size_) and never wraps.
  if (storage_ < cap && size_ + bytes.size() > storage_) grow(std::min(size_ + bytes.size(), cap));
  const std::size_t excess = size_ + bytes.size() > cap ? size_ + bytes.size() - cap : 0;
  start_ = (start_ + excess) % cap;
  size_ -= excess;
  std::size_t pos = (start_ + size_) % cap;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = std::min(bytes.size() - done, cap - pos);
    std::memcpy(ring_.get() + pos, bytes.data() + done, n);
    done += n;
    pos = (pos + n) % cap;
  }
  size_ += bytes.size();
}

std::string Scrollback::snapshot() const {
  std::string out;
  if (size_ == 0) return out;
  out.resize(size_);
  const std::size_t first = std::min(size_, capacity_ - start_);
  std::memcpy(out.data(), ring_.get() + start_, first);
  if (size_ > first) std::memcpy(out.data() + first, ring_.get(), size_ - first);
  return out;
}

}  // namespace vorlane::pty
