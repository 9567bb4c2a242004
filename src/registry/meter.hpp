#pragma once
// A counter of events and its mean rate, safe for concurrent use.
#include <atomic>
#include <cstdint>

#include "utils/metrics.hpp"

namespace hp::registry {

class Meter {
 public:
  // Counts one event.
  void Mark();
  // Events per second since the meter started: at its first event or its
  // first reading, whichever came first.
  double RateMean();

 private:
  // Nanoseconds since the epoch at the start; 0 until then.
  int64_t startNanos();

  std::atomic<int64_t> start_{0};
  metrics::CounterMetric count_;  // per thread: marked on every call, from every I/O thread
};

}  // namespace hp::registry
