#include "rpc/buffer_pool.hpp"

#include <utility>
#include <vector>

namespace hp::rpc {
namespace {

// Bytes of free buffers kept per class and thread; beyond this they are
// freed, so a burst of writes does not pin memory for good. A thread's
// connections hold up to their calls in flight in buffers at once (1,024
// small replies at 64 connections x 16 calls), and every buffer freed beyond
// the pool is allocated again by the next batch.
constexpr size_t kMaxFreeBytesPerClass = 1 << 20;

// Set when this thread's free lists are gone (thread exit), so a buffer
// released afterwards is freed instead of pooled.
thread_local bool poolClosed = false;

struct FreeLists {
  std::array<std::vector<uint8_t*>, kBufferClasses.size()> lists;
  ~FreeLists() {
    poolClosed = true;
    for (auto& list : lists)
      for (uint8_t* buffer : list) delete[] buffer;
  }
};
thread_local FreeLists freeLists;  // per thread, so no lock is needed

// Index of the smallest class holding `size`, or the number of classes.
size_t classOf(size_t size) {
  size_t i = 0;
  while (i < kBufferClasses.size() && kBufferClasses[i] < size) ++i;
  return i;
}

}  // namespace

PooledBuffer PooledBuffer::Acquire(size_t size) {
  const size_t cls = classOf(size);
  if (cls == kBufferClasses.size()) return PooledBuffer(new uint8_t[size], size, size);
  const size_t capacity = kBufferClasses[cls];
  if (!poolClosed) {
    auto& list = freeLists.lists[cls];
    if (!list.empty()) {
      uint8_t* buffer = list.back();
      list.pop_back();
      return PooledBuffer(buffer, size, capacity);
    }
  }
  return PooledBuffer(new uint8_t[capacity], size, capacity);
}

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() { release(); }

void PooledBuffer::release() {
  if (!data_) return;
  const size_t cls = classOf(capacity_);
  if (cls < kBufferClasses.size() && !poolClosed) {  // pooled buffers have exactly a class's capacity
    auto& list = freeLists.lists[cls];
    if (list.size() < kMaxFreeBytesPerClass / capacity_) {
      list.push_back(std::exchange(data_, nullptr));
      return;
    }
  }
  delete[] std::exchange(data_, nullptr);
}

namespace {
constexpr size_t kMaxFreePayloads = 16;
constexpr size_t kMaxPayloadCapacity = 16 << 10;  // larger ones are freed
thread_local std::vector<std::string> freePayloads;  // per thread, so no lock is needed
}  // namespace

std::string TakePayloadString() {
  if (poolClosed || freePayloads.empty()) return {};
  std::string payload = std::move(freePayloads.back());
  freePayloads.pop_back();
  return payload;
}

void RecyclePayloadString(std::string&& payload) {
  // A string without memory of its own (short strings live inside it) has nothing to keep.
  const size_t inPlace = std::string().capacity();
  if (poolClosed || payload.capacity() <= inPlace || payload.capacity() > kMaxPayloadCapacity ||
      freePayloads.size() >= kMaxFreePayloads) {
    return;
  }
  payload.clear();
  freePayloads.push_back(std::move(payload));
}

}  // namespace hp::rpc
