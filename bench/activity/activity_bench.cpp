// The activity's hot paths as the receiver runs them: SayHello and the view
// of a cached user (each completes inline unless another call holds the same
// user), from one and two threads over 10,000 cached users; the memory a
// cached user takes; an activation whose peers answer in time, with and
// without the call limit that answers a caller while the activation goes on;
// and activations one at a time and 64 at once with the grant journal on disk
// (each commit flushed) against the same journal kept in memory, with their
// p50 and p99 and the journal's bytes per activation.
//
// The fake peers listen on the peers' fallback port, so run it inside a
// private network namespace; it works in a directory of its own under /tmp:
//   scripts/netns-run build/bench/activity/bench_activity
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "database/sqlite.hpp"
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
    // The service's grant journal goes under the working directory.
    char dir[] = "/tmp/hp-bench-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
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

// Activations of users [*next, end), one at a time, each one's time noted.
hp::rpc::Task<void> activateEach(highly_profitable::manager* mgr, std::atomic<int64_t>* next, int64_t end,
                                 std::mutex* mu, std::vector<double>* micros, int64_t* refused) {
  for (int64_t user = (*next)++; user < end; user = (*next)++) {
    const auto start = std::chrono::steady_clock::now();
    auto activation = mgr->activationHighlyProfitableNotification(user);
    const bool ok = co_await std::move(activation);
    const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(*mu);
    micros->push_back(took);
    *refused += !ok;
  }
}

hp::rpc::Task<void> activateAll(highly_profitable::manager* mgr, int64_t first, int64_t n, int64_t inflight,
                                std::mutex* mu, std::vector<double>* micros, int64_t* refused) {
  std::atomic<int64_t> next{first};
  std::vector<hp::rpc::Task<void>> callers;
  for (int64_t i = 0; i < inflight; ++i) callers.push_back(activateEach(mgr, &next, first + n, mu, micros, refused));
  for (auto& caller : callers) co_await std::move(caller);
}

// 2,000 activations, `inflight` at a time, on a manager of their own whose
// grant journal is on disk (argument 1) or in memory (0). Reports the
// activations per second, their p50 and p99, and the journal file's growth
// per activation (a grant and a notification each, with their history).
void BM_ActivationJournal(benchmark::State& state) {
  setUp();
  const bool onDisk = state.range(0) == 1;
  const int64_t inflight = state.range(1);
  constexpr int64_t kActivations = 2000;
  static int64_t next = 5000000;
  static int runs = 0;
  highly_profitable::managerOptions options;
  const std::string file = "journal-" + std::to_string(++runs) + ".sqlite";
  options.delivery.journalFile = onDisk ? file : ":memory:";
  auto mgr = highly_profitable::manager::Create(options);
  const int64_t first = next;
  next += kActivations;
  for (int64_t user = first; user < first + kActivations; ++user) rpc::SyncWait(mgr->getHighlyProfitableActivity(user));
  mgr->Drain(std::chrono::seconds(30));
  // The bytes the file's pages in use take, its write-ahead log folded in:
  // pages freed (a delivered notification's text) are used again.
  const auto bytes = [&]() -> double {
    auto db = database::Database::Open(file);
    if (!db.ok() || !db.value()->Query("PRAGMA wal_checkpoint(TRUNCATE)").ok()) return 0;
    const auto number = [&](const char* pragma) {
      auto rows = db.value()->Query(pragma);
      return rows.ok() && !rows.value().values.empty() ? double(std::get<int64_t>(rows.value().values[0][0])) : 0.0;
    };
    return (number("PRAGMA page_count") - number("PRAGMA freelist_count")) * number("PRAGMA page_size");
  };
  const double before = onDisk ? bytes() : 0;
  std::mutex mu;
  std::vector<double> micros;
  int64_t refused = 0;
  for (auto _ : state) rpc::SyncWait(activateAll(mgr.get(), first, kActivations, inflight, &mu, &micros, &refused));
  mgr->Drain(std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last deliveries are written down
  peers().ClearReceived();
  std::sort(micros.begin(), micros.end());
  state.SetItemsProcessed(kActivations);
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["refused"] = double(refused);
  if (onDisk) state.counters["journal_bytes_per_activation"] = (bytes() - before) / kActivations;
}
BENCHMARK(BM_ActivationJournal)
    ->ArgNames({"on_disk", "inflight"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 64})
    ->Args({1, 64})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
