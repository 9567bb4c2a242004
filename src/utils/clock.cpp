#include "utils/clock.hpp"

#include <atomic>

namespace hp::utils {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

const SystemClock systemClock;
std::atomic<const Clock*> current{&systemClock};

}  // namespace

const Clock& GetClock() { return *current.load(std::memory_order_acquire); }

void SetClock(const Clock* clock) { current.store(clock ? clock : &systemClock, std::memory_order_release); }

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace hp::utils
