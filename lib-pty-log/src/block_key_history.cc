#include "pty_log/block_key_history.h"

#include <mutex>

namespace vorlane::pty_log {

std::unordered_set<std::string> BlockKeyHistory::snapshot(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(name);
  return it == keys_.end() ? std::unordered_set<std::string>() : it->second;
}

void BlockKeyHistory::remember(const std::string& name, const std::string& block_key) {
  std::unique_lock lock(mu_);
  if (!keys_[name].insert(block_key).second) return;
  order_.emplace_back(name, block_key);
  while (order_.size() > capacity_) {
    auto& [old_name, old_key] = order_.front();
    auto it = keys_.find(old_name);
    if (it != keys_.end()) {
      it->second.erase(old_key);
      if (it->second.empty()) keys_.erase(it);
    }
    order_.pop_front();
  }
}

std::size_t BlockKeyHistory::size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

bool BoundedKeySet::insert(const std::string& key) {
  if (!keys_.insert(key).second) return false;
  order_.push_back(key);
  while (order_.size() > capacity_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

BlockKeyHistory& seen_block_keys() {
  static BlockKeyHistory history(BlockKeyHistory::kProcessCapacity);
  return history;
}

}  // namespace vorlane::pty_log
