#include "pty_log/block_key_history.h"

#include <mutex>

namespace vorlane::pty_log {

std::vector<std::string> BlockKeyHistory::snapshot(const std::string& name) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  const auto it = names_.find(name);
  if (it == names_.end()) return keys;
  keys.reserve(it->second.size());
  for (const Entry& entry : order_) {
    if (entry.name == &it->first) keys.push_back(entry.key);
  }
  return keys;
}

void BlockKeyHistory::remember(const std::string& name, std::string block_key) {
  std::unique_lock lock(mu_);
  auto [it, new_name] = names_.try_emplace(name);
  if (it->second.contains(block_key)) return;
  if (new_name) bytes_ += held_bytes(name);
  bytes_ += held_bytes(block_key);
  // Deque elements stay in place as others are added or the oldest removed: the view stays valid.
  const Entry& added = order_.emplace_back(Entry{std::move(block_key), &it->first});
  it->second.insert(added.key);
  while (bytes_ > capacity_bytes_ && !order_.empty()) drop_oldest();
}

void BlockKeyHistory::drop_oldest() {
  const Entry& oldest = order_.front();
  const auto it = names_.find(*oldest.name);
  it->second.erase(oldest.key);
  bytes_ -= held_bytes(oldest.key);
  if (it->second.empty()) {
    bytes_ -= held_bytes(it->first);
    names_.erase(it);
  }
  order_.pop_front();
}

std::size_t BlockKeyHistory::size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

std::size_t BlockKeyHistory::bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

bool BoundedKeySet::insert(std::string key) {
  if (index_.contains(key)) return false;
  bytes_ += held_bytes(key);
  index_.insert(order_.emplace_back(std::move(key)));
  while (bytes_ > capacity_bytes_ && !order_.empty()) {
    index_.erase(order_.front());
    bytes_ -= held_bytes(order_.front());
    order_.pop_front();
  }
  return true;
}

void BoundedKeySet::clear() {
  index_.clear();
  order_.clear();
  bytes_ = 0;
}

BlockKeyHistory& seen_block_keys() {
  static BlockKeyHistory history(BlockKeyHistory::kProcessCapacityBytes);
  return history;
}

}  // namespace vorlane::pty_log
