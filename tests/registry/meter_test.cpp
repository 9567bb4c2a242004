/*
 * Checks, on a fake clock, that a meter's mean rate divides its marks by the seconds since its
 * first mark or first reading.
 */
#include "registry/meter.hpp"

#include <gtest/gtest.h>

#include "fixtures/fake_clock.hpp"

namespace hp::registry {
namespace {

using std::chrono::seconds;

TEST(Meter, RateIsEventsPerSecondSinceTheFirstEvent) {
  testing::FakeClock clock(2024, 3, 1, 12, 0, 0);
  Meter meter;
  clock.Advance(seconds(100));  // before the first event: not counted
  meter.Mark();
  meter.Mark();
  meter.Mark();
  clock.Advance(seconds(2));
  EXPECT_DOUBLE_EQ(meter.RateMean(), 1.5);
  // 3 marks over 2 s gave 1.5; now 6 s have passed, so 3 / 6 = 0.5.
  clock.Advance(seconds(4));
  EXPECT_DOUBLE_EQ(meter.RateMean(), 0.5);
}

TEST(Meter, AFirstReadingStartsTheMeter) {
  testing::FakeClock clock(2024, 3, 1, 12, 0, 0);
  Meter meter;
  EXPECT_EQ(meter.RateMean(), 0);
  clock.Advance(seconds(4));
  meter.Mark();
  meter.Mark();
  EXPECT_DOUBLE_EQ(meter.RateMean(), 0.5);
}

}  // namespace
}  // namespace hp::registry
