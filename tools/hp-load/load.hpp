#pragma once
// The load run: connections spread over a few event-loop threads, each
// connection keeping a fixed number of calls in flight.
#include <chrono>
#include <cstdint>
#include <vector>

#include "hp-load/histogram.hpp"
#include "hp-load/request_frames.hpp"

namespace hp::load {

struct LoadOptions {
  int inflight = 1;  // calls outstanding on each connection
  int threads = 1;
  std::chrono::nanoseconds warmup{};    // run, not measured
  std::chrono::nanoseconds duration{};  // measured; with eachOnce, the longest the run may take
  bool eachOnce = false;  // send every frame once (first loads of distinct users), then stop
};

struct LoadTotals {
  uint64_t calls = 0;              // replies that arrived within the measured window
  uint64_t errors = 0;             // replies with the error status, warm-up included
  uint64_t failedConnections = 0;  // closed by the peer, by an I/O error or by a stray reply
  LatencyHistogram latency;        // of the calls counted in `calls`
  std::chrono::nanoseconds measured{};  // the span the calls were counted over
};

// Runs calls over the connected sockets `fds` (blocking or not; taken over
// and closed), cycling through `frames`, for the warm-up and then the
// measured duration; or, with eachOnce, sends each frame once (no warm-up)
// and stops when all are answered or the duration has passed.
LoadTotals RunLoad(std::vector<int> fds, const RequestFrames& frames, const LoadOptions& options);

}  // namespace hp::load
