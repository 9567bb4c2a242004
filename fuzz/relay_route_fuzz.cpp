// The bytes an instance reads of a request to route it elsewhere. The first
// input byte picks the body encoding (JSON or MessagePack); the rest is the
// request frame's payload, and also, taken as a whole frame, what a relay
// passes on.
//
// Properties: whenever the user id is read without decoding, decoding the
// body gives the same id; a relayed request frame decodes to the call it
// came from plus the mark; a relayed reply differs from the owner's only in
// the sequence number.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "rpc/codec.hpp"
#include "rpc/frame.hpp"
#include "rpc/relay.hpp"
#include "utils/record.hpp"

namespace {

using namespace hp;

struct RoutedCaller {
  int64_t UserId = 0;
  static constexpr auto Fields() { return std::tuple{Field("UserId", &RoutedCaller::UserId)}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t encoding = data[0] == rpc::MsgPack ? rpc::MsgPack : rpc::JSON;
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (std::optional<int64_t> user = rpc::PeekUserId(encoding, payload)) {
    RoutedCaller decoded;
    FUZZ_CHECK(!rpc::Decode(encoding, payload, decoded));
    FUZZ_CHECK(decoded.UserId == *user);
  }

  rpc::RpcHeader header;
  header.SetEncoding(encoding);
  header.SetSeq(size);
  const rpc::Metadata metadata{{"k", std::string(payload.substr(0, 8))}};
  Result<rpc::PooledBuffer> frame =
      rpc::RelayedRequestFrame(header, 0x1122334455667788ull, "highly_profitable", "Get", metadata, "__forwarded",
                               "tcp@127.0.0.1:1", payload);
  FUZZ_CHECK(frame.ok());
  rpc::FrameDecoder decoder(rpc::kServerReadSize);
  decoder.Append({reinterpret_cast<const char*>(frame.value().data()), frame.value().size()});
  rpc::RpcMessage msg;
  FUZZ_CHECK(decoder.Next(msg) == rpc::DecodeStatus::Frame);
  FUZZ_CHECK(msg.header.Seq() == 0x1122334455667788ull && msg.header.Encoding() == encoding);
  FUZZ_CHECK(msg.payload == payload && msg.metadata.size() == 2 && msg.metadata.at("__forwarded") == "tcp@127.0.0.1:1");
  FUZZ_CHECK(decoder.LastFrame().size() == frame.value().size());

  // Any bytes taken as an owner's reply frame come back the same but for
  // the sequence number.
  rpc::PooledBuffer reply = rpc::RelayedReplyFrame({data, size}, 42);
  FUZZ_CHECK(reply.size() == size);
  if (size >= rpc::RpcHeader::kSize) {
    FUZZ_CHECK(std::memcmp(reply.data(), data, 4) == 0);
    FUZZ_CHECK(std::memcmp(reply.data() + 12, data + 12, size - 12) == 0);
    FUZZ_CHECK(rpc::RpcHeader(std::span<const uint8_t, 12>(reply.data(), 12)).Seq() == 42);
  }
  return 0;
}
