#pragma once
// The wire frame: a message laid out in one pooled buffer for a single
// write, and the decoder that splits a connection's byte stream back into
// messages.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "rpc/buffer_pool.hpp"
#include "rpc/message.hpp"
#include "utils/error.hpp"

namespace hp::rpc {

// The header and the 4-byte total length T, which counts every byte after it.
inline constexpr size_t kFramePrefixSize = RpcHeader::kSize + 4;

// Lays `msg` out as one frame. When the header asks for compression the
// payload is compressed; when that is impossible (unknown kind, compressor
// failure) the payload goes out as it is and the frame's header says so.
// Fails only when the frame does not fit the 32-bit length fields.
Result<PooledBuffer> EncodeFrame(const RpcMessage& msg);

// The parts of a message to lay out, borrowed from wherever they live.
struct FrameView {
  const RpcHeader& header;
  std::string_view servicePath;
  std::string_view serviceMethod;
  const Metadata* metadata;  // may be null: no metadata
  std::string_view payload;
  // An entry laid out after the metadata's, in place of any entry of its key
  // there (a relayed call's mark); none while the key is empty.
  std::string_view extraKey = {};
  std::string_view extraValue = {};
};
Result<PooledBuffer> EncodeFrame(const FrameView& msg);

// Least read sizes of the two ends of a connection; a busy connection's
// reads grow from there (see FrameDecoder).
inline constexpr size_t kServerReadSize = 1024;
inline constexpr size_t kClientReadSize = 16384;

// A compressed payload unpacks to at most the maximum message length, or to
// this many bytes when no maximum is configured.
inline constexpr size_t kMaxUnpackedPayload = 64 << 20;

enum class DecodeStatus {
  Frame,     // a message was taken from the stream
  NeedMore,  // the next frame is not complete yet
  Failed,    // the stream cannot be decoded any further; see error()
};

// Splits a connection's byte stream into messages. A reader reads into
// Prepare(), reports the count with Commit() and then takes messages until
// Next() stops returning Frame:
//
//   for (;;) {
//     while (decoder.Next(msg) == DecodeStatus::Frame) dispatch(std::move(msg));
//     if (decoder.error()) break;                    // close without reply
//     auto space = decoder.Prepare();
//     size_t n = co_await socket.async_read_some(asio::buffer(space.data(), space.size()));
//     decoder.Commit(n);                             // end of stream: Buffered() == 0 is an orderly close
//   }
//
// Reads follow the load: a read that fills all the room offered doubles the
// next read's size, up to kMaxGrownRead, and one under a quarter of it halves
// it again, down to the least size; so a connection with many requests in
// flight takes them in few reads and an idle one keeps a small buffer. The
// cap bounds what many busy connections hold at once.
//
// A declared length is never trusted for memory: the buffer grows only with
// bytes that have arrived, to at most twice those or kMaxReadStep beyond
// them, whichever is larger (doubling keeps large frames linear in cost).
// It is replaced only once less room is left than the next read may need, so
// a peer trickling its bytes costs amortised constant copying per byte.
// Pipelined frames are decoded from the buffer in place, and a reused
// message keeps its strings' capacity, so small frames cost no allocation.
class FrameDecoder {
 public:
  static constexpr size_t kMaxReadStep = 64 * 1024;
  // Fifty small requests in one read.
  static constexpr size_t kMaxGrownRead = 4 * 1024;

  // `readSize` is the least room offered to each read. The maximum message
  // length is taken from the platform settings.
  explicit FrameDecoder(size_t readSize);

  // Room for the next read: at least one byte, usually more.
  std::span<uint8_t> Prepare();
  // Adds `n` bytes just written into the span from Prepare().
  void Commit(size_t n);
  // Adds bytes that were read elsewhere, such as those used to tell the
  // connection's protocol.
  void Append(std::string_view bytes);

  // Takes the next whole frame into `msg`, reusing its strings. After Failed,
  // `msg` holds no meaningful message and every later call fails again.
  DecodeStatus Next(RpcMessage& msg);
  const Error& error() const { return error_; }
  // The bytes of the frame the last Next() took, as they arrived (a relay
  // passes them on untouched); valid until the next Prepare() or Append().
  std::span<const uint8_t> LastFrame() const { return lastFrame_; }

  // Bytes received but not yet taken as a frame: end of stream with any of
  // them pending means the peer stopped inside a frame.
  size_t Buffered() const { return end_ - begin_; }
  size_t Capacity() const { return capacity_; }
  // The room the next read is offered at least.
  size_t ReadSize() const { return readSize_; }

 private:
  DecodeStatus fail(Error error);
  size_t frameSize() const;  // of the frame at the front; 0 while its prefix is incomplete
  // Makes at least `least` bytes of room after the buffered ones; when the
  // buffer must be replaced, with `want` bytes of room or more.
  void reserveTail(size_t least, size_t want);

  const size_t leastReadSize_;
  const size_t mostReadSize_;
  size_t readSize_;  // follows the load, within [leastReadSize_, mostReadSize_]
  const uint64_t maxLength_;  // 0: no limit
  std::unique_ptr<uint8_t[]> buffer_;
  std::unique_ptr<uint8_t[]> retired_;  // a buffer given back, kept while LastFrame() views it
  std::span<const uint8_t> lastFrame_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // unread bytes are [begin_, end_)
  size_t end_ = 0;
  Error error_;
};

}  // namespace hp::rpc
