#include "servers/micros/highly_profitable/handler/highly_profitable/user_cache.hpp"

#include <mutex>

namespace hp::highly_profitable {

userCache::shard& userCache::shardOf(int64_t userId) {
  // Fibonacci hashing: neighbouring ids land on different shards.
  return shards_[(static_cast<uint64_t>(userId) * 0x9E3779B97F4A7C15ull) >> 58];
}

std::shared_ptr<userStage> userCache::find(int64_t userId) const {
  const shard& s = shardOf(userId);
  std::shared_lock lock(s.lock);
  auto it = s.users.find(userId);
  return it == s.users.end() ? nullptr : it->second;
}

std::shared_ptr<userStage> userCache::insert(const std::shared_ptr<userStage>& fresh) {
  shard& s = shardOf(fresh->userId);
  std::unique_lock lock(s.lock);
  auto [it, added] = s.users.try_emplace(fresh->userId, fresh);
  if (added) size_.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

void userCache::erase(const userStage& user) {
  shard& s = shardOf(user.userId);
  std::unique_lock lock(s.lock);
  auto it = s.users.find(user.userId);
  if (it == s.users.end() || it->second.get() != &user) return;
  s.users.erase(it);
  size_.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<int64_t> userCache::ids() const {
  std::vector<int64_t> out;
  for (const shard& s : shards_) {
    std::shared_lock lock(s.lock);
    for (const auto& entry : s.users) out.push_back(entry.first);
  }
  return out;
}

size_t userCache::eraseIf(const std::function<bool(userStage&)>& drop) {
  size_t dropped = 0;
  for (shard& s : shards_) {
    std::unique_lock lock(s.lock);
    dropped += std::erase_if(s.users, [&](const auto& entry) { return drop(*entry.second); });
  }
  size_.fetch_sub(dropped, std::memory_order_relaxed);
  return dropped;
}

}  // namespace hp::highly_profitable
