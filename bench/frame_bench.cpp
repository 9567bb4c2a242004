// Encoding and decoding of the frames a "SayHello" call exchanges. Reports
// heap allocations per frame beside the time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rpc/frame.hpp"

namespace {
// Constant-initialised, so allocations made by static constructors before main already find a
// valid counter.
std::atomic<size_t> allocations{0};
}

// Counts every allocation of the process. (GCC cannot see that these
// operators pair malloc with free and warns.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using hp::rpc::RpcMessage;

RpcMessage sayHelloRequest() {
  RpcMessage msg;
  msg.header.SetEncoding(3);
  msg.header.SetSeq(7);
  msg.servicePath = "highly_profitable";
  msg.serviceMethod = "SayHello";
  // The literal is split after \xA3 because a hex escape takes in every hex digit that follows,
  // and a, b and c are hex digits. The bytes are a map of two entries, Name = "abc" and UserId =
  // 0x03E9 = 1001.
  msg.payload = "\x82\xA4Name\xA3"
                "abc\xA6UserId\xCD\x03\xE9";  // 20 bytes of MessagePack
  return msg;
}

RpcMessage sayHelloResponse() {
  RpcMessage msg = sayHelloRequest().NewResponse();
  // Filler of a fixed length: the benchmarks here handle the payload as plain bytes and do not
  // decode it as MessagePack.
  msg.payload.assign(79, 'r');
  return msg;
}

std::string encoded(const RpcMessage& msg) {
  auto frame = hp::rpc::EncodeFrame(msg);
  return {reinterpret_cast<const char*>(frame.value().data()), frame.value().size()};
}

// Counts over its own lifetime: the constructor notes the total and the destructor reports the
// difference per frame. Create it after all setup and directly before the timed loop. With 1,000
// iterations of 10 frames, 50 allocations come out as 50 / 10,000 = 0.005 per frame.
class AllocationCounter {
 public:
  AllocationCounter(benchmark::State& state, size_t framesPerIteration)
      : state_(state), frames_(framesPerIteration), start_(allocations.load()) {}
  ~AllocationCounter() {
    const double frames = double(state_.iterations()) * double(frames_);
    state_.counters["allocs/frame"] = double(allocations.load() - start_) / frames;
    state_.SetItemsProcessed(int64_t(frames));
  }

 private:
  benchmark::State& state_;
  const size_t frames_;
  const size_t start_;
};

void encode(benchmark::State& state, const RpcMessage& msg) {
  AllocationCounter counter(state, 1);
  for (auto _ : state) {
    auto frame = hp::rpc::EncodeFrame(msg);
    benchmark::DoNotOptimize(frame.value().data());
  }
}

// Each iteration reads `batch` frames into the decoder as one read and takes
// them out again; figures are per frame.
void decode(benchmark::State& state, const RpcMessage& sent, size_t readSize, size_t batch) {
  std::string stream;
  for (size_t i = 0; i < batch; ++i) stream += encoded(sent);
  hp::rpc::FrameDecoder decoder(readSize);
  RpcMessage msg;
  // Two untimed rounds through the same decoder and message let their buffers grow before the
  // counter starts. Each round takes frames until none is left, so the timed loop begins with a
  // drained decoder.
  for (int warm = 0; warm < 2; ++warm) {
    decoder.Append(stream);
    while (decoder.Next(msg) == hp::rpc::DecodeStatus::Frame) {}
  }
  AllocationCounter counter(state, batch);
  for (auto _ : state) {
    std::span<uint8_t> space = decoder.Prepare();
    // The memcpy below needs room for the whole batch. The break is needed because SkipWithError
    // only marks the run as failed and does not leave the loop.
    if (space.size() < stream.size()) {
      state.SkipWithError("read buffer too small");
      break;
    }
    std::memcpy(space.data(), stream.data(), stream.size());
    // Tells the decoder how many of the prepared bytes were filled, as after a socket read; Next
    // is called only after that.
    decoder.Commit(stream.size());
    for (size_t i = 0; i < batch; ++i)
      if (decoder.Next(msg) != hp::rpc::DecodeStatus::Frame) state.SkipWithError("frame not decoded");
    benchmark::DoNotOptimize(msg.payload.data());
  }
}

void BM_EncodeRequest(benchmark::State& state) { encode(state, sayHelloRequest()); }
void BM_EncodeResponse(benchmark::State& state) { encode(state, sayHelloResponse()); }
void BM_DecodeRequest(benchmark::State& state) {
  // The argument is the batch, 1 or 10 frames per read. Since results are divided by frames, the
  // two runs can be compared directly.
  decode(state, sayHelloRequest(), hp::rpc::kServerReadSize, state.range(0));
}
void BM_DecodeResponse(benchmark::State& state) {
  decode(state, sayHelloResponse(), hp::rpc::kClientReadSize, state.range(0));
}

BENCHMARK(BM_EncodeRequest);
BENCHMARK(BM_EncodeResponse);
BENCHMARK(BM_DecodeRequest)->Arg(1)->Arg(10);
BENCHMARK(BM_DecodeResponse)->Arg(1)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
