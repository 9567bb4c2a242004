/*
 * Pins the bytes that records turn into, and what decoding makes of good, odd and broken input.
 * Expected MessagePack is put together by hand from hex() and str(), so the codec is not merely
 * checked against itself. Decoding runs through tables whose rows hold a case, its bytes and
 * either the wanted result or a part of the error message. Int, Text and Ints isolate one field
 * each, while the other records are the service's own. The last tests cover JSON, raw bytes and
 * codes that carry no records.
 */
#include "rpc/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "servers/micros/highly_profitable/proto/records.hpp"

namespace hp::rpc {
namespace {

using highly_profitable::proto::HighlyProfitable;
using highly_profitable::proto::ItemPack;
using highly_profitable::proto::Request;
using highly_profitable::proto::Response;
using highly_profitable::proto::UserStageTask;

// Bytes from hexadecimal pairs; blanks are ignored.
std::string hex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    // Steps over the pair's second digit, the loop over the first. In "CD 03" the pairs are read
    // at 0 and 3 and the blank at 2 is skipped; a blank inside a pair would break the reading.
    ++i;
  }
  return out;
}

// A fixstr: length byte then the text.
std::string str(std::string_view text) { return static_cast<char>(0xA0 | text.size()) + std::string(text); }

std::string toHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  return out;
}

// A failed Encode marks the test as failed but still returns, so the caller's comparison runs too
// and reports what was written.
template <class T>
std::string encode(const T& value, uint8_t code = MsgPack) {
  std::string out;
  Error err = Encode(code, value, out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

// One int64 field, to show integer forms.
struct Int {
  int64_t V = 0;
  static constexpr auto Fields() { return std::tuple{Field("V", &Int::V)}; }
};

struct Text {
  std::string V;
  static constexpr auto Fields() { return std::tuple{Field("V", &Text::V)}; }
};

// A default List is nil and differs from an empty one, which MakeEmpty gives; the two are encoded
// as C0 and 90.
struct Ints {
  List<int64_t> V;
  static constexpr auto Fields() { return std::tuple{Field("V", &Ints::V)}; }
};

TEST(MsgPackEncode, SayHelloRequest) {
  const std::string bytes = encode(Request{"abc", 1001});
  // 82 is a map of two pairs and CD announces a 16-bit number, 0x03E9 = 1001. The size is 1 + 5 +
  // 4 + 7 + 3 = 20 bytes.
  EXPECT_EQ(bytes, hex("82") + str("Name") + str("abc") + str("UserId") + hex("CD 03 E9")) << toHex(bytes);
  EXPECT_EQ(bytes.size(), 20u);
}

TEST(MsgPackEncode, SayHelloReply) {
  Response reply;
  reply.Data = "Hello from highly_profitable:abc";
  const std::string bytes = encode(reply);
  // The text has 32 bytes, one more than a fixstr holds, hence D9 20. False, zero and nil fields
  // are written out and not left away, so the map has its full four pairs.
  EXPECT_EQ(bytes, hex("84") + str("Success") + hex("C2") + str("Data") + hex("D9 20") + reply.Data + str("Items") +
                       hex("C0") + str("List") + hex("82") + str("Schedule") + hex("00") + str("Tasks") + hex("C0"))
      << toHex(bytes);
  EXPECT_EQ(bytes.size(), 79u);
}

TEST(MsgPackEncode, ItemPackKeepsEveryField) {
  EXPECT_EQ(encode(ItemPack{1001, 5, 0}), hex("83") + str("ItemId") + hex("CD 03 E9") + str("Count") + hex("05") + str("Day") + hex("00"));
}

TEST(MsgPackEncode, PriceIsAlwaysADouble) {
  HighlyProfitable stage;
  stage.ProductId = "p";
  const std::string tail = str("Status") + hex("00") + str("Tasks") + hex("C0") + str("PaidRewards") + hex("C0") +
                           str("SuccessRewards") + hex("C0") + str("TotalRewards") + hex("C0");
  stage.Price = 12.5;
  // CB is followed by the 64-bit big-endian double: 12.5 = 1.5625 * 2^3, so the exponent field is
  // 1023 + 3 = 0x402 and the fraction begins with 9.
  EXPECT_EQ(encode(stage), hex("87") + str("ProductId") + str("p") + str("Price") + hex("CB 40 29 00 00 00 00 00 00") + tail);
  stage.Price = 0;
  // Zero keeps the nine-byte form and does not shrink to the integer 00.
  EXPECT_EQ(encode(stage), hex("87") + str("ProductId") + str("p") + str("Price") + hex("CB 00 00 00 00 00 00 00 00") + tail);
}

TEST(MsgPackEncode, IntegersTakeTheirShortestForm) {
  // The rows sit on both sides of each change of form. Values from 0 up use the unsigned codes CC
  // to CF once past 127, even though the field is signed; negative ones below -32 use D0 to D3. So
  // 128 is CC 80 while -128 is D0 80, and -33 is D0 DF because 256 - 33 = 223 = 0xDF.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "CC 80"},
      {200, "CC C8"},
      {255, "CC FF"},
      {256, "CD 01 00"},
      {65535, "CD FF FF"},
      {65536, "CE 00 01 00 00"},
      {70000, "CE 00 01 11 70"},
      {4294967295, "CE FF FF FF FF"},
      {4294967296, "CF 00 00 00 01 00 00 00 00"},
      {INT64_MAX, "CF 7F FF FF FF FF FF FF FF"},
      {-1, "FF"},
      {-32, "E0"},
      {-33, "D0 DF"},
      {-128, "D0 80"},
      {-129, "D1 FF 7F"},
      {-32768, "D1 80 00"},
      {-32769, "D2 FF FF 7F FF"},
      {INT32_MIN, "D2 80 00 00 00"},
      {int64_t{INT32_MIN} - 1, "D3 FF FF FF FF 7F FF FF FF"},
      {INT64_MIN, "D3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& [value, bytes] : cases) {
    EXPECT_EQ(encode(Int{value}), hex("81") + str("V") + hex(bytes)) << value;
    Int back;
    ASSERT_FALSE(Decode(MsgPack, encode(Int{value}), back));
    EXPECT_EQ(back.V, value);
  }
}

TEST(MsgPackEncode, TextAndListHeaders) {
  // The header grows at 32, 256 and 65536 bytes, so each limit is tried with the last size that
  // fits and the first that does not.
  const std::pair<size_t, std::string> texts[] = {
      {0, hex("A0")}, {31, hex("BF")}, {32, hex("D9 20")}, {255, hex("D9 FF")}, {256, hex("DA 01 00")},
      {65535, hex("DA FF FF")}, {65536, hex("DB 00 01 00 00")},
  };
  for (const auto& [size, header] : texts) {
    const std::string text(size, 'x');
    EXPECT_EQ(encode(Text{text}), hex("81") + str("V") + header + text) << size;
  }

  auto count = [](size_t n) {
    Ints ints;
    // Without this a count of 0 would stay nil and encode as C0, not as the empty array 90.
    ints.V = List<int64_t>::MakeEmpty();
    for (size_t i = 0; i < n; ++i) ints.V.push_back(1);
    return ints;
  };
  // Arrays have no form with an 8-bit count, so 16 elements go straight from the one-byte header
  // to DC with a 16-bit count.
  const std::pair<size_t, std::string> lists[] = {
      {0, hex("90")}, {15, hex("9F")}, {16, hex("DC 00 10")}, {65535, hex("DC FF FF")}, {65536, hex("DD 00 01 00 00")},
  };
  for (const auto& [size, header] : lists) {
    // Each element is the number 1, a single byte 01, so the body is as many 01 bytes as there are
    // elements.
    EXPECT_EQ(encode(count(size)), hex("81") + str("V") + header + std::string(size, '\x01')) << size;
  }
  EXPECT_EQ(encode(Ints{}), hex("81") + str("V") + hex("C0"));
}

TEST(MsgPackEncode, RecordsInListsAndReferences) {
  Response reply;
  reply.Items = {ItemPack{1, 2, 0}};
  auto stage = std::make_shared<HighlyProfitable>();
  stage->Tasks = {7};
  // A null reference in the list is written as C0 in its place, so the positions of the others are
  // kept: 92 C0 and then the stage.
  reply.List = UserStageTask{1, {nullptr, stage}};
  const std::string stageBytes = hex("87") + str("ProductId") + hex("A0") + str("Price") + hex("CB 00 00 00 00 00 00 00 00") +
                                 str("Status") + hex("00") + str("Tasks") + hex("91 07") + str("PaidRewards") + hex("C0") +
                                 str("SuccessRewards") + hex("C0") + str("TotalRewards") + hex("C0");
  EXPECT_EQ(encode(reply), hex("84") + str("Success") + hex("C2") + str("Data") + hex("A0") + str("Items") + hex("91 83") +
                               str("ItemId") + hex("01") + str("Count") + hex("02") + str("Day") + hex("00") + str("List") +
                               hex("82") + str("Schedule") + hex("01") + str("Tasks") + hex("92 C0") + stageBytes);

  Response back;
  ASSERT_FALSE(Decode(MsgPack, encode(reply), back));
  EXPECT_EQ(back.Items, reply.Items);
  ASSERT_EQ(back.List.Tasks.size(), 2u);
  EXPECT_EQ(back.List.Tasks[0], nullptr);
  // Compared by value, because decoding builds a record of its own instead of sharing the one that
  // was encoded.
  EXPECT_EQ(*back.List.Tasks[1], *stage);
}

// One row of the request table; want is compared only when error is null, so failing rows leave it
// empty.
struct DecodeCase {
  const char* what;
  std::string bytes;
  Request want;
  const char* error;  // part of the message; nullptr when decoding succeeds
};

TEST(MsgPackDecode, RequestTable) {
  const std::string name = str("Name"), userId = str("UserId");
  // Rows run from whole-record shapes through skipped values and number and text forms to
  // failures. Unknown keys must be skipped exactly, nested values included: one byte too many or
  // too few and the UserId behind them is misread. Signed forms are two's complement, so D0 85 is
  // 133 - 256 = -123. Counts like DF FF FF FF FF announce over four thousand million pairs with
  // one present, and must end in "unexpected EOF" when the bytes run out.
  const DecodeCase cases[] = {
      {"the worked example", hex("82") + name + str("abc") + userId + hex("CD 03 E9"), {"abc", 1001}, nullptr},
      {"nil record", hex("C0"), {}, nullptr},
      {"empty map", hex("80"), {}, nullptr},
      {"array in field order", hex("92") + str("abc") + hex("CD 03 E9"), {"abc", 1001}, nullptr},
      {"empty array", hex("90"), {}, nullptr},
      {"map 16 form", hex("DE 00 01") + userId + hex("05"), {"", 5}, nullptr},
      {"map 32 form", hex("DF 00 00 00 01") + userId + hex("05"), {"", 5}, nullptr},
      {"array 16 form", hex("DC 00 02 C0 07"), {"", 7}, nullptr},
      {"unknown key with nested value",
       hex("83") + name + str("abc") + str("Extra") + hex("82 A1 78 92 C0 81 A1 79 DC 00 01 CB 00 00 00 00 00 00 00 00 A1 7A C7 02 01 AA BB") +
           userId + hex("05"),
       {"abc", 5}, nullptr},
      {"unknown key with every kind of value",
       hex("82") + str("Skip") +
           hex("9F C3 C2 CA 00 00 00 00 C4 01 00 C5 00 01 00 C6 00 00 00 01 00 D4 01 00 D5 01 00 00 D6 01 00 00 00 00 "
               "D7 01 00 00 00 00 00 00 00 00 D8 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C8 00 01 01 00 "
               "C9 00 00 00 01 01 00 DA 00 01 78 DB 00 00 00 01 78") +
           userId + hex("09"),
       {"", 9}, nullptr},
      {"key in another letter case is unknown", hex("81") + str("userid") + hex("05"), {}, nullptr},
      {"bin key", hex("81 C4 06") + "UserId" + hex("05"), {"", 5}, nullptr},
      {"later key wins", hex("82") + userId + hex("01") + userId + hex("02"), {"", 2}, nullptr},
      {"trailing bytes are not read", hex("81") + userId + hex("05 FF FF"), {"", 5}, nullptr},
      {"uint8", hex("81") + userId + hex("CC FF"), {"", 255}, nullptr},
      {"uint16", hex("81") + userId + hex("CD 03 E9"), {"", 1001}, nullptr},
      {"uint32", hex("81") + userId + hex("CE 00 00 03 E9"), {"", 1001}, nullptr},
      {"uint64", hex("81") + userId + hex("CF 00 00 00 00 00 00 03 E9"), {"", 1001}, nullptr},
      {"int8", hex("81") + userId + hex("D0 85"), {"", -123}, nullptr},
      {"int16", hex("81") + userId + hex("D1 03 E9"), {"", 1001}, nullptr},
      {"int32", hex("81") + userId + hex("D2 FF FF FC 17"), {"", -1001}, nullptr},
      {"int64", hex("81") + userId + hex("D3 00 00 00 00 00 00 03 E9"), {"", 1001}, nullptr},
      {"negative fixint", hex("81") + userId + hex("E0"), {"", -32}, nullptr},
      {"nil integer", hex("81") + userId + hex("C0"), {}, nullptr},
      {"nil text", hex("81") + name + hex("C0"), {}, nullptr},
      {"str8 text", hex("81") + name + hex("D9 03") + "abc", {"abc", 0}, nullptr},
      {"str16 text", hex("81") + name + hex("DA 00 03") + "abc", {"abc", 0}, nullptr},
      {"str32 text", hex("81") + name + hex("DB 00 00 00 03") + "abc", {"abc", 0}, nullptr},
      {"bin8 text", hex("81") + name + hex("C4 03") + "abc", {"abc", 0}, nullptr},
      {"bin16 text", hex("81") + name + hex("C5 00 03") + "abc", {"abc", 0}, nullptr},
      {"bin32 text", hex("81") + name + hex("C6 00 00 00 03") + "abc", {"abc", 0}, nullptr},
      {"empty payload", "", {}, "EOF"},
      {"float for an integer", hex("81") + userId + hex("CB 40 29 00 00 00 00 00 00"), {}, "field UserId of type integer"},
      {"float32 for an integer", hex("81") + userId + hex("CA 00 00 00 00"), {}, "field UserId of type integer"},
      {"text for an integer", hex("81") + userId + str("1"), {}, "field UserId of type integer"},
      {"true for an integer", hex("81") + userId + hex("C3"), {}, "field UserId of type integer"},
      {"uint64 beyond int64", hex("81") + userId + hex("CF 80 00 00 00 00 00 00 00"), {}, "overflows"},
      {"integer for a text", hex("81") + name + hex("05"), {}, "field Name of type text"},
      {"array for a text", hex("81") + name + hex("90"), {}, "field Name of type text"},
      {"array of the wrong length", hex("91") + str("abc"), {}, "array of 1 elements"},
      {"integer for a record", hex("05"), {}, "type record"},
      {"integer key", hex("81 01 02"), {}, "not a string"},
      {"nil key", hex("81 C0 02"), {}, "not a string"},
      {"cut in a key", hex("82") + name + hex("A3 61"), {}, "unexpected EOF"},
      {"missing value", hex("81") + userId, {}, "unexpected EOF"},
      {"cut in a number", hex("81") + userId + hex("CD 03"), {}, "unexpected EOF"},
      {"fewer pairs than announced", hex("DF FF FF FF FF") + userId + hex("05"), {}, "unexpected EOF"},
      {"huge skipped array", hex("81") + str("x") + hex("DD FF FF FF FF 00"), {}, "unexpected EOF"},
      {"reserved code in a skipped value", hex("81") + str("x") + hex("91 C1"), {}, "invalid code 0xc1"},
  };
  for (const DecodeCase& c : cases) {
    // Fresh for each row, so a field the bytes do not set keeps its default; the nil and empty
    // rows compare against exactly that.
    Request got;
    Error err = Decode(MsgPack, c.bytes, got);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.what << ": " << err.message();
      EXPECT_EQ(got, c.want) << c.what;
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_NE(err.message().find(c.error), std::string::npos) << c.what << ": " << err.message();
    }
  }
}

TEST(MsgPackDecode, EveryCutShortBodyFails) {
  Response reply;
  reply.Data = "greeting";
  // The values vary the encoded forms: 1001 takes two bytes after its code, 70000 four, and the
  // 40-letter id below needs a D9 header. Cuts therefore fall inside headers, numbers and texts as
  // well as between fields.
  reply.Items = {ItemPack{1001, 70000, -1}};
  auto stage = std::make_shared<HighlyProfitable>();
  stage->ProductId = std::string(40, 'p');
  stage->Price = 0.99;
  stage->Tasks = {1, 2, 3};
  reply.List = UserStageTask{2, {stage}};
  const std::string bytes = encode(reply);
  // Starts at 1 because an empty payload is a different error, "EOF", and stops one byte short of
  // the whole, which decodes.
  for (size_t size = 1; size < bytes.size(); ++size) {
    Response got;
    Error err = Decode(MsgPack, std::string_view(bytes).substr(0, size), got);
    ASSERT_TRUE(err) << size;
    EXPECT_EQ(err.message(), "unexpected EOF") << size;
  }
}

TEST(MsgPackDecode, EmptyPayloadIsEOF) {
  Request got;
  EXPECT_EQ(Decode(MsgPack, "", got).message(), "EOF");
  EXPECT_EQ(Decode(JSON, "", got).message(), "EOF");
  EXPECT_EQ(Decode(JSONNoEscape, "", got).message(), "EOF");
}

TEST(MsgPackDecode, BooleansFloatsListsAndRecords) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // Rows without an error only show that the form is accepted; the values it yields are checked
  // after the loop.
  const Case cases[] = {
      {"true", hex("81") + str("Success") + hex("C3"), nullptr},
      {"nil boolean", hex("81") + str("Success") + hex("C0"), nullptr},
      {"integer for a boolean", hex("81") + str("Success") + hex("01"), "field Success of type boolean"},
      {"text for a boolean", hex("81") + str("Success") + str("true"), "field Success of type boolean"},
      {"map for a list", hex("81") + str("Items") + hex("80"), "field Items of type list"},
      {"nil record in a list", hex("81") + str("Items") + hex("91 C0"), nullptr},
      {"array record in a list", hex("81") + str("Items") + hex("91 93 01 02 03"), nullptr},
      {"nil nested record", hex("81") + str("List") + hex("C0"), nullptr},
      {"text for a nested record", hex("81") + str("List") + str("x"), "field List of type record"},
  };
  for (const Case& c : cases) {
    Response got;
    Error err = Decode(MsgPack, c.bytes, got);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.what << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_NE(err.message().find(c.error), std::string::npos) << c.what << ": " << err.message();
    }
  }

  Response got;
  // The nil element becomes a default ItemPack instead of being left out, and the array 93 01 02
  // 03 fills the fields in their declared order: ItemId 1, Count 2, Day 3.
  ASSERT_FALSE(Decode(MsgPack, hex("82") + str("Success") + hex("C3") + str("Items") + hex("92 C0 93 01 02 03"), got));
  EXPECT_TRUE(got.Success);
  EXPECT_EQ(got.Items, (List<ItemPack>{ItemPack{}, ItemPack{1, 2, 3}}));
}

TEST(MsgPackDecode, FloatFieldTakesEveryNumberForm) {
  // Integers are converted to double. The largest uint64 has no exact double, so both the decoded
  // value and the literal here round to 2^64.
  const std::pair<std::string, double> cases[] = {
      {hex("CB 40 29 00 00 00 00 00 00"), 12.5},
      {hex("CA 41 48 00 00"), 12.5},
      {hex("07"), 7},
      {hex("F9"), -7},
      {hex("CD 03 E9"), 1001},
      {hex("D3 FF FF FF FF FF FF FF FF"), -1},
      {hex("CF FF FF FF FF FF FF FF FF"), 18446744073709551615.0},
      {hex("C0"), 0},
  };
  for (const auto& [bytes, value] : cases) {
    HighlyProfitable got;
    // Starts away from zero so that the C0 row proves something: nil must set the price to 0, not
    // leave the old 99.
    got.Price = 99;
    ASSERT_FALSE(Decode(MsgPack, hex("81") + str("Price") + bytes, got)) << toHex(bytes);
    EXPECT_EQ(got.Price, value) << toHex(bytes);
  }
  HighlyProfitable got;
  // Text and booleans are refused even where the text reads as a number.
  EXPECT_TRUE(Decode(MsgPack, hex("81") + str("Price") + str("1"), got));
  EXPECT_TRUE(Decode(MsgPack, hex("81") + str("Price") + hex("C3"), got));
}

TEST(MsgPackDecode, ListsAbsentEmptyAndFilled) {
  HighlyProfitable got;
  ASSERT_FALSE(Decode(MsgPack, hex("83") + str("Tasks") + hex("C0") + str("PaidRewards") + hex("90") + str("SuccessRewards") +
                                   hex("DC 00 01 81") + str("Count") + hex("02"),
                      got));
  // C0 and 90 stay apart after decoding: the first gives a nil list, the second an empty one that
  // is not nil.
  EXPECT_TRUE(got.Tasks.IsNil());
  EXPECT_TRUE(got.PaidRewards.empty());
  EXPECT_FALSE(got.PaidRewards.IsNil());
  // The list's one record names Count alone, so ItemId and Day remain 0.
  EXPECT_EQ(got.SuccessRewards, (List<ItemPack>{ItemPack{0, 2, 0}}));
}

TEST(Codec, JSONBodies) {
  Response reply;
  reply.Data = "<b>&";
  EXPECT_EQ(encode(reply, JSON),
            R"({"Success":false,"Data":"\u003cb\u003e\u0026","Items":null,"List":{"Schedule":0,"Tasks":null}})");
  EXPECT_EQ(encode(reply, JSONNoEscape), R"({"Success":false,"Data":"<b>&","Items":null,"List":{"Schedule":0,"Tasks":null}})");

  // Keys match in any letter case in JSON, exactly in MessagePack.
  Request json, msgpack;
  ASSERT_FALSE(Decode(JSON, R"({"userid":1001,"name":"x"})", json));
  EXPECT_EQ(json, (Request{"x", 1001}));
  ASSERT_FALSE(Decode(MsgPack, hex("81") + str("userid") + hex("CD 03 E9"), msgpack));
  // The lower-case key is passed over as unknown, which is no error, so the request stays at its
  // defaults.
  EXPECT_EQ(msgpack, Request{});

  Request bad;
  // A quoted number is not accepted for an integer field in JSON either.
  EXPECT_TRUE(Decode(JSONNoEscape, R"({"UserId":"1"})", bad));
}

TEST(Codec, CodesThatCannotCarryRecords) {
  // Codes 0 to 5 count as known, yet knowing a code does not mean it can carry a record: below,
  // three named codes each fail with an error of their own, and 6 and 15 with
  // kErrUnsupportedCodec.
  for (uint8_t code = 0; code < 16; ++code) EXPECT_EQ(HasCodec(code), code <= 5) << int(code);

  // Filled beforehand so that the check after the four failures shows that no old bytes remain in
  // the output.
  std::string out = "stale";
  EXPECT_EQ(Encode(SerializeNone, Request{}, out).message(), kErrNotBytes);
  EXPECT_EQ(Encode(ProtoBuffer, Request{}, out).message(), kErrNotProtoBuffer);
  EXPECT_EQ(Encode(Thrift, Request{}, out).message(), kErrNotThrift);
  EXPECT_EQ(Encode(6, Request{}, out).message(), kErrUnsupportedCodec);
  EXPECT_TRUE(out.empty());

  Request req;
  EXPECT_EQ(Decode(SerializeNone, "abc", req).message(), kErrNotBytes);
  EXPECT_EQ(Decode(ProtoBuffer, "abc", req).message(), kErrNotProtoBuffer);
  EXPECT_EQ(Decode(Thrift, "abc", req).message(), kErrNotThrift);
  EXPECT_EQ(Decode(15, "abc", req).message(), kErrUnsupportedCodec);
}

TEST(Codec, RawBytesPassUnchanged) {
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end: two escaped bytes and four more make 6.
  const std::string bytes("\x00\xFF raw", 6);
  std::string out;
  ASSERT_FALSE(Encode(SerializeNone, bytes, out));
  EXPECT_EQ(out, bytes);
  std::string back = "old";
  ASSERT_FALSE(Decode(SerializeNone, out, back));
  EXPECT_EQ(back, bytes);
  // For raw bytes an empty payload is a valid value, unlike the "EOF" of MessagePack and JSON, and
  // it must clear what back held before.
  ASSERT_FALSE(Decode(SerializeNone, "", back));
  EXPECT_EQ(back, "");
}

}  // namespace
}  // namespace hp::rpc
