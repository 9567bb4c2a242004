/*
 * Checks that the time text and the stamp both follow a fake clock.
 */
#include "servers/common/time.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_clock.hpp"

namespace hp::common {
namespace {

TEST(Time, NowTextAndStampFollowTheClock) {
  testing::FakeClock clock(2024, 5, 6, 7, 8, 9);
  EXPECT_EQ(GetNowTimeStr(), "2024-05-06 07:08:09");
  const int64_t stamp = GetTimeStamp();
  // 1999 ms holds one full second, so 09 becomes 10, not 11.
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(GetTimeStamp(), stamp + 1);  // whole seconds
  EXPECT_EQ(GetNowTimeStr(), "2024-05-06 07:08:10");
}

}  // namespace
}  // namespace hp::common
