#include "utils/clock.hpp"

#include <atomic>

namespace hp::utils {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

// Made before any code runs and never destroyed: a thread still running while
// the process exits (a registry watch during a stop at start-up) may read the
// time after the static destructors.
union Immortal {
  SystemClock clock;
  constexpr Immortal() : clock() {}
  ~Immortal() {}
};
constinit const Immortal immortal;
std::atomic<const Clock*> current{&immortal.clock};

}  // namespace

const Clock& GetClock() { return *current.load(std::memory_order_acquire); }

void SetClock(const Clock* clock) { current.store(clock ? clock : &immortal.clock, std::memory_order_release); }

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace hp::utils
