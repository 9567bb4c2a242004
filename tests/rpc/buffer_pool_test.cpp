#include "rpc/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace hp::rpc {
namespace {

TEST(PooledBuffer, SmallestClassThatHolds) {
  struct Case {
    size_t size;
    size_t capacity;
  };
  const std::vector<Case> cases = {{0, 512},     {77, 512},     {512, 512},   {513, 1024}, {1024, 1024},
                                   {1025, 2048}, {2049, 4096}, {4096, 4096}, {4097, 4097}, {100000, 100000}};
  for (const Case& c : cases) {
    PooledBuffer buffer = PooledBuffer::Acquire(c.size);
    EXPECT_EQ(buffer.size(), c.size);
    EXPECT_EQ(buffer.capacity(), c.capacity) << c.size;
  }
}

TEST(PooledBuffer, ReturnedBufferIsReusedWithinItsClass) {
  const uint8_t* first;
  {
    PooledBuffer buffer = PooledBuffer::Acquire(100);
    first = buffer.data();
  }
  PooledBuffer other = PooledBuffer::Acquire(2000);
  EXPECT_NE(other.data(), first);
  PooledBuffer same = PooledBuffer::Acquire(300);
  EXPECT_EQ(same.data(), first);
}

TEST(PooledBuffer, MovedHandleOwnsTheBuffer) {
  PooledBuffer buffer = PooledBuffer::Acquire(100);
  const uint8_t* data = buffer.data();
  PooledBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.data(), data);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_TRUE(buffer.empty());
}

// A write completing on another thread gives the buffer to that thread's pool.
TEST(PooledBuffer, ReleasedOnAnotherThread) {
  PooledBuffer buffer = PooledBuffer::Acquire(1500);
  const uint8_t* data = buffer.data();
  std::thread([&] {
    { PooledBuffer done = std::move(buffer); }
    EXPECT_EQ(PooledBuffer::Acquire(1500).data(), data);
  }).join();
}

// Many replies written at once: every buffer a batch gives back is kept for
// the next batch instead of being freed and allocated again.
TEST(PooledBuffer, ABatchOfAThousandSmallRepliesIsKept) {
  std::thread([] {
    std::vector<PooledBuffer> batch;
    for (int i = 0; i < 1024; ++i) batch.push_back(PooledBuffer::Acquire(136));
    std::vector<const uint8_t*> first;
    for (const PooledBuffer& b : batch) first.push_back(b.data());
    batch.clear();
    size_t reused = 0;
    for (int i = 0; i < 1024; ++i) {
      batch.push_back(PooledBuffer::Acquire(136));
      reused += std::find(first.begin(), first.end(), batch.back().data()) != first.end();
    }
    EXPECT_EQ(reused, 1024u);
  }).join();
}

// A payload string given back returns with its room; a string too short to
// have memory of its own is not kept, so it never stands in for a real one.
TEST(PayloadStrings, KeepOnlyStringsWithRoomOfTheirOwn) {
  std::thread([] {
    std::string big(900, 'x');
    const size_t room = big.capacity();
    RecyclePayloadString(std::move(big));
    RecyclePayloadString(std::string("short"));
    const std::string taken = TakePayloadString();
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(taken.capacity(), room);
    EXPECT_EQ(TakePayloadString().capacity(), std::string().capacity());  // none left
  }).join();
}

}  // namespace
}  // namespace hp::rpc
