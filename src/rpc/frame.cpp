#include "rpc/frame.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "log/logger.hpp"
#include "platform/settings.hpp"
#include "rpc/compress.hpp"
#include "utils/printf.hpp"

namespace hp::rpc {
namespace {

// Error texts of frame decoding and encoding.
constexpr std::string_view kWrongMagic = "wrong magic number: %v";
constexpr std::string_view kTooLong = "message is too long";
constexpr std::string_view kWrongMetadata = "wrong metadata lines. some keys or values are missing";
constexpr std::string_view kWrongLengths = "wrong frame lengths. some parts run past the body";

// A buffer left larger than this once emptied is given back, so one large
// frame does not pin memory for the rest of the connection.
constexpr size_t kRetainedExtra = FrameDecoder::kMaxReadStep;

uint32_t load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint8_t* put32(uint8_t* out, uint64_t n) {
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  return out + 4;
}

uint8_t* putPart(uint8_t* out, std::string_view bytes) {
  out = put32(out, bytes.size());
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Takes length-prefixed parts from a block without ever stepping past its end.
class PartReader {
 public:
  explicit PartReader(std::string_view block) : rest_(block) {}

  bool Length(uint32_t& n) {
    if (rest_.size() < 4) return false;
    n = load32(reinterpret_cast<const uint8_t*>(rest_.data()));
    rest_.remove_prefix(4);
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool Part(std::string_view& out) {
    uint32_t n;
    return Length(n) && Bytes(n, out);
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Later entries win over earlier ones with the same key.
Error decodeMetadata(std::string_view block, Metadata& metadata) {
  if (!metadata.empty()) ClearMetadata(metadata);  // clear() would wipe every bucket, even of an empty table
  if (block.empty()) return {};
  PrepareMetadata(metadata);
  PartReader reader(block);
  std::string_view key, value;
  while (!reader.Rest().empty()) {
    if (!reader.Part(key) || !reader.Part(value)) return Error(std::string(kWrongMetadata));
    PutMetadata(metadata, key, value);
  }
  return {};
}

// The payload is all that follows the payload length field, which is not read.
Error decodeBody(const RpcHeader& header, std::string_view body, size_t payloadLimit, RpcMessage& msg) {
  PartReader reader(body);
  std::string_view path, method, metadata, payloadLength;
  if (!reader.Part(path) || !reader.Part(method) || !reader.Part(metadata) || !reader.Bytes(4, payloadLength)) {
    log::Debug("rpc: dropping frame seq %d: its lengths run past its body of %d bytes", header.Seq(), body.size());
    return Error(std::string(kWrongLengths));
  }
  msg.header = header;
  msg.servicePath.assign(path);
  msg.serviceMethod.assign(method);
  if (Error err = decodeMetadata(metadata, msg.metadata)) return err;
  if (header.Compression() == CompressKind::None) {
    msg.payload.assign(reader.Rest());
    return {};
  }
  return Decompress(header.Compression(), reader.Rest(), msg.payload, payloadLimit);
}

}  // namespace

Result<PooledBuffer> EncodeFrame(const RpcMessage& msg) {
  return EncodeFrame(FrameView{msg.header, msg.servicePath, msg.serviceMethod, &msg.metadata, msg.payload});
}

Result<PooledBuffer> EncodeFrame(const FrameView& msg) {
  RpcHeader header = msg.header;
  std::string_view payload = msg.payload;
  std::string compressed;
  if (header.Compression() != CompressKind::None) {
    if (Compress(header.Compression(), payload, compressed))
      header.SetCompression(CompressKind::None);
    else
      payload = compressed;
  }

  static const Metadata kNone;
  const Metadata& metadata = msg.metadata ? *msg.metadata : kNone;
  const bool extra = !msg.extraKey.empty();
  uint64_t metadataSize = extra ? 8 + msg.extraKey.size() + msg.extraValue.size() : 0;
  for (const auto& [key, value] : metadata) {
    if (!extra || key != msg.extraKey) metadataSize += 8 + key.size() + value.size();
  }
  const uint64_t total = 16 + msg.servicePath.size() + msg.serviceMethod.size() + metadataSize + payload.size();
  if (total > UINT32_MAX) return Error(std::string(kTooLong));

  PooledBuffer frame = PooledBuffer::Acquire(kFramePrefixSize + total);
  uint8_t* out = std::copy(header.Bytes().begin(), header.Bytes().end(), frame.data());
  out = put32(out, total);
  out = putPart(out, msg.servicePath);
  out = putPart(out, msg.serviceMethod);
  out = put32(out, metadataSize);
  for (const auto& [key, value] : metadata) {
    if (extra && key == msg.extraKey) continue;
    out = putPart(out, key);
    out = putPart(out, value);
  }
  if (extra) {
    out = putPart(out, msg.extraKey);
    out = putPart(out, msg.extraValue);
  }
  putPart(out, payload);
  return frame;
}

FrameDecoder::FrameDecoder(size_t readSize)
    : leastReadSize_(std::clamp<size_t>(readSize, 1, kMaxReadStep)),
      mostReadSize_(std::max(leastReadSize_, kMaxGrownRead)),
      readSize_(leastReadSize_),
      maxLength_(platform::Settings().MaxMessageLength) {}

size_t FrameDecoder::frameSize() const {
  if (Buffered() < kFramePrefixSize) return 0;
  return kFramePrefixSize + load32(buffer_.get() + begin_ + RpcHeader::kSize);
}

void FrameDecoder::reserveTail(size_t least, size_t want) {
  if (capacity_ - end_ >= least) return;
  const size_t pending = Buffered();
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, pending);
    begin_ = 0;
    end_ = pending;
    if (capacity_ - end_ >= least) return;
  }
  size_t capacity = pending + want;
  if (const size_t frame = frameSize()) capacity = std::max(capacity, std::min(2 * pending, frame));
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (pending) std::memcpy(grown.get(), buffer_.get(), pending);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

std::span<uint8_t> FrameDecoder::Prepare() {
  retired_.reset();
  lastFrame_ = {};
  const size_t pending = Buffered();
  const size_t frame = frameSize();
  // What the frame at the front still lacks; until its prefix is complete,
  // the rest of the prefix is all that is sure to come.
  const size_t missing = pending < kFramePrefixSize ? kFramePrefixSize - pending : frame - std::min(frame, pending);
  // Room is made only when less is left than the next read may need, and
  // then generously: a peer sending a byte at a time must not cost a copy of
  // everything buffered per byte. A connection whose reads grew is offered
  // their whole size, or they would stay as small as the leftover room; so is
  // one with nothing buffered, which costs no copy: a buffer made for a few
  // bytes appended (the first read of a connection) would otherwise bound
  // every later read to its size.
  const bool grown = readSize_ > leastReadSize_;
  const size_t least = missing > 0 && !grown && pending > 0 ? std::min(missing, readSize_) : readSize_;
  reserveTail(least, std::max(readSize_, std::min(missing, kMaxReadStep)));
  return {buffer_.get() + end_, capacity_ - end_};
}

void FrameDecoder::Commit(size_t n) {
  const size_t room = capacity_ - end_;  // what Prepare() offered
  n = std::min(n, room);
  end_ += n;
  if (n == room && n >= readSize_ && readSize_ < mostReadSize_) {
    readSize_ = std::min(2 * readSize_, mostReadSize_);
  } else if (n < readSize_ / 4 && readSize_ > leastReadSize_) {
    readSize_ = std::max(readSize_ / 2, leastReadSize_);
  }
}

void FrameDecoder::Append(std::string_view bytes) {
  retired_.reset();
  lastFrame_ = {};
  reserveTail(bytes.size(), bytes.size());
  if (!bytes.empty()) std::memcpy(buffer_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

DecodeStatus FrameDecoder::Next(RpcMessage& msg) {
  if (error_) return DecodeStatus::Failed;
  if (Buffered() == 0) return DecodeStatus::NeedMore;
  const uint8_t* frame = buffer_.get() + begin_;
  // Judged on the first byte alone: nothing more of a stray frame is needed.
  if (frame[0] != kMagicNumber) return fail(Error(utils::Sprintf(kWrongMagic, int{frame[0]})));
  if (Buffered() < kFramePrefixSize) return DecodeStatus::NeedMore;
  const uint32_t total = load32(frame + RpcHeader::kSize);
  if (maxLength_ > 0 && total > maxLength_) return fail(Error(std::string(kTooLong)));
  if (Buffered() < kFramePrefixSize + total) return DecodeStatus::NeedMore;

  const RpcHeader header(std::span<const uint8_t, RpcHeader::kSize>(frame, RpcHeader::kSize));
  const size_t payloadLimit = maxLength_ > 0 ? maxLength_ : kMaxUnpackedPayload;
  Error err = decodeBody(header, {reinterpret_cast<const char*>(frame) + kFramePrefixSize, total}, payloadLimit, msg);
  lastFrame_ = {frame, kFramePrefixSize + total};
  begin_ += kFramePrefixSize + total;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (capacity_ > leastReadSize_ + kRetainedExtra) {
      retired_ = std::move(buffer_);
      capacity_ = 0;
    }
  }
  if (err) return fail(std::move(err));
  return DecodeStatus::Frame;
}

DecodeStatus FrameDecoder::fail(Error error) {
  error_ = std::move(error);
  return DecodeStatus::Failed;
}

}  // namespace hp::rpc
