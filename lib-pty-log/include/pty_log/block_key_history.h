// The reported block keys that outlive a parser: history name (the PTY session id) -> block keys.
//
// One process-wide instance behind a read-write lock: a new parser copies its history's keys once, and
// every key a parser reports is added. The store holds at most `capacity` keys over all histories; past
// that the oldest key goes first, so a long-running daemon does not grow without limit.
#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vorlane::pty_log {

class BlockKeyHistory {
 public:
  static constexpr std::size_t kProcessCapacity = 4096;

  explicit BlockKeyHistory(std::size_t capacity) : capacity_(capacity) {}

  // The keys reported under `name` so far (empty for an unknown name).
  std::unordered_set<std::string> snapshot(const std::string& name) const;
  void remember(const std::string& name, const std::string& block_key);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::string>> keys_;
  std::deque<std::pair<std::string, std::string>> order_;  // (name, block key), oldest first
};

// One parser's own record of the block keys it reported or inherited, bounded like the process-wide
// history: past `capacity` keys the oldest goes first.
class BoundedKeySet {
 public:
  explicit BoundedKeySet(std::size_t capacity) : capacity_(capacity) {}

  // True when `key` was not held (it is held now).
  bool insert(const std::string& key);
  std::size_t size() const { return keys_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> keys_;
  std::deque<std::string> order_;  // oldest first
};

// The process-wide history shared by every parser.
BlockKeyHistory& seen_block_keys();

}  // namespace vorlane::pty_log
