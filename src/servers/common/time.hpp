#pragma once
#include <cstdint>
#include <string>

namespace hp::common {

// Current time in whole seconds since the Unix epoch.
int64_t GetTimeStamp();
// Current local time as "YYYY-MM-DD hh:mm:ss".
std::string GetNowTimeStr();

}  // namespace hp::common
