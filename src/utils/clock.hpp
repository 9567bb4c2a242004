#pragma once
// The one clock that production code reads; tests replace it to move time.
#include <chrono>
#include <ctime>

namespace hp::utils {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The process-wide clock: the system clock unless a test installed another.
const Clock& GetClock();
// Installs `clock` (kept by the caller) as the process-wide clock; nullptr
// restores the system clock.
void SetClock(const Clock* clock);

// Local calendar time of a point in time.
std::tm LocalTime(std::chrono::system_clock::time_point t);

}  // namespace hp::utils
