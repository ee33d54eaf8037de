// Scrollback: the last 262144 bytes of a session's output, replayed to every client that attaches.
//
// A byte ring that never holds more than its capacity; an append that would pass the limit drops the
// oldest bytes first. Its storage grows with the output (doubling, from kInitialBytes) until it reaches
// the capacity, so an idle session costs no more than what it printed. Not locked itself: the session's
// output lock guards it together with the client list.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vorlane::pty {

class Scrollback {
 public:
  static constexpr std::size_t kCapacity = 262144;
  static constexpr std::size_t kInitialBytes = 4096;

  explicit Scrollback(std::size_t capacity = kCapacity);

  void append(std::string_view bytes);
  // The whole content, oldest byte first.
  std::string snapshot() const;
  std::size_t size() const { return size_; }
  // Bytes of storage held now (at most the capacity).
  std::size_t storage_bytes() const { return storage_; }

 private:
  // Makes room for `needed` bytes (at most the capacity) while the content still starts at 0.
  void grow(std::size_t needed);

  std::size_t capacity_;
  std::unique_ptr<char[]> ring_;
  std::size_t storage_ = 0;  // bytes allocated in ring_; the ring wraps only once this is the capacity
  std::size_t start_ = 0;    // position of the oldest byte
  std::size_t size_ = 0;
};

}  // namespace vorlane::pty
