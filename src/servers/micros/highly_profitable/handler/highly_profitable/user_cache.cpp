#include "servers/micros/highly_profitable/handler/highly_profitable/user_cache.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace hp::highly_profitable {

namespace {

constexpr size_t kFewestSlots = 8;

// Fibonacci hashing: neighbouring ids spread over shards and slots. The top
// bits choose the shard, the bits below them the slot.
uint64_t mix(int64_t userId) { return static_cast<uint64_t>(userId) * 0x9E3779B97F4A7C15ull; }

// The table size that holds `entries` at most three quarters full.
size_t slotsFor(size_t entries) { return std::max(kFewestSlots, std::bit_ceil(entries + entries / 3 + 1)); }

}  // namespace

userCache::shard& userCache::shardOf(int64_t userId) {
  return shards_[mix(userId) >> (64 - kShardBits)];
}

size_t userCache::shard::home(int64_t userId) const {
  return static_cast<size_t>((mix(userId) << kShardBits) >> (64 - std::countr_zero(slots.size())));
}

size_t userCache::shard::probe(int64_t userId) const {
  const size_t mask = slots.size() - 1;
  size_t at = home(userId);
  while (slots[at].user && slots[at].userId != userId) at = (at + 1) & mask;
  return at;
}

void userCache::shard::vacate(size_t at) {
  const size_t mask = slots.size() - 1;
  for (size_t next = (at + 1) & mask; slots[next].user; next = (next + 1) & mask) {
    // The entry at `next` may move back to `at` unless its home lies after `at`.
    if (((next - home(slots[next].userId)) & mask) >= ((next - at) & mask)) {
      slots[at] = std::move(slots[next]);
      at = next;
    }
  }
  slots[at] = entry{};
  --count;
}

void userCache::shard::resize(size_t entries) {
  std::vector<entry> old = std::exchange(slots, std::vector<entry>(slotsFor(entries)));
  for (entry& e : old)
    if (e.user) slots[probe(e.userId)] = std::move(e);
}

std::shared_ptr<userStage> userCache::find(int64_t userId) const {
  const shard& s = shardOf(userId);
  std::shared_lock lock(s.lock);
  if (s.slots.empty()) return nullptr;
  return s.slots[s.probe(userId)].user;
}

std::shared_ptr<userStage> userCache::insert(const std::shared_ptr<userStage>& fresh) {
  shard& s = shardOf(fresh->userId);
  std::unique_lock lock(s.lock);
  if (slotsFor(s.count + 1) > s.slots.size()) s.resize(s.count + 1);
  entry& at = s.slots[s.probe(fresh->userId)];
  if (!at.user) {
    at = entry{fresh->userId, fresh};
    ++s.count;
    size_.fetch_add(1, std::memory_order_relaxed);
  }
  return at.user;
}

void userCache::erase(const userStage& user) {
  shard& s = shardOf(user.userId);
  std::unique_lock lock(s.lock);
  if (s.slots.empty()) return;
  const size_t at = s.probe(user.userId);
  if (s.slots[at].user.get() != &user) return;
  s.vacate(at);
  size_.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<int64_t> userCache::ids() const {
  std::vector<int64_t> out;
  for (const shard& s : shards_) {
    std::shared_lock lock(s.lock);
    for (const entry& e : s.slots)
      if (e.user) out.push_back(e.userId);
  }
  return out;
}

size_t userCache::eraseIf(const std::function<bool(userStage&)>& drop) {
  size_t dropped = 0;
  for (shard& s : shards_) {
    std::unique_lock lock(s.lock);
    size_t gone = 0;
    for (entry& e : s.slots) {
      if (e.user && drop(*e.user)) {
        e.user.reset();  // the runs it broke are mended by the resize below
        ++gone;
      }
    }
    if (gone == 0) continue;
    s.count -= gone;
    s.resize(s.count);  // also shrinks a table that many users left
    dropped += gone;
  }
  size_.fetch_sub(dropped, std::memory_order_relaxed);
  return dropped;
}

}  // namespace hp::highly_profitable
