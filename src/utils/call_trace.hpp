#pragma once
// A trace of the RPC calls completed while an operator watches. The server
// reports each finished call only while a trace runs, so with none running
// the call path pays one relaxed atomic load:
//
//   if (calltrace::Tracing()) calltrace::Record(service, method, userId, took, error);
//
// One trace runs at a time and keeps at most the number of calls it was
// started with; calls beyond that are only counted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace hp::calltrace {

struct Call {
  std::chrono::system_clock::time_point start;
  std::string service;
  std::string method;
  std::optional<int64_t> userId;  // when the request names a user
  std::chrono::nanoseconds duration{0};
  Error error;
};

namespace detail {
extern std::atomic<bool> tracing;  // mirrors whether a trace runs
}  // namespace detail

// True while a trace runs; a false answer may be a moment late, which only
// leaves a call out of a trace that is just starting or ending.
inline bool Tracing() { return detail::tracing.load(std::memory_order_relaxed); }

// Keeps a call that just completed after `duration` in the running trace,
// or counts it when the trace is full.
void Record(std::string_view service, std::string_view method, std::optional<int64_t> userId,
            std::chrono::nanoseconds duration, const Error& error);

// Starts a trace that keeps up to `limit` calls; false when one already runs.
bool Start(size_t limit);

struct Trace {
  std::vector<Call> calls;  // in the order they were reported
  uint64_t dropped = 0;     // completed while the trace was full
};
// Ends the running trace and hands over what it kept.
Trace Stop();

}  // namespace hp::calltrace
