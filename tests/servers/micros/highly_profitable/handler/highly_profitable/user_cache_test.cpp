// The user cache against a plain map, through long runs of random inserts,
// removals and evictions: every cached user stays findable, and no removed
// one is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "servers/micros/highly_profitable/handler/highly_profitable/user_cache.hpp"

namespace hp::highly_profitable {
namespace {

class UserCacheTest : public ::testing::Test {
 protected:
  void expectSameAsModel() {
    ASSERT_EQ(cache.size(), model.size());
    std::vector<int64_t> ids = cache.ids();
    std::sort(ids.begin(), ids.end());
    std::vector<int64_t> expected;
    for (const auto& [id, user] : model) expected.push_back(id);
    ASSERT_EQ(ids, expected);
    for (int64_t id = 0; id < kIds; ++id) {
      auto it = model.find(id);
      ASSERT_EQ(cache.find(id), it == model.end() ? nullptr : it->second) << "user " << id;
    }
  }

  // Enough ids for a few dozen per shard, so that runs of occupied slots
  // form, wrap around the table's end, and are broken by removals.
  static constexpr int64_t kIds = 6000;
  userCache cache;
  std::map<int64_t, std::shared_ptr<userStage>> model;
};

TEST_F(UserCacheTest, RandomInsertsAndRemovalsKeepEveryUserFindable) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int64_t> anyId(0, kIds - 1);
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 2000; ++k) {
      const int64_t id = anyId(random);
      auto fresh = std::make_shared<userStage>(id);
      if (random() % 3 != 0) {
        auto cached = cache.insert(fresh);
        auto [it, added] = model.try_emplace(id, fresh);
        ASSERT_EQ(cached, it->second) << "a second insert keeps the user cached first";
      } else {
        cache.erase(*fresh);  // another user object with the same id: not removed
        auto it = model.find(id);
        if (it != model.end()) {
          cache.erase(*it->second);
          model.erase(it);
        }
      }
    }
    expectSameAsModel();
  }
}

TEST_F(UserCacheTest, EvictionDropsOnlyWhatItChoosesAndShrinks) {
  for (int64_t id = 0; id < kIds; ++id) model[id] = cache.insert(std::make_shared<userStage>(id));
  EXPECT_EQ(cache.eraseIf([](userStage& user) { return user.userId % 3 == 0; }), size_t{kIds / 3});
  std::erase_if(model, [](const auto& entry) { return entry.first % 3 == 0; });
  expectSameAsModel();

  EXPECT_EQ(cache.eraseIf([](userStage& user) { return user.userId > 10; }), model.size() - 7);
  std::erase_if(model, [](const auto& entry) { return entry.first > 10; });
  expectSameAsModel();
  for (int64_t id = 0; id < kIds; id += 2) model.try_emplace(id, cache.insert(std::make_shared<userStage>(id)));
  expectSameAsModel();
}

}  // namespace
}  // namespace hp::highly_profitable
