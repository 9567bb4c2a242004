/*
 * Checks gzip compression in two layers: first Compress, Decompress and the rules for when to use
 * them, then frames that EncodeFrame packs and FrameDecoder unpacks. Both calls return an error
 * that reads as false on success, hence ASSERT_FALSE around calls that should work. Frame tests
 * start from a plain payload and give both name parts one byte, which fixes the payload at offset
 * 34 of the frame.
 */
#include "rpc/compress.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rpc/frame.hpp"

namespace hp::rpc {
namespace {

// The running length after each sentence keeps the text from being a plain repetition. Equal sizes
// give equal text, so a test can call it again for the expected value.
std::string SampleText(size_t size) {
  std::string text;
  while (text.size() < size) text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size());
  text.resize(size);
  return text;
}

// Needs at least four bytes. Going through uint8_t stops a signed char from spreading its sign:
// 5000 is stored as 88 13 00 00, and 0x88 must count as 136.
uint32_t Le32(std::string_view b) {
  return uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
         uint32_t(uint8_t(b[3])) << 24;
}

TEST(Compression, WhenToCompress) {
  RpcHeader gzipRequest, plainRequest;
  gzipRequest.SetCompression(CompressKind::Gzip);
  struct Case {
    const char* name;
    CompressKind got;
    CompressKind want;
  };
  // Only sizes above 1024 are compressed, and a reply also needs a request that was itself marked
  // gzip.
  const std::vector<Case> cases = {
      {"request of 1024 bytes", RequestCompression(1024, CompressKind::Gzip), CompressKind::None},
      {"request of 1025 bytes", RequestCompression(1025, CompressKind::Gzip), CompressKind::Gzip},
      {"request of 1025 bytes, caller not compressing", RequestCompression(1025, CompressKind::None),
       CompressKind::None},
      {"reply of 1024 bytes to a gzip request", ResponseCompression(1024, gzipRequest), CompressKind::None},
      {"reply of 1025 bytes to a gzip request", ResponseCompression(1025, gzipRequest), CompressKind::Gzip},
      {"reply of 1025 bytes to a plain request", ResponseCompression(1025, plainRequest), CompressKind::None},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Compression, GzipIsOneMemberAndRoundTrips) {
  const std::string text = SampleText(5000);
  std::string packed, unpacked;
  ASSERT_FALSE(Compress(CompressKind::Gzip, text, packed));
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");              // gzip, deflate
  EXPECT_EQ(Le32(packed.substr(packed.size() - 4)), 5000u);  // size in the trailer
  EXPECT_LT(packed.size(), text.size());
  ASSERT_FALSE(Decompress(CompressKind::Gzip, packed, unpacked, SIZE_MAX));
  EXPECT_EQ(unpacked, text);
}

TEST(Compression, MembersBackToBackDecodeInOrder) {
  std::string first, second, unpacked;
  ASSERT_FALSE(Compress(CompressKind::Gzip, "abc", first));
  // Joined members are valid gzip, so decoding must go on past the first trailer instead of
  // stopping at "abc".
  ASSERT_FALSE(Compress(CompressKind::Gzip, SampleText(100000), second));
  ASSERT_FALSE(Decompress(CompressKind::Gzip, first.append(second), unpacked, SIZE_MAX));
  EXPECT_EQ(unpacked, std::string("abc").append(SampleText(100000)));
}

TEST(Compression, BrokenInputFails) {
  std::string packed, out;
  ASSERT_FALSE(Compress(CompressKind::Gzip, SampleText(3000), packed));
  EXPECT_EQ(Decompress(CompressKind::Gzip, packed.substr(0, packed.size() / 2), out, SIZE_MAX).message(), "unexpected EOF");
  EXPECT_TRUE(Decompress(CompressKind::Gzip, "definitely not gzip", out, SIZE_MAX));
  EXPECT_TRUE(Decompress(CompressKind::Gzip, packed + "trailing", out, SIZE_MAX));
}

TEST(Compression, OutputBeyondTheLimitFails) {
  std::string packed, out;
  ASSERT_FALSE(Compress(CompressKind::Gzip, std::string(100000, '\0'), packed));
  // The limit is inclusive and counts unpacked bytes: 100000 zeros pass at 100000 and fail at
  // 99999.
  EXPECT_FALSE(Decompress(CompressKind::Gzip, packed, out, 100000));
  EXPECT_EQ(out.size(), 100000u);
  EXPECT_EQ(Decompress(CompressKind::Gzip, packed, out, 99999).message(), "gzip: payload exceeds 99999 bytes");
}

TEST(Compression, UndefinedKindsHaveNoCompressor) {
  std::string out;
  for (int kind = 2; kind <= 7; ++kind) {
    EXPECT_EQ(Decompress(CompressKind(kind), "x", out, SIZE_MAX).message(), "unsupported compressor") << kind;
    EXPECT_TRUE(Compress(CompressKind(kind), "x", out)) << kind;
  }
}

// The heartbeat bit is set so that tests can see it survive when the encoder changes the
// compression bits in the same byte.
RpcMessage Message(CompressKind kind, std::string payload) {
  RpcHeader header;
  header.SetEncoding(3);
  header.SetHeartbeat(true);
  header.SetCompression(kind);
  return {.header = header, .servicePath = "s", .serviceMethod = "m", .metadata = {}, .payload = std::move(payload)};
}

std::string Bytes(const PooledBuffer& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(Compression, CompressedFrameRoundTrips) {
  const RpcMessage sent = Message(CompressKind::Gzip, SampleText(1025));
  Result<PooledBuffer> frame = EncodeFrame(sent);
  ASSERT_TRUE(frame.ok());
  const std::string bytes = Bytes(frame.value());
  EXPECT_EQ(uint8_t(bytes[2]), 0x40 | 1 << 2);  // heartbeat kept, compression 1
  std::string packed;
  ASSERT_FALSE(Compress(CompressKind::Gzip, sent.payload, packed));
  // The first 16 is the 12-byte header plus the 4-byte T, the second is four 4-byte lengths, then
  // come "s" and "m": 34 bytes before the payload.
  EXPECT_EQ(bytes.size(), 16 + 16 + 1 + 1 + packed.size());  // L and T count the compressed bytes
  EXPECT_EQ(bytes.substr(34), packed);

  FrameDecoder decoder(kServerReadSize);
  decoder.Append(bytes);
  RpcMessage got;
  ASSERT_EQ(decoder.Next(got), DecodeStatus::Frame);
  EXPECT_EQ(got.header, sent.header);
  EXPECT_EQ(got.payload, sent.payload);
}

TEST(Compression, AFrameThatUnpacksBeyondTheBoundIsRefused) {
  Result<PooledBuffer> frame = EncodeFrame(Message(CompressKind::Gzip, std::string(kMaxUnpackedPayload + 1, '\0')));
  ASSERT_TRUE(frame.ok());
  // Shows that the refusal below comes from the unpacked size, since the frame itself is far under
  // the bound.
  ASSERT_LT(frame.value().size(), kMaxUnpackedPayload / 500);  // a small frame
  FrameDecoder decoder(kServerReadSize);
  decoder.Append(Bytes(frame.value()));
  RpcMessage got;
  EXPECT_EQ(decoder.Next(got), DecodeStatus::Failed);
  EXPECT_NE(decoder.error().message().find("exceeds"), std::string::npos) << decoder.error().message();
}

TEST(Compression, FrameWithoutCompressorGoesOutPlain) {
  // Kind 3 has no compressor, so the encoder sends the payload as it is and clears the kind; a
  // receiver would refuse a kind it cannot unpack.
  const RpcMessage sent = Message(CompressKind(3), SampleText(2000));
  Result<PooledBuffer> frame = EncodeFrame(sent);
  ASSERT_TRUE(frame.ok());
  const std::string bytes = Bytes(frame.value());
  EXPECT_EQ(uint8_t(bytes[2]), 0x40);  // compression cleared, heartbeat kept
  EXPECT_EQ(bytes.substr(34), sent.payload);
}

}  // namespace
}  // namespace hp::rpc
