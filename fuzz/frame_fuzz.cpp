// Frame decoding. The first input byte seeds how the rest, the byte stream of
// a connection, is cut into reads and how large the decoder's reads are.
//
// Properties: how a stream is cut into reads never changes what is decoded;
// the buffer grows only with bytes that have arrived; a failed decoder stays
// failed; every decoded frame re-encodes into a frame that decodes back to the
// same message.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "rpc/frame.hpp"

namespace {

using namespace hp::rpc;

struct Outcome {
  std::vector<RpcMessage> frames;
  DecodeStatus last = DecodeStatus::NeedMore;
  std::string error;
};

bool sameMessage(const RpcMessage& a, const RpcMessage& b) {
  return a.header == b.header && a.servicePath == b.servicePath && a.serviceMethod == b.serviceMethod &&
         a.metadata == b.metadata && a.payload == b.payload;
}

void drain(FrameDecoder& decoder, Outcome& out) {
  RpcMessage msg;
  while ((out.last = decoder.Next(msg)) == DecodeStatus::Frame) out.frames.push_back(msg);
  if (out.last == DecodeStatus::Failed) {
    out.error = decoder.error().message();
    FUZZ_CHECK(decoder.Next(msg) == DecodeStatus::Failed);
  }
}

Outcome decodeWhole(std::string_view stream) {
  FrameDecoder decoder(kServerReadSize);
  decoder.Append(stream);
  Outcome out;
  drain(decoder, out);
  return out;
}

// A tiny generator: the cut is meant to vary with the seed, not to be random.
struct Cuts {
  uint32_t state;
  uint32_t Next() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  }
};

Outcome decodeChunked(std::string_view stream, uint8_t seed) {
  const size_t readSize = seed & 1 ? kClientReadSize : seed & 2 ? 1 : kServerReadSize;
  FrameDecoder decoder(readSize);
  Cuts cuts{seed * 2654435761u + 1};
  Outcome out;
  size_t pos = 0;
  while (pos < stream.size() && out.last != DecodeStatus::Failed) {
    const uint32_t r = cuts.Next();
    const size_t want = std::min(stream.size() - pos, size_t{r & 1 ? 1 + (r >> 1) % 8 : 1 + (r >> 1) % 2048});
    const size_t before = decoder.Capacity();
    size_t taken = want;
    if (r & 0x100000) {
      decoder.Append(stream.substr(pos, want));
      if (decoder.Capacity() > before) FUZZ_CHECK(decoder.Capacity() <= 2 * decoder.Buffered());
    } else {
      const size_t buffered = decoder.Buffered();
      std::span<uint8_t> room = decoder.Prepare();
      FUZZ_CHECK(!room.empty());
      if (decoder.Capacity() > before) {
        FUZZ_CHECK(decoder.Capacity() <=
                   std::max(2 * buffered, buffered + std::max(readSize, FrameDecoder::kMaxReadStep)));
      }
      taken = std::min(want, room.size());
      std::memcpy(room.data(), stream.data() + pos, taken);
      decoder.Commit(taken);
    }
    pos += taken;
    drain(decoder, out);
  }
  return out;
}

void checkReencodes(const RpcMessage& msg) {
  hp::Result<PooledBuffer> frame = EncodeFrame(msg);
  FUZZ_CHECK(frame.ok());
  FrameDecoder decoder(kServerReadSize);
  decoder.Append({reinterpret_cast<const char*>(frame.value().data()), frame.value().size()});
  RpcMessage back;
  FUZZ_CHECK(decoder.Next(back) == DecodeStatus::Frame);
  FUZZ_CHECK(sameMessage(msg, back));
  FUZZ_CHECK(decoder.Next(back) == DecodeStatus::NeedMore);
  FUZZ_CHECK(decoder.Buffered() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hp::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = decodeWhole(stream);
  const Outcome chunked = decodeChunked(stream, data[0]);
  FUZZ_CHECK(whole.frames.size() == chunked.frames.size());
  for (size_t i = 0; i < whole.frames.size(); ++i) FUZZ_CHECK(sameMessage(whole.frames[i], chunked.frames[i]));
  FUZZ_CHECK(whole.last == chunked.last);
  FUZZ_CHECK(whole.error == chunked.error);
  for (const RpcMessage& msg : whole.frames) checkReencodes(msg);
  return 0;
}
