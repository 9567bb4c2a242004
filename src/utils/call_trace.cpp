/*
 * Holds the process's single trace behind one mutex: Start empties and arms it, Record fills it,
 * Stop disarms it and hands it over. The atomic flag only spares callers the lock; `running`, read
 * under the mutex, decides whether a call is kept.
 */
#include "utils/call_trace.hpp"

#include <mutex>
#include <utility>

#include "utils/clock.hpp"

namespace hp::calltrace {
namespace detail {
std::atomic<bool> tracing{false};
}  // namespace detail

namespace {

struct State {
  std::mutex mu;
  bool running = false;  // guarded by mu
  size_t limit = 0;      // guarded by mu
  Trace trace;           // guarded by mu
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void Record(std::string_view service, std::string_view method, std::optional<int64_t> userId,
            std::chrono::nanoseconds duration, const Error& error) {
  // Read before waiting for the lock, so contention does not shift the computed start time.
  const auto end = utils::GetClock().Now();
  State& s = state();
  std::lock_guard lock(s.mu);
  // A caller may have seen the flag set just before Stop took the lock.
  if (!s.running) return;
  if (s.trace.calls.size() < s.limit) {
    s.trace.calls.push_back({end - duration, std::string(service), std::string(method), userId, duration, error});
  } else {
    ++s.trace.dropped;
  }
}

bool Start(size_t limit) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.running) return false;
  s.running = true;
  s.limit = limit;
  s.trace = {};
  detail::tracing.store(true, std::memory_order_relaxed);
  return true;
}

Trace Stop() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.running = false;
  detail::tracing.store(false, std::memory_order_relaxed);
  // Leaves an empty trace behind, so Stop without a running trace returns an empty one.
  return std::exchange(s.trace, {});
}

}  // namespace hp::calltrace
