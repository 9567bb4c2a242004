// The activity's hot paths as the receiver runs them: SayHello and the view
// of a cached user (each completes inline unless another call holds the same
// user), from one and two threads over 10,000 cached users; the memory a
// cached user takes; and an activation whose peers answer in time, with and
// without the call limit that answers a caller while the activation goes on.
//
// The fake peers listen on the peers' fallback port, so run it inside a
// private network namespace:
//   scripts/netns-run build/bench/activity/bench_activity
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <iostream>

#include "platform/settings.hpp"
#include "rpc/runtime.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/manager.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable_service.hpp"
#include "support/fake_peers.hpp"

namespace {

using namespace hp;
using highly_profitable::handler::GetInstance;

constexpr int64_t kUsers = 10000;

const std::string kConfig =
    R"([{"ProductId":"p1","Tasks":[11,12],"PaidRewards":[{"ItemId":1,"Count":10}],"SuccessRewards":[{"ItemId":2,"Count":1}]},)"
    R"({"ProductId":"p2","Tasks":[21],"PaidRewards":[{"ItemId":1,"Count":20}],"SuccessRewards":[{"ItemId":5,"Count":3}]},)"
    R"({"ProductId":"p3","Tasks":[31],"PaidRewards":[{"ItemId":3,"Count":30}],"SuccessRewards":[{"ItemId":6,"Count":1}]}])";

testing::FakePeers& peers() {
  static testing::FakePeers* p = [] {
    auto* fake = new testing::FakePeers();
    fake->SetConfigEntry(highly_profitable::kConfigName, kConfig);
    fake->SetExecute([](const std::string&) { return Result<std::string>(std::string("[]")); });
    fake->SetTask(11, false, {{5, 2, 0}});
    fake->SetTask(21, false, {{7, 1, 0}});
    return fake;
  }();
  return *p;
}

size_t heapInUse() { return mallinfo2().uordblks; }

// Loads users [first, first + n) into the receiver's cache.
void loadUsers(int64_t first, int64_t n) {
  for (int64_t userId = first; userId < first + n; ++userId)
    rpc::SyncWait(highly_profitable::GetHighlyProfitableActivity(userId));
  highly_profitable::getManager()->Drain(std::chrono::seconds(30));
  peers().ClearReceived();  // what the fakes recorded is not the service's memory
}

void setUp() {
  static const bool ready = [] {
    peers();
    GetInstance();
    loadUsers(0, kUsers);
    return true;
  }();
  (void)ready;
}

void BM_SayHello(benchmark::State& state) {
  setUp();
  const auto& receiver = GetInstance();
  rpc::Context ctx;
  highly_profitable::proto::Request req{"world", 0};
  for (auto _ : state) {
    highly_profitable::proto::Response reply;
    auto call = receiver->SayHello(ctx, req, reply);
    if (!call.done()) state.SkipWithError("SayHello waited");
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SayHello)->Threads(1)->Threads(2)->UseRealTime();

void BM_CachedView(benchmark::State& state) {
  setUp();
  const auto& receiver = GetInstance();
  rpc::Context ctx;
  highly_profitable::proto::Request req{"", state.thread_index() * 4999};
  int64_t waited = 0;
  for (auto _ : state) {
    req.UserId = (req.UserId + 1) % kUsers;
    highly_profitable::handler::viewReply reply;
    auto call = receiver->GetHighlyProfitableActivity(ctx, req, reply);
    if (!call.done()) {  // the other thread held this user at the same moment
      ++waited;
      rpc::SyncWait(std::move(call));
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["waited"] = double(waited);
}
BENCHMARK(BM_CachedView)->Threads(1)->Threads(2)->UseRealTime();

// Heap growth per user while another kUsers users are loaded.
void BM_MemoryPerCachedUser(benchmark::State& state) {
  setUp();
  static int64_t next = kUsers;
  for (auto _ : state) {
    const size_t before = heapInUse();
    loadUsers(next, kUsers);
    next += kUsers;
    state.counters["bytes_per_user"] = double(heapInUse() - before) / kUsers;
  }
  state.counters["cached_users"] = double(highly_profitable::getManager()->cachedUsers());
}
BENCHMARK(BM_MemoryPerCachedUser)->Iterations(1)->Unit(benchmark::kMillisecond);

// One activation of a cached user (tasks created, record stored, through the
// fake peers on loopback) per iteration; the argument is PeerCallTimeout in
// seconds, 0 for none.
void BM_Activation(benchmark::State& state) {
  setUp();
  platform::PlatformSettings settings = platform::Settings();
  settings.PeerCallTimeout = std::chrono::seconds(state.range(0));
  platform::SetPlatformSettings(settings);
  static int64_t next = 1000000;
  const int64_t first = next;
  next += state.max_iterations;
  loadUsers(first, static_cast<int64_t>(state.max_iterations));
  int64_t refused = 0;
  int64_t userId = first;
  for (auto _ : state) refused += !rpc::SyncWait(highly_profitable::ActivationHighlyProfitableNotification(userId++));
  highly_profitable::getManager()->Drain(std::chrono::seconds(30));
  peers().ClearReceived();
  state.SetItemsProcessed(state.iterations());
  state.counters["refused"] = double(refused);
}
BENCHMARK(BM_Activation)->Arg(0)->Arg(30)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
