#pragma once
// The 12-byte header at the front of every frame. Each accessor reads or
// writes only its own bits, so values this system does not interpret (the
// reserved nibble, undefined codes) travel on unchanged.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hp::rpc {

inline constexpr uint8_t kMagicNumber = 0x08;

enum class MessageKind : uint8_t { Request = 0, Response = 1 };
// Codes 2 to 7 are undefined; they can still arrive and are kept as they are.
enum class CompressKind : uint8_t { None = 0, Gzip = 1 };
// Codes 2 and 3 are undefined.
enum class MessageStatus : uint8_t { Normal = 0, Error = 1 };

class RpcHeader {
 public:
  static constexpr size_t kSize = 12;

  RpcHeader() { bytes_[0] = kMagicNumber; }
  explicit RpcHeader(std::span<const uint8_t, kSize> raw) { std::copy(raw.begin(), raw.end(), bytes_.begin()); }

  const std::array<uint8_t, kSize>& Bytes() const { return bytes_; }

  uint8_t Magic() const { return bytes_[0]; }
  void SetMagic(uint8_t magic) { bytes_[0] = magic; }

  uint8_t Version() const { return bytes_[1]; }
  void SetVersion(uint8_t version) { bytes_[1] = version; }

  MessageKind Kind() const { return static_cast<MessageKind>(bytes_[2] >> 7); }
  void SetKind(MessageKind kind) { setBit(kKindBit, kind == MessageKind::Response); }

  bool IsHeartbeat() const { return bytes_[2] & kHeartbeatBit; }
  void SetHeartbeat(bool on) { setBit(kHeartbeatBit, on); }

  bool IsOneway() const { return bytes_[2] & kOnewayBit; }
  void SetOneway(bool on) { setBit(kOnewayBit, on); }

  CompressKind Compression() const { return static_cast<CompressKind>((bytes_[2] & 0x1C) >> 2); }
  void SetCompression(CompressKind kind) {
    bytes_[2] = (bytes_[2] & 0xE3) | ((static_cast<uint8_t>(kind) << 2) & 0x1C);
  }

  MessageStatus Status() const { return static_cast<MessageStatus>(bytes_[2] & 0x03); }
  void SetStatus(MessageStatus status) { bytes_[2] = (bytes_[2] & 0xFC) | (static_cast<uint8_t>(status) & 0x03); }

  // The `BodyEncoding` code, 0 to 15.
  uint8_t Encoding() const { return bytes_[3] >> 4; }
  void SetEncoding(uint8_t encoding) { bytes_[3] = (bytes_[3] & 0x0F) | static_cast<uint8_t>(encoding << 4); }

  uint64_t Seq() const {
    uint64_t seq = 0;
    for (size_t i = 4; i < kSize; ++i) seq = (seq << 8) | bytes_[i];
    return seq;
  }
  void SetSeq(uint64_t seq) {
    for (size_t i = kSize; i-- > 4; seq >>= 8) bytes_[i] = static_cast<uint8_t>(seq);
  }

  // The header of the reply: everything copied (status included, so an
  // error reply sets it afterwards), compression cleared, kind response.
  RpcHeader ResponseHeader() const {
    RpcHeader response = *this;
    response.SetCompression(CompressKind::None);
    response.SetKind(MessageKind::Response);
    return response;
  }

  friend bool operator==(const RpcHeader&, const RpcHeader&) = default;

 private:
  static constexpr uint8_t kKindBit = 0x80;
  static constexpr uint8_t kHeartbeatBit = 0x40;
  static constexpr uint8_t kOnewayBit = 0x20;

  void setBit(uint8_t bit, bool on) { bytes_[2] = on ? (bytes_[2] | bit) : (bytes_[2] & ~bit); }

  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace hp::rpc
