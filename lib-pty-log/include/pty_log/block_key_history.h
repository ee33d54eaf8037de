// The reported block keys that outlive a parser: history name (the PTY session id) -> block keys.
//
// One process-wide instance behind a read-write lock: a new parser copies its history's keys once, and
// every key a parser reports is added. The store holds at most a number of bytes of keys over all
// histories (a key counts its text and what holding it costs beside the text); past that the oldest key
// goes first, so a long-running daemon does not grow without limit. Each key's text is held once.
#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorlane::pty_log {

// What one held text counts against a capacity: its bytes and a fixed share for the bookkeeping (the
// index's node, the order's entry and the allocations' headers take about that much).
constexpr std::size_t kKeyBookkeepingBytes = 128;
constexpr std::size_t held_bytes(std::string_view text) {
  return text.size() + kKeyBookkeepingBytes;
}

class BlockKeyHistory {
 public:
  static constexpr std::size_t kProcessCapacityBytes = std::size_t{1} << 20;

  explicit BlockKeyHistory(std::size_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}
  BlockKeyHistory(const BlockKeyHistory&) = delete;
  BlockKeyHistory& operator=(const BlockKeyHistory&) = delete;

  // The keys reported under `name` so far, oldest first (empty for an unknown name).
  std::vector<std::string> snapshot(const std::string& name) const;
  void remember(const std::string& name, std::string block_key);
  std::size_t size() const;
  // The bytes counted against the capacity: the held keys and names.
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    const std::string* name;  // the name's entry in names_, which lives while it has keys
  };
  void drop_oldest();

  std::size_t capacity_bytes_;
  std::size_t bytes_ = 0;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::string_view>> names_;  // views of order_'s keys
  std::deque<Entry> order_;  // oldest first; holds every key's text
};

// One parser's own record of the block keys it reported or inherited, bounded in bytes like the
// process-wide history: past the capacity the oldest key goes first. Not copyable (its index views the
// texts it holds); a move keeps them in place.
class BoundedKeySet {
 public:
  static constexpr std::size_t kParserCapacityBytes = std::size_t{256} << 10;

  explicit BoundedKeySet(std::size_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}
  BoundedKeySet(const BoundedKeySet&) = delete;
  BoundedKeySet& operator=(const BoundedKeySet&) = delete;
  BoundedKeySet(BoundedKeySet&&) = default;
  BoundedKeySet& operator=(BoundedKeySet&&) = default;

  // True when `key` was not held (it is held now).
  bool insert(std::string key);
  void clear();
  std::size_t size() const { return order_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t capacity_bytes_;
  std::size_t bytes_ = 0;
  std::deque<std::string> order_;               // oldest first; holds every key's text
  std::unordered_set<std::string_view> index_;  // views of order_'s texts
};

// The process-wide history shared by every parser.
BlockKeyHistory& seen_block_keys();

}  // namespace vorlane::pty_log
