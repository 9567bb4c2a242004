#include "utils/per_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace hp::utils {
namespace {

// Readers on more threads than the lock has slots (so some share one) never
// see a writer's change half made, and writers never lose one another's.
TEST(ReadMostlyMutex, WritersExcludeReadersOnEveryThread) {
  ReadMostlyMutex mu;
  int64_t first = 0, second = 0;  // equal whenever no writer holds the lock
  std::atomic<bool> done{false};
  std::atomic<int64_t> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 12; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::shared_lock lock(mu);
        if (first != second) ++torn;
        ++reads;
      }
    });
  }
  constexpr int kWritesEach = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWritesEach; ++i) {
        std::unique_lock lock(mu);
        ++first;
        ++second;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(first, 2 * kWritesEach);
  EXPECT_EQ(second, 2 * kWritesEach);
}

TEST(ThreadOrdinal, StaysWithItsThreadAndDiffersBetweenThreads) {
  const unsigned mine = ThreadOrdinal();
  EXPECT_EQ(ThreadOrdinal(), mine);
  unsigned other = mine;
  std::thread([&] { other = ThreadOrdinal(); }).join();
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace hp::utils
