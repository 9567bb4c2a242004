/*
 * Checks that doubles are written with the fewest digits that read back as the same value, in two
 * styles that differ in when they use an exponent and how they write it. Values that are not
 * finite have spellings of their own.
 */
#include "utils/number.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace hp::utils {
namespace {

struct FloatCase {
  double value;
  const char* print;  // "%v" and SQL
  const char* json;
};

TEST(AppendFloat, ShortestFormInEachStyle) {
  // Print writes 0.0001 and 123456 plainly but gives 0.00001 and 1000000 an exponent of at least
  // two digits. JSON stays plain from 0.000001 up to 1e20 and does not pad, so 1e-7 keeps one
  // digit.
  const FloatCase cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {6, "6", "6"},
      {0.99, "0.99", "0.99"},
      {12.5, "12.5", "12.5"},
      {-7.25, "-7.25", "-7.25"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456, "123456", "123456"},
      {1000000, "1e+06", "1000000"},
      {1.5e6, "1.5e+06", "1500000"},
      {1234567.5, "1.2345675e+06", "1234567.5"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {0.000001, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {1.25e-10, "1.25e-10", "1.25e-10"},
      {1e20, "1e+20", "100000000000000000000"},
      {1e21, "1e+21", "1e+21"},
      {-1.5e300, "-1.5e+300", "-1.5e+300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
  };
  for (const FloatCase& c : cases) {
    std::string print, json;
    AppendFloat(print, c.value, FloatStyle::Print);
    AppendFloat(json, c.value, FloatStyle::JSON);
    EXPECT_EQ(print, c.print) << c.value;
    EXPECT_EQ(json, c.json) << c.value;
    double back = 0;
    std::from_chars(json.data(), json.data() + json.size(), back);
    // Zero and negative zero compare equal here, so only the text comparisons above check the
    // sign.
    EXPECT_EQ(back, c.value) << json;
  }
}

TEST(FormatFloat, NonFiniteValues) {
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
}

}  // namespace
}  // namespace hp::utils
