#pragma once
// The process-wide registry of operational figures, rendered for Prometheus.
//
// A figure is looked up once and its handle kept, so hot paths only touch
// memory of their own:
//
//   static auto& calls = metrics::Counter("hp_rpc_calls_total", "RPC calls served.", {{"method", "SayHello"}});
//   calls.Inc();
//
// Counters and histograms keep one shard per thread slot, each on cache lines
// of its own, and add with relaxed atomics; readers sum the shards. Handles
// live as long as the process. Registering an invalid name, or one name as two
// kinds of figure, throws std::invalid_argument: a programming error that shows
// the first time the code runs.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/per_thread.hpp"

namespace hp::metrics {

// Label names and values; the order given does not matter.
using Labels = std::vector<std::pair<std::string, std::string>>;

namespace detail {

struct alignas(64) CacheLine {
  std::atomic<uint64_t> word[8];
};

// `width` words per shard, every shard on cache lines of its own.
class Shards {
 public:
  explicit Shards(size_t width);
  std::atomic<uint64_t>& Mine(size_t word) { return at(utils::ThreadOrdinal() & mask_, word); }
  uint64_t Total(size_t word) const;
  // Words holding the bits of a double.
  void AddDouble(size_t word, double value);
  double TotalDouble(size_t word) const;

 private:
  std::atomic<uint64_t>& at(size_t shard, size_t word) const {
    size_t i = shard * stride_ + word;
    return lines_[i / 8].word[i % 8];
  }
  const size_t stride_;  // words per shard, a whole number of cache lines
  const size_t mask_;    // shard count - 1
  std::unique_ptr<CacheLine[]> lines_;
};

}  // namespace detail

class CounterMetric {
 public:
  CounterMetric() : shards_(1) {}
  void Inc(uint64_t n = 1) { shards_.Mine(0).fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return shards_.Total(0); }

 private:
  detail::Shards shards_;
};

// A value that goes up and down or is set. One shared cell: meant for changes
// at connection or task rate, not per call.
class GaugeMetric {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) { value_.fetch_add(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<double> value_{0};
};

// Observations (seconds for latencies) counted into buckets with inclusive
// upper bounds; rendered cumulatively with a final "+Inf" bucket.
class HistogramMetric {
 public:
  explicit HistogramMetric(std::vector<double> bounds);
  void Observe(double value);
  void Observe(std::chrono::nanoseconds d) { Observe(std::chrono::duration<double>(d).count()); }

  const std::vector<double>& Bounds() const { return bounds_; }
  // Observations up to each bound, then in all (the "+Inf" bucket).
  std::vector<uint64_t> CumulativeCounts() const;
  uint64_t Count() const;
  double Sum() const;

 private:
  const std::vector<double> bounds_;  // ascending
  detail::Shards shards_;             // word 0: sum; word 1 + i: observations in bucket i
};

// 100µs to 10s, for call latencies.
const std::vector<double>& DefaultLatencyBuckets();

// The figure with this name and labels, created on first request. `help` is
// taken from the first registration of the name.
CounterMetric& Counter(const std::string& name, const std::string& help, const Labels& labels = {});
GaugeMetric& Gauge(const std::string& name, const std::string& help, const Labels& labels = {});
// Every series of one name shares the bounds of the first registration.
HistogramMetric& Histogram(const std::string& name, const std::string& help, const Labels& labels = {},
                           const std::vector<double>& bounds = DefaultLatencyBuckets());

// Makes the gauge read `read()` at render time instead of its stored value
// (for figures another module already keeps, like the cached users). `read`
// runs without any lock of the registry. An empty function returns the gauge
// to its stored value; owners that die before the process must do that.
void GaugeFunc(const std::string& name, const std::string& help, const Labels& labels, std::function<double()> read);

// Every figure in the Prometheus text exposition format (version 0.0.4),
// names in order, each with its HELP and TYPE lines.
std::string Render();
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace hp::metrics
