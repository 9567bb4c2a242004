/*
 * Checks the wire format of EncodeFrame and FrameDecoder byte by byte, then how the decoder copes
 * with streams cut into arbitrary reads and how its buffer grows and shrinks. Hex, Be32, Part and
 * RawFrame build frames by hand, so malformed input can be made without the encoder. Bytes reach a
 * decoder through Append, or through Prepare, a copy into the returned span and a Commit of the
 * count written; Next then hands out the completed frames. The length limit lives in shared
 * platform settings, so ScopedMaxLength changes it for one scope and puts the old settings back.
 */
#include "rpc/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

#include "platform/settings.hpp"

namespace hp::rpc {
namespace {

// "08 00 0a" -> the bytes; blanks are ignored.
std::string Hex(std::string_view hex) {
  // Digits are taken in pairs, the inner ++i stepping over the second one, so blanks may stand
  // only between pairs: "0 8" would give 00 08.
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ') continue;
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    ++i;
  }
  return out;
}

// Most significant byte first; each cast keeps the low 8 bits, so 61 becomes 00 00 00 3D.
std::string Be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// A length followed by its bytes, the unit bodies are built from: Part("m") is 00 00 00 01 6D.
// Parts nest, so a metadata block is a Part holding key and value Parts.
std::string Part(std::string_view bytes) { return Be32(bytes.size()) + std::string(bytes); }

// A frame around `body` as given, so inner lengths can be wrong on purpose.
std::string RawFrame(std::string_view body, uint8_t flags = 0x00) {
  // The outer length T is always body.size(), so the decoder can tell where the body ends and only
  // the lengths inside it can be wrong. The sequence is 1.
  return Hex("08 00") + static_cast<char>(flags) + Hex("30 00 00 00 00 00 00 00 01") + Be32(body.size()) +
         std::string(body);
}

std::string FrameBytes(const RpcMessage& msg) {
  Result<PooledBuffer> frame = EncodeFrame(msg);
  EXPECT_TRUE(frame.ok()) << frame.error().message();
  // Copied out because the pooled buffer is gone once this function returns.
  return {reinterpret_cast<const char*>(frame.value().data()), frame.value().size()};
}

// The worked example: "SayHello" of "highly_profitable", sequence 7, a
// MessagePack map {"Name": "abc", "UserId": 1001}.
const std::string kSayHelloPayload = Hex("82 A4 4E 61 6D 65 A3 61 62 63 A6 55 73 65 72 49 64 CD 03 E9");
// T is 0x3D = 61: four lengths (16), path 17, method 8 and payload 20. With the 16 bytes up to the
// end of T the frame is 77 long. The payload constant must stay above this one, because namespace
// constants in one file are initialised in order of definition.
const std::string kSayHelloFrame =
    Hex("08 00 00 30 00 00 00 00 00 00 00 07"
        "00 00 00 3D"
        "00 00 00 11 68 69 67 68 6C 79 5F 70 72 6F 66 69 74 61 62 6C 65"
        "00 00 00 08 53 61 79 48 65 6C 6C 6F"
        "00 00 00 00"
        "00 00 00 14") +
    kSayHelloPayload;

RpcMessage SayHelloRequest() {
  RpcMessage msg;
  msg.header.SetEncoding(3);
  msg.header.SetSeq(7);
  msg.servicePath = "highly_profitable";
  msg.serviceMethod = "SayHello";
  msg.payload = kSayHelloPayload;
  return msg;
}

// Sets the maximum message length for one test.
class ScopedMaxLength {
 public:
  // The initialiser of saved_ runs before this body, so it holds the settings from before the
  // change. Only the limit is replaced; the tests use 0 for no limit.
  explicit ScopedMaxLength(uint64_t max) {
    platform::PlatformSettings settings = saved_;
    settings.MaxMessageLength = max;
    platform::SetPlatformSettings(settings);
  }
  ~ScopedMaxLength() { platform::SetPlatformSettings(saved_); }

 private:
  const platform::PlatformSettings saved_ = platform::Settings();
};

// Feeds `stream` to the decoder, appended whole (`chunk` 0) or through reads
// of at most `chunk` bytes, taking messages as they complete. Returns how many
// frames were decoded before the decoder needed more or failed.
size_t Feed(FrameDecoder& decoder, std::string_view stream, size_t chunk, std::vector<RpcMessage>& out) {
  RpcMessage msg;
  size_t pos = 0;
  // With pos at the end, the loop below only drains what is buffered and does not ask for room.
  if (chunk == 0) {
    decoder.Append(stream);
    pos = stream.size();
  }
  for (;;) {
    DecodeStatus status;
    while ((status = decoder.Next(msg)) == DecodeStatus::Frame) out.push_back(msg);
    // Tested after the drain, so frames completed by the last read still count and a failed
    // decoder gets no more bytes.
    if (status == DecodeStatus::Failed || pos == stream.size()) break;
    std::span<uint8_t> space = decoder.Prepare();
    const size_t n = std::min({space.size(), stream.size() - pos, chunk});
    std::memcpy(space.data(), stream.data() + pos, n);
    decoder.Commit(n);
    pos += n;
  }
  // Counts what `out` held on entry too, so callers pass it empty.
  return out.size();
}

TEST(EncodeFrame, SayHelloRequestByteForByte) {
  const std::string frame = FrameBytes(SayHelloRequest());
  EXPECT_EQ(frame.size(), 77u);
  EXPECT_EQ(frame, kSayHelloFrame);
}

TEST(FrameDecoder, SayHelloRequest) {
  FrameDecoder decoder(kServerReadSize);
  decoder.Append(kSayHelloFrame);
  RpcMessage msg;
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  EXPECT_EQ(msg.header, SayHelloRequest().header);
  EXPECT_EQ(msg.servicePath, "highly_profitable");
  EXPECT_EQ(msg.serviceMethod, "SayHello");
  EXPECT_TRUE(msg.metadata.empty());
  EXPECT_EQ(msg.payload, kSayHelloPayload);
  EXPECT_EQ(decoder.Next(msg), DecodeStatus::NeedMore);
  EXPECT_EQ(decoder.Buffered(), 0u);
}

TEST(EncodeFrame, SayHelloResponseShape) {
  RpcMessage response = SayHelloRequest().NewResponse();
  response.payload = std::string(79, 'r');
  const std::string frame = FrameBytes(response);
  // 136 = 16 + 41 + 79: the body is the request's four lengths and two names (41) plus the new
  // payload, so T is 120 = 0x78.
  ASSERT_EQ(frame.size(), 136u);
  EXPECT_EQ(frame.substr(0, 12), Hex("08 00 80 30 00 00 00 00 00 00 00 07"));
  EXPECT_EQ(frame.substr(12, 4), Hex("00 00 00 78"));
  EXPECT_EQ(frame.substr(16, 37), kSayHelloFrame.substr(16, 37));  // P, path, M, method, D = 0
  EXPECT_EQ(frame.substr(53, 4), Hex("00 00 00 4F"));
  EXPECT_EQ(frame.substr(57), response.payload);
}

TEST(EncodeFrame, MetadataBlock) {
  RpcMessage msg = SayHelloRequest();
  msg.metadata = {{"a", "b"}};
  const std::string frame = FrameBytes(msg);
  // One pair takes 4 + 1 + 4 + 1 = 10 bytes. The block's length sits at 16 + 21 + 12 = 49, after
  // path and method, and the pairs start at 53.
  EXPECT_EQ(frame.substr(12, 4), Be32(61 + 10));
  EXPECT_EQ(frame.substr(49, 4), Hex("00 00 00 0A"));
  EXPECT_EQ(frame.substr(53, 10), Hex("00 00 00 01 61 00 00 00 01 62"));

  FrameDecoder decoder(kServerReadSize);
  decoder.Append(frame);
  RpcMessage decoded;
  ASSERT_EQ(decoder.Next(decoded), DecodeStatus::Frame);
  EXPECT_EQ(decoded.metadata, msg.metadata);
  EXPECT_EQ(decoded.payload, kSayHelloPayload);
}

TEST(EncodeFrame, SmallFrameUsesTheSmallestBufferClass) {
  Result<PooledBuffer> frame = EncodeFrame(SayHelloRequest());
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame.value().capacity(), 512u);
}

// Decoding outcomes of whole streams, each fed at once and one byte per read.
TEST(FrameDecoder, StreamOutcomes) {
  // Were a length checked against the buffered bytes rather than the body, this frame would supply
  // them: a path of 20 with only "abc" left in its body would take 17 bytes from here and go
  // unnoticed.
  const std::string malformedTail = kSayHelloFrame;  // a valid frame right after the body
  struct Case {
    const char* name;
    std::string stream;
    uint64_t maxLength;
    size_t frames;      // frames decoded before the outcome
    std::string error;  // empty: the stream decodes
    std::string lastPayload = {};
    Metadata lastMetadata = {};
  };
  const std::string wrongMetadata = "wrong metadata lines. some keys or values are missing";
  const std::string wrongLengths = "wrong frame lengths. some parts run past the body";
  // T is judged as soon as the header is in, and T equal to the limit passes: four lengths take 16
  // bytes, so 984 bytes of payload make T = 1000. The payload's own length must be present, but
  // its value does not count: 3 and 0xFFFFFFFF both yield the ten bytes left in the body. Metadata
  // lengths are held to their block, and a bad one fails the whole frame.
  const std::vector<Case> cases = {
      {"stray byte after two frames, judged on that byte alone", kSayHelloFrame + kSayHelloFrame + "\x09", 0, 2,
       "wrong magic number: 9"},
      {"metadata of 5 bytes holding a key length of 4",
       RawFrame(Part("s") + Part("m") + Part(Hex("00 00 00 04 6B")) + Part("")), 0, 0, wrongMetadata},
      {"metadata value running past the block",
       RawFrame(Part("s") + Part("m") + Part(Part("k") + Be32(5) + "ab") + Part("")), 0, 0, wrongMetadata},
      {"metadata key length cut short", RawFrame(Part("s") + Part("m") + Part(Hex("00 00")) + Part("")), 0, 0,
       wrongMetadata},
      {"duplicate metadata keys: the later wins",
       RawFrame(Part("s") + Part("m") + Part(Part("a") + Part("1") + Part("a") + Part("2")) + Part("p")), 0, 1, "",
       "p", {{"a", "2"}}},
      {"T = 1001 over a maximum of 1000, refused before the body", Hex("08 00 00 30 00 00 00 00 00 00 00 01") +
       Be32(1001), 1000, 0, "message is too long"},
      {"T = 1000 at a maximum of 1000", RawFrame(Part("") + Part("") + Part("") + Part(std::string(984, 'p'))), 1000,
       1, "", std::string(984, 'p')},
      {"T = 5000000 without a maximum", RawFrame(Part("") + Part("") + Part("") + Part(std::string(4999984, 'p'))), 0,
       1, "", std::string(4999984, 'p')},
      {"payload length below the payload's size", RawFrame(Part("s") + Part("m") + Part("") + Be32(3) + "0123456789"),
       0, 1, "", "0123456789"},
      {"payload length above the payload's size",
       RawFrame(Part("s") + Part("m") + Part("") + Be32(0xFFFFFFFF) + "0123456789"), 0, 1, "", "0123456789"},
      {"path length past the body", RawFrame(Be32(20) + "abc") + malformedTail, 0, 0, wrongLengths},
      {"path length at the 32-bit limit", RawFrame(Be32(0xFFFFFFFF) + "abc") + malformedTail, 0, 0, wrongLengths},
      {"method length past the body", RawFrame(Part("s") + Be32(20) + "abc") + malformedTail, 0, 0, wrongLengths},
      {"metadata length past the body", RawFrame(Part("s") + Part("m") + Be32(20) + "abc") + malformedTail, 0, 0,
       wrongLengths},
      {"no room for the payload length", RawFrame(Part("s") + Part("m") + Part("")) + malformedTail, 0, 0,
       wrongLengths},
      {"body shorter than one length", RawFrame(Hex("00 00")) + malformedTail, 0, 0, wrongLengths},
      {"empty body", RawFrame("") + malformedTail, 0, 0, wrongLengths},
      {"compression kind 2", RawFrame(Part("s") + Part("m") + Part("") + Part("p"), 2 << 2), 0, 0,
       "unsupported compressor"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << c.name << (chunk ? ", one byte per read" : ", all at once"));
      // Declared before the decoder, so the limit holds for the decoder's whole life.
      ScopedMaxLength max(c.maxLength);
      FrameDecoder decoder(kServerReadSize);
      std::vector<RpcMessage> messages;
      EXPECT_EQ(Feed(decoder, c.stream, chunk, messages), c.frames);
      EXPECT_EQ(decoder.error().message(), c.error);
      // Cases that end in an error leave the last two fields unset, even when frames came out
      // first, as with the stray byte.
      if (c.error.empty() && !messages.empty()) {
        EXPECT_EQ(messages.back().payload, c.lastPayload);
        EXPECT_EQ(messages.back().metadata, c.lastMetadata);
      }
    }
  }
}

TEST(FrameDecoder, FailureIsFinal) {
  FrameDecoder decoder(kServerReadSize);
  decoder.Append("\x09");
  // A good frame after the bad byte must not revive the decoder: it does not skip ahead to look
  // for the next frame start.
  decoder.Append(kSayHelloFrame);
  RpcMessage msg;
  EXPECT_EQ(decoder.Next(msg), DecodeStatus::Failed);
  EXPECT_EQ(decoder.Next(msg), DecodeStatus::Failed);
}

TEST(FrameDecoder, CorruptCompressedPayloadFails) {
  FrameDecoder decoder(kServerReadSize);
  // Flags of 1 << 2 mark the payload as gzip; the lengths are right, so only unpacking can fail.
  decoder.Append(RawFrame(Part("s") + Part("m") + Part("") + Part("not gzip"), 1 << 2));
  RpcMessage msg;
  EXPECT_EQ(decoder.Next(msg), DecodeStatus::Failed);
  EXPECT_FALSE(decoder.error().message().empty());
}

TEST(FrameDecoder, PipelinedFramesInAnyChunking) {
  RpcMessage withMetadata = SayHelloRequest();
  withMetadata.header.SetSeq(8);
  withMetadata.metadata = {{"__ServerTimeout", "250"}, {"k", ""}};
  RpcMessage response = SayHelloRequest().NewResponse();
  response.payload = std::string(3000, 'r');
  const std::vector<RpcMessage> sent = {SayHelloRequest(), withMetadata, response};
  std::string stream;
  for (const RpcMessage& msg : sent) stream += FrameBytes(msg);

  // 0 means one Append. 1 and 7 split the 12-byte header; 100 exceeds the first frame's 77 bytes,
  // so one read can end a frame and begin the next.
  for (size_t chunk : {0, 1, 7, 100, 1024}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
    FrameDecoder decoder(kServerReadSize);
    std::vector<RpcMessage> got;
    ASSERT_EQ(Feed(decoder, stream, chunk, got), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].header, sent[i].header);
      EXPECT_EQ(got[i].servicePath, sent[i].servicePath);
      EXPECT_EQ(got[i].serviceMethod, sent[i].serviceMethod);
      EXPECT_EQ(got[i].metadata, sent[i].metadata);
      EXPECT_EQ(got[i].payload, sent[i].payload);
    }
    EXPECT_EQ(decoder.Buffered(), 0u);
  }
}

TEST(FrameDecoder, ReusedMessageKeepsItsStrings) {
  FrameDecoder decoder(kServerReadSize);
  decoder.Append(kSayHelloFrame + kSayHelloFrame);
  RpcMessage msg;
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  // Equal addresses after the second frame mean Next wrote into the strings' existing storage. A
  // caller that needs a message for longer must therefore copy it before the next call, as Feed
  // does.
  const char* path = msg.servicePath.data();
  const char* payload = msg.payload.data();
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  EXPECT_EQ(msg.servicePath.data(), path);
  EXPECT_EQ(msg.payload.data(), payload);
}

TEST(FrameDecoder, PartialFrameStaysBuffered) {
  FrameDecoder decoder(kServerReadSize);
  // That is the 16 bytes up to the end of T, the path's length, and 10 of its 17 characters.
  decoder.Append(kSayHelloFrame.substr(0, 30));
  RpcMessage msg;
  EXPECT_EQ(decoder.Next(msg), DecodeStatus::NeedMore);
  EXPECT_EQ(decoder.Buffered(), 30u);  // a close now ends the stream inside a frame
}

// A header announcing nearly 4 GiB followed by a trickle of bytes costs
// memory in proportion to the bytes, not to the announcement.
TEST(FrameDecoder, DeclaredLengthIsNotTrustedForMemory) {
  FrameDecoder decoder(kClientReadSize);
  decoder.Append(Hex("08 00 00 30 00 00 00 00 00 00 00 01") + Be32(0xFFFFFFF0) + std::string(100, 'x'));
  RpcMessage msg;
  EXPECT_EQ(decoder.Next(msg), DecodeStatus::NeedMore);
  size_t arrived = decoder.Buffered();
  while (arrived < (size_t{1} << 20)) {
    std::span<uint8_t> space = decoder.Prepare();
    // A small buffer may get one read step of extra room; beyond that, capacity is held to twice
    // the bytes that have arrived.
    ASSERT_LE(decoder.Capacity(), std::max(2 * arrived, arrived + FrameDecoder::kMaxReadStep)) << arrived;
    std::memset(space.data(), 'x', space.size());
    decoder.Commit(space.size());
    arrived += space.size();
    ASSERT_EQ(decoder.Next(msg), DecodeStatus::NeedMore);
  }
  EXPECT_LE(decoder.Capacity(), 2 * arrived);
  EXPECT_EQ(decoder.Buffered(), arrived);
}

// A peer sending a large frame a byte per read costs the reader amortised
// constant copying per byte, at both ends' read sizes, while memory still
// grows only with the bytes that arrived.
TEST(FrameDecoder, TrickledFrameIsCopiedAmortisedConstantTimesPerByte) {
  const std::string frame = RawFrame(Part("s") + Part("m") + Part("") + Part(std::string(5 << 20, 'p')));
  for (size_t readSize : {kServerReadSize, kClientReadSize}) {
    FrameDecoder decoder(readSize);
    RpcMessage msg;
    size_t replaced = 0, copied = 0;
    for (size_t arrived = 0; arrived < frame.size(); ++arrived) {
      // Checked before each byte goes in, so it is the last byte alone that completes the frame
      // after the loop.
      ASSERT_EQ(decoder.Next(msg), DecodeStatus::NeedMore);
      const size_t before = decoder.Capacity();
      std::span<uint8_t> space = decoder.Prepare();
      if (decoder.Capacity() != before) {
        ++replaced;
        copied += arrived;  // everything buffered moves to the new buffer
      }
      ASSERT_LE(decoder.Capacity(), std::max(2 * arrived, arrived + FrameDecoder::kMaxReadStep)) << arrived;
      space[0] = static_cast<uint8_t>(frame[arrived]);
      decoder.Commit(1);
    }
    ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
    EXPECT_EQ(msg.payload.size(), size_t{5} << 20);
    const double perByte = static_cast<double>(copied) / static_cast<double>(frame.size());
    std::cout << "[frame-figures] " << frame.size() << "-byte frame one byte per read, read size " << readSize
              << ": " << replaced << " buffer replacements, " << perByte << " bytes copied per byte\n";
    // Doubling copies a + a/2 + a/4 and so on, under 2a, where a is the last amount moved and is
    // less than the frame. Even from one byte, 23 doublings pass 5 MiB, so 32 replacements leave
    // some slack.
    EXPECT_LE(perByte, 2.0) << "read size " << readSize;
    EXPECT_LE(replaced, 32u) << "read size " << readSize;
  }
}

// One read that fills all the room the decoder offers, from `stream` at
// `taken` (which it advances), drained as far as whole frames go. Fails when
// the room is smaller than the decoder's read size.
::testing::AssertionResult FullRead(FrameDecoder& decoder, std::string_view stream, size_t& taken, RpcMessage& msg) {
  std::span<uint8_t> space = decoder.Prepare();
  if (space.size() < decoder.ReadSize()) {
    return ::testing::AssertionFailure() << "offered " << space.size() << " bytes, read size " << decoder.ReadSize();
  }
  // Fills the whole span, so the stream must still hold that many bytes past `taken`.
  std::memcpy(space.data(), stream.data() + taken, space.size());
  taken += space.size();
  decoder.Commit(space.size());
  while (decoder.Next(msg) == DecodeStatus::Frame) {}
  return ::testing::AssertionSuccess();
}

// Reads that fill the room offered grow the next read to kMaxGrownRead; reads
// that use little of it bring it back to the least size.
TEST(FrameDecoder, ReadSizeFollowsTheLoad) {
  const std::string frame = RawFrame(Part("s") + Part("m") + Part("") + Part(std::string(100, 'p')));
  std::string stream;
  while (stream.size() < 8 * FrameDecoder::kMaxGrownRead) stream += frame;
  FrameDecoder decoder(kServerReadSize);
  RpcMessage msg;
  size_t taken = 0;
  std::vector<size_t> sizes;
  // Full reads, each drained as far as whole frames go.
  while (stream.size() - taken >= FrameDecoder::kMaxGrownRead) {
    ASSERT_TRUE(FullRead(decoder, stream, taken, msg));
    // Recorded after the read, so the first entry is the size that one full read leads to.
    sizes.push_back(decoder.ReadSize());
  }
  EXPECT_EQ(sizes.front(), 2 * kServerReadSize);
  EXPECT_EQ(sizes.back(), FrameDecoder::kMaxGrownRead);
  // One small frame per read: back down, halving each time.
  const size_t rest = (frame.size() - (taken % frame.size())) % frame.size();
  // Completes the frame that the last full read cut, so that each read below holds exactly one
  // frame. Frames are 134 bytes: with `taken` at 1000, 1000 % 134 = 62 and `rest` is 72; the outer
  // % turns 134 into 0 when nothing was cut. The stream is made of whole frames, so this copy
  // stays inside it.
  std::span<uint8_t> space = decoder.Prepare();
  std::memcpy(space.data(), stream.data() + taken, rest);
  decoder.Commit(rest);
  while (decoder.Next(msg) == DecodeStatus::Frame) {}
  // Eight small reads allow eight halvings, a fall by a factor of up to 256. The size must stop at
  // its starting value, and the buffer must shrink along with it.
  for (int i = 0; i < 8; ++i) {
    space = decoder.Prepare();
    std::memcpy(space.data(), frame.data(), frame.size());
    decoder.Commit(frame.size());
    ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  }
  EXPECT_EQ(decoder.ReadSize(), kServerReadSize);
  EXPECT_LE(decoder.Capacity(), kServerReadSize + FrameDecoder::kMaxReadStep);
}

// A connection's first bytes are appended (read while telling its protocol);
// the buffer made for them must not bound the reads that follow.
TEST(FrameDecoder, ReadsAfterASmallFirstChunkAreOfferedTheirFullSize) {
  const std::string frame = RawFrame(Part("s") + Part("m") + Part("") + Part(std::string(100, 'p')));
  FrameDecoder decoder(kServerReadSize);
  RpcMessage msg;
  decoder.Append(frame);
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  std::string stream;
  while (stream.size() < 8 * FrameDecoder::kMaxGrownRead) stream += frame;
  size_t taken = 0;
  // FullRead itself fails when the room is below the read size, which is the point of the test.
  // With doubling, four full reads allow growth by a factor of 16.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(FullRead(decoder, stream, taken, msg));
  EXPECT_EQ(decoder.ReadSize(), FrameDecoder::kMaxGrownRead) << "full reads grow";
}

TEST(FrameDecoder, LargeFrameMemoryIsGivenBack) {
  const std::string frame = RawFrame(Part("s") + Part("m") + Part("") + Part(std::string(1 << 20, 'p')));
  FrameDecoder decoder(kServerReadSize);
  std::vector<RpcMessage> got;
  // Feed returns right after a Next that finds nothing left, with no further Prepare, so the large
  // buffer must have been given up by then.
  ASSERT_EQ(Feed(decoder, frame, FrameDecoder::kMaxReadStep, got), 1u);
  EXPECT_EQ(got[0].payload.size(), size_t{1} << 20);
  EXPECT_LE(decoder.Capacity(), kServerReadSize + FrameDecoder::kMaxReadStep);
}

}  // namespace
}  // namespace hp::rpc
