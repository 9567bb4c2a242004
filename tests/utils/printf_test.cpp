/*
 * Checks the text Sprintf produces for numbers, strings, lists and errors, and that a faulty
 * template still gives a usable line.
 */
#include "utils/printf.hpp"

#include <gtest/gtest.h>

#include "utils/error.hpp"

namespace hp::utils {
namespace {

TEST(Sprintf, RendersThePlatformsTemplates) {
  EXPECT_EQ(Sprintf("userId[%d] schedule %d", 1001, -2), "userId[1001] schedule -2");
  EXPECT_EQ(Sprintf("%02d-%02d %02d:%02d:%02d", 12, 5, 9, 3, 7), "12-05 09:03:07");
  EXPECT_EQ(Sprintf("%s_%s_%d", "highly_profitable", "10.1.2.3", 6437), "highly_profitable_10.1.2.3_6437");
  // The double nearest to 0.525 lies slightly above it, so two decimals round up to 0.53.
  EXPECT_EQ(Sprintf("calls=%.2f", 0.525), "calls=0.53");
  EXPECT_EQ(Sprintf("%.2f", 0.0), "0.00");
  EXPECT_EQ(Sprintf("%v", std::vector<int64_t>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%v", std::vector<int64_t>{}), "[]");
  EXPECT_EQ(Sprintf("dbengine failed to call: %v", Error("unexpected EOF")), "dbengine failed to call: unexpected EOF");
  EXPECT_EQ(Sprintf("%v %v", true, std::string("x")), "true x");
  EXPECT_EQ(Sprintf("100%% {braces} stay"), "100% {braces} stay");
}

TEST(Sprintf, ArgumentMismatchStillYieldsALine) {
  std::string s = Sprintf("a %d and %d", 1);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves open what follows it.
  EXPECT_EQ(s.rfind("a %d and %d", 0), 0u) << s;
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

}  // namespace
}  // namespace hp::utils
