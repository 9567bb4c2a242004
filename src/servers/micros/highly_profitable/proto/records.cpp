#include "servers/micros/highly_profitable/proto/records.hpp"

#include "rpc/codec.hpp"
#include "rpc/msgpack.hpp"

namespace hp::highly_profitable::proto {
namespace {

// The bytes of Response{} split around its Data value, and where its Success
// value lies in the head; an empty head when they could not be found.
struct dataFrame {
  std::string head;
  std::string tail;
  size_t success = 0;
};

dataFrame frameAroundData() {
  dataFrame f;
  std::string bytes;
  if (rpc::EncodeMsgPack(Response{}, bytes)) return f;  // the record encoder, not this one
  constexpr std::string_view kSuccess = "\xa7Success\xc2";  // key, then false
  constexpr std::string_view kData = "\xa4" "Data\xa0";      // key, then ""
  const size_t success = bytes.find(kSuccess);
  const size_t data = bytes.find(kData);
  if (success == std::string::npos || data == std::string::npos) return f;
  f.success = success + kSuccess.size() - 1;
  f.head = bytes.substr(0, data + kData.size() - 1);
  f.tail = bytes.substr(data + kData.size());
  return f;
}

}  // namespace

bool EncodeFast(uint8_t code, const Response& reply, std::string& out) {
  if (code != rpc::MsgPack || !reply.Items.IsNil() || reply.List != UserStageTask{}) return false;
  static const dataFrame frame = frameAroundData();
  if (frame.head.empty()) return false;
  out.assign(frame.head);
  out[frame.success] = reply.Success ? '\xc3' : '\xc2';
  rpc::detail::MsgPackWriter writer(out);
  if (!rpc::detail::packText(writer, reply.Data)) return false;
  out += frame.tail;
  return true;
}

}  // namespace hp::highly_profitable::proto
