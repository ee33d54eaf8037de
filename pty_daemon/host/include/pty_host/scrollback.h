// Scrollback: the last 262144 bytes of a session's output, replayed to every client that attaches.
//
// A byte ring with its room reserved up front; an append that would pass the limit drops the oldest
// bytes first. Not locked itself: the session's output lock guards it together with the client list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::pty {

class Scrollback {
 public:
  static constexpr std::size_t kCapacity = 262144;

  explicit Scrollback(std::size_t capacity = kCapacity);

  void append(std::string_view bytes);
  // The whole content, oldest byte first.
  std::string snapshot() const;
  std::size_t size() const { return size_; }

 private:
  std::vector<char> ring_;
  std::size_t start_ = 0;  // position of the oldest byte
  std::size_t size_ = 0;
};

}  // namespace vorlane::pty
