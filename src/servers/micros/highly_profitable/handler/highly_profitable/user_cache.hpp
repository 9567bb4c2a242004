#pragma once
// The cache of loaded users, split into shards so that lookups of different
// users rarely meet on one lock. A shard's lock guards only its table: it is
// never held while a user loads or a peer is called.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "servers/micros/highly_profitable/handler/highly_profitable/user_stage.hpp"
#include "utils/per_thread.hpp"

namespace hp::highly_profitable {

class userCache {
 public:
  std::shared_ptr<userStage> find(int64_t userId) const;
  // Stores `fresh` unless its user is cached already; returns the cached one.
  std::shared_ptr<userStage> insert(const std::shared_ptr<userStage>& fresh);
  // Removes `user`'s entry if it is still that one.
  void erase(const userStage& user);
  // Removes every user for which `drop` says true; `drop` runs under the
  // user's shard lock and must not wait. Returns how many went.
  size_t eraseIf(const std::function<bool(userStage&)>& drop);
  size_t size() const { return size_.load(std::memory_order_relaxed); }
  // The cached users' ids at this moment.
  std::vector<int64_t> ids() const;

 private:
  struct entry {
    int64_t userId = 0;
    std::shared_ptr<userStage> user;  // none: the slot is free
  };
  // Open addressing with linear probing, ids held in the slots: a view's
  // lookup reads one or two neighbouring slots instead of a bucket and a
  // chain of nodes spread over the heap. At most three quarters full, so a
  // run of occupied slots always ends.
  struct alignas(64) shard {
    mutable utils::ReadMostlyMutex lock;  // read per view, written per load or eviction
    std::vector<entry> slots;             // a power of two in size, or none; guarded by lock
    size_t count = 0;                     // occupied slots; guarded by lock

    size_t home(int64_t userId) const;
    // The slot holding `userId`, or the free slot that ends its run.
    size_t probe(int64_t userId) const;
    // Empties slot `at`, moving later entries of its run back so that every
    // entry stays reachable from its home slot.
    void vacate(size_t at);
    // Rebuilds the table with room for `entries`, placing again the
    // entries it holds.
    void resize(size_t entries);
  };
  static constexpr size_t kShardBits = 6;  // the top bits of an id's hash choose its shard
  static constexpr size_t kShards = size_t{1} << kShardBits;
  shard& shardOf(int64_t userId);
  const shard& shardOf(int64_t userId) const { return const_cast<userCache*>(this)->shardOf(userId); }

  std::array<shard, kShards> shards_;
  std::atomic<size_t> size_{0};
};

}  // namespace hp::highly_profitable
