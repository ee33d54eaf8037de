#include "pty_host/scrollback.h"

#include <algorithm>
#include <cstring>

namespace vorlane::pty {

Scrollback::Scrollback(std::size_t capacity) : ring_(capacity) {}

void Scrollback::append(std::string_view bytes) {
  const std::size_t cap = ring_.size();
  if (cap == 0) return;
  if (bytes.size() >= cap) {
    std::memcpy(ring_.data(), bytes.data() + (bytes.size() - cap), cap);
    start_ = 0;
    size_ = cap;
    return;
  }
  const std::size_t excess = size_ + bytes.size() > cap ? size_ + bytes.size() - cap : 0;
  start_ = (start_ + excess) % cap;
  size_ -= excess;
  std::size_t pos = (start_ + size_) % cap;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = std::min(bytes.size() - done, cap - pos);
    std::memcpy(ring_.data() + pos, bytes.data() + done, n);
    done += n;
    pos = (pos + n) % cap;
  }
  size_ += bytes.size();
}

std::string Scrollback::snapshot() const {
  std::string out;
  out.resize(size_);
  const std::size_t cap = ring_.size();
  const std::size_t first = std::min(size_, cap - start_);
  if (first > 0) std::memcpy(out.data(), ring_.data() + start_, first);
  if (size_ > first) std::memcpy(out.data() + first, ring_.data(), size_ - first);
  return out;
}

}  // namespace vorlane::pty
