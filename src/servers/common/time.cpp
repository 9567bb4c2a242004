/*
 * Reads the time through utils::GetClock() for both forms, whole epoch seconds and local text.
 */
#include "servers/common/time.hpp"

#include <chrono>

#include <fmt/format.h>

#include "utils/clock.hpp"

namespace hp::common {

int64_t GetTimeStamp() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::GetClock().Now().time_since_epoch()).count();
}

std::string GetNowTimeStr() {
  std::tm tm = utils::LocalTime(utils::GetClock().Now());
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace hp::common
