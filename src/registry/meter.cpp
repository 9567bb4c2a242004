/*
 * Divides the events counted by the seconds since the meter's start, a mean over its whole life:
 * 30 events in 20 seconds read 1.5, and 0.5 after 40 more idle seconds.
 */
#include "registry/meter.hpp"

#include <chrono>

#include "utils/clock.hpp"

namespace hp::registry {
namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(utils::GetClock().Now().time_since_epoch()).count();
}

}  // namespace

int64_t Meter::startNanos() {
  int64_t start = start_.load(std::memory_order_acquire);
  if (start != 0) return start;
  const int64_t now = nowNanos();
  // The first caller sets the start; later ones read what it set.
  return start_.compare_exchange_strong(start, now, std::memory_order_acq_rel) ? now : start;
}

void Meter::Mark() {
  startNanos();
  count_.Inc();
}

double Meter::RateMean() {
  const int64_t elapsed = nowNanos() - startNanos();
  const uint64_t count = count_.Value();
  // A first reading sets the start itself, so the difference can be zero or slightly negative.
  if (elapsed <= 0) return 0;
  return static_cast<double>(count) / (static_cast<double>(elapsed) / 1e9);
}

}  // namespace hp::registry
