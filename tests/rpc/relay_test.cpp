/*
 * Checks how calls are passed on from one server to another: the request frame sent onwards, the
 * reply frame sent back, the user id read from a body without decoding it, and the closing of a
 * connection still being made. Expected frames are assembled by hand from length-prefixed parts
 * and compared byte for byte, and some are fed back through the frame decoder to see what a
 * receiver reads. The user id tests set the quick read beside the real codecs, which it must never
 * contradict.
 */
#include "rpc/relay.hpp"

#include <gtest/gtest.h>

#include <utility>  // before Asio: its coroutine support needs it first with Boost 1.74

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rpc/codec.hpp"
#include "rpc/context.hpp"
#include "rpc/frame.hpp"
#include "utils/record.hpp"

namespace hp::rpc {
namespace {

// Each cast keeps the low eight bits, so the four characters are the number's bytes, highest
// first, whatever the byte order of the machine.
std::string RelayBe32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// The unit that names, metadata keys, metadata values and payloads share on the wire: "Get"
// becomes 00 00 00 03 followed by its three letters.
std::string RelayPart(std::string_view bytes) { return RelayBe32(bytes.size()) + std::string(bytes); }
std::string RelayBytes(const PooledBuffer& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The user id sits between two strings, so reading it from an encoded body means stepping over a
// field of variable length first.
struct RelayViewRequest {
  std::string Name;
  int64_t UserId = 0;
  std::string Extra;
  static constexpr auto Fields() {
    return std::tuple{Field("Name", &RelayViewRequest::Name), Field("UserId", &RelayViewRequest::UserId),
                      Field("Extra", &RelayViewRequest::Extra)};
  }
};
// Decoding into this record ignores the other keys of a body, which lets the JSON cases carry
// extra fields and still be compared on the user id.
struct RelayUserOnly {
  int64_t UserId = 0;
  static constexpr auto Fields() { return std::tuple{Field("UserId", &RelayUserOnly::UserId)}; }
};

TEST(RelayFrames, TheRequestGoesOnWithTheMarkAndTheHopsSequenceNumber) {
  RpcHeader header;
  header.SetEncoding(MsgPack);
  header.SetVersion(3);
  header.SetSeq(7);
  const Metadata metadata{{"trace", "abc"}};
  // A map of one entry: a six-letter key and the 16-bit number 0x03E9, which is 1001. The relay
  // has to pass these bytes on unchanged.
  const std::string payload = "\x81\xA6UserId\xCD\x03\xE9";
  Result<PooledBuffer> frame = RelayedRequestFrame(header, 0x0102030405060708ull, "highly_profitable", "Get",
                                                   metadata, "__forwarded", "tcp@127.0.0.1:9", payload);
  ASSERT_TRUE(frame.ok());
  // The metadata length counts two entries with two four-byte length prefixes each (8 + 8), plus
  // texts of 5, 3, 11 and 15 bytes: 50 in all. The added mark comes after the caller's own entry.
  const std::string body = RelayPart("highly_profitable") + RelayPart("Get") +
                           RelayBe32(8 + 5 + 3 + 8 + 11 + 15) + RelayPart("trace") + RelayPart("abc") +
                           RelayPart("__forwarded") + RelayPart("tcp@127.0.0.1:9") + RelayPart(payload);
  // The explicit length 12 is needed because the header contains a zero byte, which would
  // otherwise end the string. Bytes 4 to 11 hold the sequence number passed in, not the caller's
  // 7, while version 3 and the encoding (0x30) are kept.
  const std::string expected = std::string("\x08\x03\x00\x30\x01\x02\x03\x04\x05\x06\x07\x08", 12) +
                               RelayBe32(body.size()) + body;
  EXPECT_EQ(RelayBytes(frame.value()), expected);

  // What the owner reads of it: the caller's call, marked.
  FrameDecoder decoder(kServerReadSize);
  decoder.Append(RelayBytes(frame.value()));
  RpcMessage msg;
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  EXPECT_EQ(msg.header.Seq(), 0x0102030405060708ull);
  EXPECT_EQ(msg.payload, payload);
  EXPECT_EQ(msg.metadata.at("__forwarded"), "tcp@127.0.0.1:9");
  EXPECT_EQ(msg.metadata.at("trace"), "abc");
  EXPECT_EQ(RelayBytes(frame.value()).size(), decoder.LastFrame().size());
}

TEST(RelayFrames, AMarkAlreadyThereIsReplacedNotRepeated) {
  RpcHeader header;
  const Metadata metadata{{"__forwarded", "old"}};
  Result<PooledBuffer> frame = RelayedRequestFrame(header, 1, "s", "m", metadata, "__forwarded", "new", "p");
  ASSERT_TRUE(frame.ok());
  const std::string body = RelayPart("s") + RelayPart("m") + RelayBe32(8 + 11 + 3) + RelayPart("__forwarded") +
                           RelayPart("new") + RelayPart("p");
  // Skips the 12 header bytes and the 4 bytes of body length. The metadata block is 8 + 11 + 3 =
  // 22 bytes, room for a single entry, so a leftover "old" would change both length and content.
  EXPECT_EQ(RelayBytes(frame.value()).substr(16), body);
}

TEST(RelayFrames, ACompressedRequestIsNotRelayed) {
  RpcHeader header;
  header.SetCompression(CompressKind::Gzip);
  EXPECT_FALSE(RelayedRequestFrame(header, 1, "s", "m", {}, "__forwarded", "new", "p").ok());
}

TEST(RelayFrames, TheReplyKeepsEveryByteButTheSequenceNumber) {
  RpcMessage reply;
  reply.header.SetKind(MessageKind::Response);
  reply.header.SetStatus(MessageStatus::Error);
  reply.header.SetEncoding(JSON);
  reply.header.SetSeq(99);
  reply.servicePath = "highly_profitable";
  reply.serviceMethod = "Get";
  reply.metadata = {{"__rpcx_error__", "boom"}};
  reply.payload = "{\"Success\":false}";
  Result<PooledBuffer> owners = EncodeFrame(reply);
  ASSERT_TRUE(owners.ok());
  const std::string ownerBytes = RelayBytes(owners.value());
  // A view into ownerBytes, which therefore has to stay alive and unchanged until the relayed copy
  // is built.
  const auto* raw = reinterpret_cast<const uint8_t*>(ownerBytes.data());
  PooledBuffer relayed = RelayedReplyFrame({raw, ownerBytes.size()}, 0xA1B2C3D4E5F60718ull);
  std::string expected = ownerBytes;
  // The sequence number takes bytes 4 to 11 of the header; everything before and after must match
  // the owner's frame, error status and metadata included.
  std::memcpy(expected.data() + 4, "\xA1\xB2\xC3\xD4\xE5\xF6\x07\x18", 8);
  EXPECT_EQ(RelayBytes(relayed), expected);
}

TEST(RelayFrames, TheDecoderShowsTheFrameItTookAsItArrived) {
  RpcMessage a, b;
  a.header.SetSeq(1);
  a.servicePath = "s";
  a.payload = "first";
  b.header.SetSeq(2);
  b.serviceMethod = "m";
  b.payload = std::string(3000, 'x');
  const std::string first = RelayBytes(EncodeFrame(a).value()), second = RelayBytes(EncodeFrame(b).value());
  FrameDecoder decoder(kServerReadSize);
  // Both frames arrive in one piece, so the decoder has to find the boundary between them itself.
  decoder.Append(first + second);
  RpcMessage msg;
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  auto last = decoder.LastFrame();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.data()), last.size()), first);
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  // LastFrame speaks of the frame most recently taken, so it is asked for again after the second
  // Next.
  last = decoder.LastFrame();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.data()), last.size()), second);
}

TEST(RelayFrames, MetadataEntriesKeptForReuseCarryOnlyTheirNewContent) {
  // The block gets its own length prefix here, so an empty string makes a valid frame with no
  // metadata at all.
  const auto frameWith = [](std::string metadataBlock) {
    const std::string body = RelayPart("s") + RelayPart("m") + RelayPart(metadataBlock) + RelayPart("p");
    return std::string("\x08\x00\x00\x30\x00\x00\x00\x00\x00\x00\x00\x01", 12) + RelayBe32(body.size()) + body;
  };
  FrameDecoder decoder(kServerReadSize);
  RpcMessage msg;
  // The first values are long on purpose: if a reused entry kept part of its old text, the
  // one-letter values of the later frames would show it.
  decoder.Append(frameWith(RelayPart("__forwarded") + RelayPart("tcp@127.0.0.1:65535") + RelayPart("b") +
                           RelayPart("x")));
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  ASSERT_EQ(msg.metadata.size(), 2u);
  { Context done(std::move(msg.metadata), std::nullopt); }  // its entries are kept for the next frames
  decoder.Append(frameWith(RelayPart("a") + RelayPart("1") + RelayPart("a") + RelayPart("22")));
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  EXPECT_EQ(msg.metadata, (Metadata{{"a", "22"}}));  // the later entry wins
  decoder.Append(frameWith(""));
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  EXPECT_TRUE(msg.metadata.empty());
  decoder.Append(frameWith(RelayPart("__forwarded") + RelayPart("z")));
  ASSERT_EQ(decoder.Next(msg), DecodeStatus::Frame);
  EXPECT_EQ(msg.metadata, (Metadata{{"__forwarded", "z"}}));
}

TEST(RelayFrames, TheUserIdOfAMessagePackBodyIsReadAsDecodingWould) {
  std::string payload;
  ASSERT_FALSE(Encode(MsgPack, RelayViewRequest{"abc", 1234567, "after"}, payload));
  EXPECT_EQ(PeekUserId(MsgPack, payload), 1234567);
  ASSERT_FALSE(Encode(MsgPack, RelayViewRequest{"", -5, ""}, payload));
  EXPECT_EQ(PeekUserId(MsgPack, payload), -5);
  EXPECT_EQ(PeekUserId(MsgPack, ""), std::nullopt);
  // The value is a one-letter string where a number belongs.
  EXPECT_EQ(PeekUserId(MsgPack, "\x81\xA6UserId\xA1x"), std::nullopt);  // a text: decoding fails too
  EXPECT_EQ(PeekUserId(MsgPack, "\x82\xA6UserId\x01"), std::nullopt);     // cut short
  // The payload still holds the valid -5 body from above, so the empty result here and on the next
  // check comes from the encoding alone.
  EXPECT_EQ(PeekUserId(SerializeNone, payload), std::nullopt);
  EXPECT_EQ(PeekUserId(ProtoBuffer, payload), std::nullopt);
}

TEST(RelayFrames, TheUserIdOfAJsonBodyIsReadOnlyWhenItIsCertain) {
  const struct {
    const char* body;
    std::optional<int64_t> user;
  } cases[] = {
      {R"({"UserId":1001})", 1001},
      {" {\n\"Name\" : \"a\\\"b\\\\\", \"UserId\" : -42 , \"X\":[1,2.5,{\"y\":null}],\"T\":true}\t", -42},
      {R"({"UserId":9223372036854775807})", INT64_MAX},
      {R"({"UserId":0})", 0},
      {R"({})", std::nullopt},                       // no user id: decoding gives 0, decided where it came
      {R"({"userid":5})", std::nullopt},             // another letter case
      {R"({"UserId":5,"UserId":6})", std::nullopt},  // twice
      {R"({"UserId":5,"USERID":6})", std::nullopt},
      {R"({"UserId":5.0})", std::nullopt},
      {R"({"UserId":1e3})", std::nullopt},
      {R"({"UserId":-0})", std::nullopt},
      {R"({"UserId":01})", std::nullopt},
      {R"({"UserId":"5"})", std::nullopt},
      {R"({"UserId":null})", std::nullopt},
      {R"({"UserId":9223372036854775808})", std::nullopt},
      {R"({"UserId":5} x)", std::nullopt},
      {R"({"UserId":5)", std::nullopt},
      {R"({"UserId":5,})", std::nullopt},
      {R"({"N":"\u00e9","UserId":5})", std::nullopt},
      {"{\"N\":\"\xC3\xA9\",\"UserId\":5}", std::nullopt},
      {R"({"N":[1,],"UserId":5})", std::nullopt},
      {R"({"N":tru,"UserId":5})", std::nullopt},
      {R"([{"UserId":5}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeekUserId(JSON, c.body), c.user) << c.body;
    EXPECT_EQ(PeekUserId(JSONNoEscape, c.body), c.user) << c.body;
    // The check runs one way: an id that was read must equal the decoded one, but an empty result
    // says nothing about whether decoding would succeed.
    if (c.user) {
      RelayUserOnly decoded;
      ASSERT_FALSE(Decode(JSON, c.body, decoded)) << c.body;
      EXPECT_EQ(decoded.UserId, *c.user) << c.body;
    }
  }
  // Another field's number past the largest double fails decoding (found by
  // fuzzing); one of 308 digits decodes.
  RelayUserOnly decoded;
  // 308 nines are just under 1e308 and fit a double, whose limit is about 1.8e308; 309 nines are
  // close to 1e309 and do not.
  const std::string largest = R"({"N":)" + std::string(308, '9') + R"(.5,"UserId":5})";
  EXPECT_EQ(PeekUserId(JSON, largest), 5);
  ASSERT_FALSE(Decode(JSON, largest, decoded));
  const std::string past = R"({"N":)" + std::string(309, '9') + R"(,"UserId":5})";
  EXPECT_EQ(PeekUserId(JSON, past), std::nullopt);
  // Decode returns an error object that is true on failure, so this expects the body to be
  // refused, in step with the empty result above.
  EXPECT_TRUE(Decode(JSON, past, decoded));
}

// The registry drops an instance (its hop is closed on the registry's
// thread) while an I/O thread is still making the hop's connection: the two
// must not touch the socket at once. The race shows under the thread
// sanitizer; the pauses spread the close over the connect's steps.
TEST(RelayHopTest, ClosingWhileTheConnectionIsMadeIsSafe) {
  namespace asio = boost::asio;
  asio::io_context io;  // never run: the kernel completes connects into the backlog
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  for (int i = 0; i < 200; ++i) {
    auto hop = RelayHop::New(address, RelayOptions{});
    EXPECT_FALSE(hop->Ready());  // begins the connection
    // The pause runs from 0 to 475 microseconds in steps of 25, and 200 rounds use each of the 20
    // lengths ten times.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 20 * 25));
    hop->Close();
    // A closed hop has to stay not ready, even if its connection was completed in the meantime.
    EXPECT_FALSE(hop->Ready());
  }
}

}  // namespace
}  // namespace hp::rpc
