/*
 * Pins the twelve-byte RPC header down to single bits, then checks the reply message built on top
 * of it. Setters run over headers prefilled with one repeated byte, and the results are compared
 * with byte values worked out in the test itself, so a wrong mask, shift or byte order shows up as
 * a differing byte. The last two tests cover the reply side, first the header alone and then a
 * whole message.
 */
#include "rpc/header.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "rpc/message.hpp"

namespace hp::rpc {
namespace {

RpcHeader filled(uint8_t byte) {
  std::array<uint8_t, RpcHeader::kSize> raw;
  raw.fill(byte);
  return RpcHeader(raw);
}

TEST(RpcHeader, NewHeaderIsAPlainRequest) {
  const std::array<uint8_t, RpcHeader::kSize> want = {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(RpcHeader().Bytes(), want);
}

// Every field written over all-zero and all-one headers changes exactly its
// own bits and reads back what was written.
TEST(RpcHeader, FieldsTouchOnlyTheirOwnBits) {
  // The byte, mask and shift state the wire layout independently of the header class, so a change
  // of layout has to be made in this table as well.
  struct Field {
    const char* name;
    size_t byte;
    uint8_t mask;
    int shift;
    std::vector<int> values;
    std::function<void(RpcHeader&, int)> set;
    std::function<int(const RpcHeader&)> get;
  };
  const std::vector<Field> fields = {
      {"magic", 0, 0xFF, 0, {0x08, 0x09}, [](RpcHeader& h, int v) { h.SetMagic(v); },
       [](const RpcHeader& h) { return int{h.Magic()}; }},
      {"version", 1, 0xFF, 0, {0, 0x5A, 0xFF}, [](RpcHeader& h, int v) { h.SetVersion(v); },
       [](const RpcHeader& h) { return int{h.Version()}; }},
      {"kind", 2, 0x80, 7, {0, 1}, [](RpcHeader& h, int v) { h.SetKind(MessageKind(v)); },
       [](const RpcHeader& h) { return int(h.Kind()); }},
      {"heartbeat", 2, 0x40, 6, {0, 1}, [](RpcHeader& h, int v) { h.SetHeartbeat(v); },
       [](const RpcHeader& h) { return int(h.IsHeartbeat()); }},
      {"one-way", 2, 0x20, 5, {0, 1}, [](RpcHeader& h, int v) { h.SetOneway(v); },
       [](const RpcHeader& h) { return int(h.IsOneway()); }},
      {"compression", 2, 0x1C, 2, {0, 1, 2, 5, 7}, [](RpcHeader& h, int v) { h.SetCompression(CompressKind(v)); },
       [](const RpcHeader& h) { return int(h.Compression()); }},
      {"status", 2, 0x03, 0, {0, 1, 2, 3}, [](RpcHeader& h, int v) { h.SetStatus(MessageStatus(v)); },
       [](const RpcHeader& h) { return int(h.Status()); }},
      {"body encoding", 3, 0xF0, 4, {0, 1, 3, 5, 15}, [](RpcHeader& h, int v) { h.SetEncoding(v); },
       [](const RpcHeader& h) { return int{h.Encoding()}; }},
  };
  for (const Field& f : fields) {
    // Zeros reveal a setter that sets foreign bits; ones reveal one that clears foreign bits or
    // does not clear its own before writing.
    for (uint8_t background : {0x00, 0xFF}) {
      for (int value : f.values) {
        SCOPED_TRACE(::testing::Message() << f.name << " = " << value << " over " << int{background});
        RpcHeader h = filled(background);
        f.set(h, value);
        EXPECT_EQ(f.get(h), value);
        for (size_t i = 0; i < RpcHeader::kSize; ++i) {
          // For compression 5 over 0xFF, byte 2 becomes (0xFF & ~0x1C) | (5 << 2) = 0xE3 | 0x14 =
          // 0xF7, and the other eleven bytes stay 0xFF.
          const uint8_t want = i == f.byte ? (background & ~f.mask) | ((value << f.shift) & f.mask) : background;
          EXPECT_EQ(h.Bytes()[i], want) << "byte " << i;
        }
      }
    }
  }
}

TEST(RpcHeader, OutOfRangeValuesAreMaskedToTheirField) {
  RpcHeader h = filled(0x00);
  h.SetCompression(CompressKind(9));  // (9 << 2) & 0x1C
  h.SetStatus(MessageStatus(6));      // 6 & 3
  h.SetEncoding(0x13);                // (0x13 << 4) within the byte
  // 9 << 2 is 0x24, which the mask cuts to 0x04, and 6 & 3 is 2: together 0x06. Unmasked, the 9
  // would also set the one-way bit 0x20 and the 6 the lowest compression bit 0x04.
  EXPECT_EQ(h.Bytes()[2], 0x06);
  EXPECT_EQ(h.Bytes()[3], 0x30);
}

TEST(RpcHeader, SequenceNumberIsBigEndian) {
  // Starting from all ones makes a sequence byte that was not overwritten visible as 0xFF.
  RpcHeader h = filled(0xFF);
  h.SetSeq(0x0102030405060708);
  const std::array<uint8_t, RpcHeader::kSize> want = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(h.Bytes(), want);
  EXPECT_EQ(h.Seq(), 0x0102030405060708u);
}

TEST(RpcHeader, ResponseHeaderKeepsAllButKindAndCompression) {
  // Version 5; heartbeat, one-way, compression 7, status 1; encoding 3 with reserved bits 0xA.
  const std::array<uint8_t, RpcHeader::kSize> request = {0x08, 0x05, 0x7D, 0x3A, 0, 0, 0, 0, 0, 0, 0, 42};
  // The flags byte 0x7D loses the compression bits 0x1C, giving 0x61, and gains the response bit
  // 0x80, giving 0xE1. The reserved low half of byte 3 is carried over too.
  const std::array<uint8_t, RpcHeader::kSize> want = {0x08, 0x05, 0xE1, 0x3A, 0, 0, 0, 0, 0, 0, 0, 42};
  EXPECT_EQ(RpcHeader(request).ResponseHeader().Bytes(), want);
}

TEST(RpcMessage, NewResponseEchoesNamesOnly) {
  RpcMessage request;
  request.header.SetSeq(9);
  request.header.SetCompression(CompressKind::Gzip);
  request.servicePath = "highly_profitable";
  request.serviceMethod = "SayHello";
  request.metadata = {{"__ServerTimeout", "250"}};
  request.payload = "argument";

  const RpcMessage response = request.NewResponse();
  EXPECT_EQ(response.header, request.header.ResponseHeader());
  EXPECT_EQ(response.servicePath, "highly_profitable");
  EXPECT_EQ(response.serviceMethod, "SayHello");
  EXPECT_TRUE(response.metadata.empty());
  EXPECT_TRUE(response.payload.empty());
}

}  // namespace
}  // namespace hp::rpc
