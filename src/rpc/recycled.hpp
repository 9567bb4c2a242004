#pragma once
// Completion handlers whose I/O operation takes its memory from the thread's
// recycled blocks (those of task frames) rather than the heap: Asio keeps
// only a couple of blocks per thread itself, too few for a thread's many
// connections reading and writing.
#include <cstddef>
#include <utility>

#include <boost/system/error_code.hpp>

#include "rpc/task.hpp"

namespace hp::rpc::detail {

template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateFrame(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t n) { freeFrame(p, sizeof(T) * n); }
  bool operator==(const RecyclingAllocator&) const { return true; }
};

// `handler(error, bytes)`, called alike for reads and writes, waits (no
// byte count) and posted work (neither).
template <class Handler>
struct Recycled {
  using allocator_type = RecyclingAllocator<Handler>;
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()(const boost::system::error_code& ec, std::size_t n) { handler(ec, n); }
  void operator()(const boost::system::error_code& ec) { handler(ec, 0); }
  void operator()() { handler(boost::system::error_code(), 0); }
  Handler handler;
};
template <class Handler>
Recycled<Handler> recycled(Handler handler) {
  return {std::move(handler)};
}

}  // namespace hp::rpc::detail
