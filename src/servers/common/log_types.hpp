#pragma once
// The platform's shared numbering of item-grant log types.
#include <cstdint>

namespace hp::common {

constexpr int64_t LOGTYPE_HIGHLY_PROFITABLE_AWARD = 100;

}  // namespace hp::common
