/*
 * Encodes one request per user id ahead of time into a single byte vector, noting where each frame
 * ends so that a frame can later be read as a slice.
 */
#include "hp-load/request_frames.hpp"

#include <algorithm>

#include "rpc/codec.hpp"
#include "rpc/frame.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"

namespace hp::load {

Result<RequestFrames> RequestFrames::Make(const std::string& service, const std::string& method,
                                          const std::string& name, int64_t firstUser, size_t users) {
  RequestFrames frames;
  rpc::RpcHeader header;
  header.SetEncoding(rpc::MsgPack);
  highly_profitable::proto::Request request{name, firstUser};
  std::string payload;
  for (size_t i = 0; i < users; ++i, ++request.UserId) {
    if (Error err = rpc::Encode(rpc::MsgPack, request, payload)) return err;
    Result<rpc::PooledBuffer> frame = rpc::EncodeFrame(rpc::FrameView{header, service, method, nullptr, payload});
    if (!frame.ok()) return frame.error();
    const rpc::PooledBuffer& bytes = frame.value();
    frames.bytes_.insert(frames.bytes_.end(), bytes.data(), bytes.data() + bytes.size());
    // The list already starts with 0, so frames of 40 and 42 bytes give 0, 40, 82 and a size() of
    // 2; zero users leave a size() of 0.
    frames.offsets_.push_back(frames.bytes_.size());
    frames.maxFrameSize_ = std::max(frames.maxFrameSize_, bytes.size());
  }
  return frames;
}

}  // namespace hp::load
