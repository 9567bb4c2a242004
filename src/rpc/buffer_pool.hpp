#pragma once
// Reusable buffers for outgoing frames. A buffer is held by a move-only
// handle, so an asynchronous write can keep it until it completes; the
// handle's destructor gives it back to the pool of the thread that destroys it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace hp::rpc {

// Pooled size classes, smallest first; larger buffers are not pooled.
inline constexpr std::array<size_t, 4> kBufferClasses = {512, 1024, 2048, 4096};

class PooledBuffer {
 public:
  // A buffer of `size` bytes with undefined contents, taken from the smallest
  // class that holds it, or allocated for itself when no class does.
  static PooledBuffer Acquire(size_t size);

  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  ~PooledBuffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  PooledBuffer(uint8_t* data, size_t size, size_t capacity) : data_(data), size_(size), capacity_(capacity) {}
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reply payloads, encoded into strings: a payload copied into its frame goes
// back to the current thread's pool, so that the next reply's encoding starts
// with room it already has instead of allocating and growing a new string.
// An empty string with whatever capacity was given back.
std::string TakePayloadString();
// Keeps `payload`'s memory for TakePayloadString (up to a few per thread).
void RecyclePayloadString(std::string&& payload);

}  // namespace hp::rpc
