// MessagePack bodies of the service's own operations.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "rpc/codec.hpp"
#include "servers/micros/highly_profitable/proto/records.hpp"

// Counts heap allocations, to show what a codec call allocates. (GCC cannot
// see that these operators pair malloc with free and warns.)
static std::atomic<uint64_t> gAllocations{0};
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The default array and nothrow forms of new forward to this one, so their allocations are counted
// too; the over-aligned forms are not replaced and go uncounted. A request for zero bytes asks
// malloc for one, because malloc(0) may return null, which would be thrown here as bad_alloc.
void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using hp::highly_profitable::proto::HighlyProfitable;
using hp::highly_profitable::proto::ItemPack;
using hp::highly_profitable::proto::Request;
using hp::highly_profitable::proto::Response;

// The counter covers the whole process, so `before` has to be read after the inputs are built and
// right before the timed loop, or the setup would be charged to the codec. kAvgIterations divides
// the difference by the iteration count: 3,000 allocations over 1,000 iterations show as 3.
void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(gAllocations.load() - before), benchmark::Counter::kAvgIterations);
}

// Encode returns an error that tests true on failure. Aborting then keeps a benchmark from timing
// an empty or partial payload.
std::string sayHelloRequest() {
  std::string out;
  if (hp::rpc::Encode(hp::rpc::MsgPack, Request{"abc", 1001}, out)) std::abort();
  return out;
}

Response sayHelloReply() {
  Response reply;
  reply.Data = "Hello from highly_profitable:abc";
  return reply;
}

// A GetHighlyProfitableActivity reply: three stages of a user's view.
Response activityReply() {
  Response reply;
  reply.List.Schedule = 2;
  reply.List.Tasks = hp::List<std::shared_ptr<HighlyProfitable>>::MakeEmpty();
  // The stages differ in price, status and task ids: i = 0 gives 0.99, status 3 and tasks 1001 to
  // 1003; i = 1 gives 5.99, status 1 and 1011 to 1013; i = 2 gives 10.99, status 0 and 1021 to
  // 1023.
  for (int i = 0; i < 3; ++i) {
    auto stage = std::make_shared<HighlyProfitable>();
    stage->ProductId = "com.game.gift.stage" + std::to_string(i + 1);
    stage->Price = 0.99 + i * 5;
    stage->Status = i == 0 ? 3 : i == 1 ? 1 : 0;
    stage->Tasks = {1001 + i * 10, 1002 + i * 10, 1003 + i * 10};
    stage->PaidRewards = {ItemPack{2001, 100, 0}, ItemPack{2002, 5, 7}};
    stage->SuccessRewards = {ItemPack{2003, 1, 0}};
    stage->TotalRewards = {ItemPack{2001, 100, 0}, ItemPack{2002, 5, 0}, ItemPack{2003, 1, 0}};
    reply.List.Tasks.push_back(stage);
  }
  return reply;
}

void BM_DecodeSayHelloRequest(benchmark::State& state) {
  const std::string payload = sayHelloRequest();
  // Read once the payload exists, so building it is not part of allocs/op.
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    // A fresh record each pass makes the decoder fill empty fields, so no capacity is left over
    // from the previous pass. Its construction and destruction are timed with the decode.
    Request req;
    if (hp::rpc::Decode(hp::rpc::MsgPack, payload, req)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(req);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_DecodeSayHelloRequest);

void BM_EncodeSayHelloReply(benchmark::State& state) {
  const Response reply = sayHelloReply();
  // Declared outside the loop, so a buffer grown by one pass is there for the next.
  // BM_SayHelloDecodeAndEncode makes its output string inside the loop and pays for it on every
  // pass.
  std::string out;
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    if (hp::rpc::Encode(hp::rpc::MsgPack, reply, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_EncodeSayHelloReply);

// What the server does for one SayHello: decode the request, fill the reply
// (its 32-byte greeting is the record's own allocation) and encode it into a
// fresh output buffer.
void BM_SayHelloDecodeAndEncode(benchmark::State& state) {
  const std::string payload = sayHelloRequest();
  const uint64_t before = gAllocations.load();
  // All three objects live for one pass only, so allocs/op takes in the request, the reply and the
  // output buffer together.
  for (auto _ : state) {
    Request req;
    if (hp::rpc::Decode(hp::rpc::MsgPack, payload, req)) state.SkipWithError("decode failed");
    Response reply;
    reply.Data = "Hello from highly_profitable:" + req.Name;
    std::string out;
    if (hp::rpc::Encode(hp::rpc::MsgPack, reply, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_SayHelloDecodeAndEncode);

void BM_EncodeActivityReply(benchmark::State& state) {
  const Response reply = activityReply();
  std::string out;
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    if (hp::rpc::Encode(hp::rpc::MsgPack, reply, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
  // The size left by the last pass, reported so that the time can be read against the length of
  // the encoded reply.
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeActivityReply);

void BM_DecodeActivityReply(benchmark::State& state) {
  std::string payload;
  // The sample reply is a temporary that is gone before counting starts; only its encoded bytes
  // are kept for the loop.
  if (hp::rpc::Encode(hp::rpc::MsgPack, activityReply(), payload)) std::abort();
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    Response reply;
    if (hp::rpc::Decode(hp::rpc::MsgPack, payload, reply)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(reply);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_DecodeActivityReply);

}  // namespace

BENCHMARK_MAIN();
