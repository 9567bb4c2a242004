// Cost of counting on the hot path: a sharded counter against one shared
// atomic, and a latency observation, from one and two threads.
#include <benchmark/benchmark.h>

#include <atomic>

#include "utils/metrics.hpp"

namespace {

using namespace hp;

void BM_CounterInc(benchmark::State& state) {
  static auto& calls = metrics::Counter("bench_calls_total", "", {{"method", "SayHello"}});
  for (auto _ : state) calls.Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2)->UseRealTime();

// What the shards save: every thread adding to the same cache line.
void BM_SharedAtomicInc(benchmark::State& state) {
  static std::atomic<uint64_t> calls{0};
  for (auto _ : state) calls.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedAtomicInc)->Threads(1)->Threads(2)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static auto& latency = metrics::Histogram("bench_latency_seconds", "", {{"method", "SayHello"}});
  double v = 0.0003;
  for (auto _ : state) latency.Observe(v);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2)->UseRealTime();

void BM_Render(benchmark::State& state) {
  for (const char* method : {"SayHello", "GetHighlyProfitableActivity", "ClaimHighlyProfitableAward",
                             "ActivationHighlyProfitableNotification", "OnUserFinishedRelativeTask"}) {
    metrics::Counter("bench_render_calls_total", "", {{"method", method}}).Inc();
    metrics::Histogram("bench_render_seconds", "", {{"method", method}}).Observe(0.001);
  }
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Render());
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
