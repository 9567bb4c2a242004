#pragma once
// The frames waiting for a connection's next write, and those being written:
// each write gathers everything that waited.
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "rpc/buffer_pool.hpp"

namespace hp::rpc::detail {

class WriteQueue {
 public:
  void Push(PooledBuffer frame) { waiting_.push_back(std::move(frame)); }
  bool Empty() const { return waiting_.empty(); }
  // Drops what waits; what is being written stays until Written().
  void Clear() { waiting_.clear(); }

  // Everything that waited, now being written. A span, so the write
  // operation copies a pointer and a length, not the vector; valid until
  // Written().
  std::span<const boost::asio::const_buffer> Take() {
    writing_.swap(waiting_);
    buffers_.clear();
    for (const PooledBuffer& b : writing_) buffers_.emplace_back(b.data(), b.size());
    return buffers_;
  }
  // Takes everything that waited and writes what `socket` (non-blocking)
  // takes at once, `written` bytes: true when that was all of it. Otherwise
  // Rest(written) is left to an asynchronous write, which also meets the
  // socket's error if it failed.
  template <class Socket>
  bool WriteAtOnce(Socket& socket, size_t& written) {
    const std::span<const boost::asio::const_buffer> buffers = Take();
    boost::system::error_code ec;
    written = socket.write_some(buffers, ec);
    return !ec && written == boost::asio::buffer_size(buffers);
  }
  // What Take() gave, less its first `n` bytes (written already).
  std::span<const boost::asio::const_buffer> Rest(size_t n) {
    size_t first = 0;
    while (first < buffers_.size() && n >= buffers_[first].size()) n -= buffers_[first++].size();
    if (first < buffers_.size()) buffers_[first] += n;
    return std::span<const boost::asio::const_buffer>(buffers_).subspan(first);
  }
  // The write ended: its buffers go back to the pool.
  void Written() { writing_.clear(); }

 private:
  std::vector<PooledBuffer> waiting_;
  std::vector<PooledBuffer> writing_;
  std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace hp::rpc::detail
