#include "registry/lease.hpp"

#include <mutex>

namespace hp::registry {

void Lease::Renewed(Clock::time_point sentAt) {
  std::lock_guard lock(mu_);
  const int64_t until = ticks(sentAt + length_);
  const int64_t current = until_.load();
  if (until <= current) return;  // an older renewal answered late
  const int64_t now = ticks(Clock::now());
  // Gained after a lapse: the epoch moves before the lease becomes valid.
  if (current <= now && until > now) epoch_.fetch_add(1);
  until_.store(until);
}

void Lease::Lost() {
  std::lock_guard lock(mu_);
  until_.store(0);
}

Lease::State Lease::Now() const {
  // The epoch is read first: a lease gained meanwhile then shows as an epoch
  // change at the next look, never as validity under the old epoch.
  const uint64_t before = epoch_.load();
  const bool valid = ticks(Clock::now()) < until_.load();
  const uint64_t epoch = epoch_.load();
  return State{valid && before == epoch, epoch};
}

}  // namespace hp::registry
