#pragma once
// Frame boundaries of a native RPC byte stream, found from each frame's
// 16-byte prefix (header and total length) alone. Bodies are counted past,
// never stored, so a reader can feed whatever one read returned (several
// pipelined frames, part of one, a body of any size) and reuse its read
// buffer at once. For load generators and echo servers that need only the
// header; the service itself reads frames with rpc::FrameDecoder.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rpc/frame.hpp"
#include "rpc/header.hpp"

namespace hp::load {

class FrameScanner {
 public:
  // Calls onFrame(const rpc::RpcHeader&) for each frame whose last byte is
  // in `bytes`; onFrame returns false to stop. Returns false when stopped or
  // when the stream holds something that is not a frame (a wrong magic
  // number), after which the stream cannot be followed any further.
  template <class OnFrame>
  bool Feed(std::span<const uint8_t> bytes, OnFrame&& onFrame) {
    if (failed_) return false;
    for (;;) {
      if (have_ < kPrefix) {
        if (bytes.empty()) return true;
        const size_t take = std::min(kPrefix - have_, bytes.size());
        std::copy_n(bytes.begin(), take, prefix_.begin() + have_);
        have_ += take;
        bytes = bytes.subspan(take);
        if (prefix_[0] != rpc::kMagicNumber) return failed_ = true, false;
        if (have_ < kPrefix) return true;
        remaining_ = load32(prefix_.data() + rpc::RpcHeader::kSize);
      }
      const size_t take = std::min<uint64_t>(remaining_, bytes.size());
      remaining_ -= take;
      bytes = bytes.subspan(take);
      if (remaining_ > 0) return true;
      have_ = 0;
      if (!onFrame(
              rpc::RpcHeader(std::span<const uint8_t, rpc::RpcHeader::kSize>(prefix_.data(), rpc::RpcHeader::kSize))))
        return failed_ = true, false;
    }
  }

  // True when no frame has been started: end of stream here is an orderly close.
  bool BetweenFrames() const { return have_ == 0; }

 private:
  static constexpr size_t kPrefix = rpc::kFramePrefixSize;

  static uint32_t load32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  }

  std::array<uint8_t, kPrefix> prefix_{};
  size_t have_ = 0;         // prefix bytes of the current frame seen so far
  uint64_t remaining_ = 0;  // body bytes of the current frame still to come
  bool failed_ = false;
};

}  // namespace hp::load
