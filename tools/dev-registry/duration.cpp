/*
 * Converts between nanosecond durations and Go's text form such as "1h30m", and takes in durations
 * given as plain numbers. Both readers return nothing for input they refuse, including magnitudes
 * that would not fit 64 bits.
 */
#include "duration.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace hp::devregistry {
namespace {

// Staying below the limit keeps the casts from double to int64_t from overflowing.
constexpr double kMaxNanoseconds = 9.2e18;  // a little under 2^63

constexpr std::pair<std::string_view, double> kUnits[] = {
    {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9},
};

}  // namespace

// Adds up number and unit pairs: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9 ns. Signs are refused, and
// "0" is the only number accepted without a unit.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    const std::string number(text.substr(0, n));
    // A lone "." would make std::stod throw, and of "1.2.3" it would silently read just 1.2. Forms
    // like ".5s" pass.
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
    text.remove_prefix(n);
    // The longest unit that matches ("ms" before "m").
    double scale = 0;
    size_t unitLength = 0;
    for (const auto& [unit, factor] : kUnits) {
      // Comparing lengths makes the result independent of the table's order: for "5ms" both "m"
      // and "ms" match, and "ms" wins.
      if (text.starts_with(unit) && unit.size() > unitLength) {
        scale = factor;
        unitLength = unit.size();
      }
    }
    if (unitLength == 0) return std::nullopt;
    text.remove_prefix(unitLength);
    total += std::stod(number) * scale;
  }
  // Go refuses what does not fit its 64-bit nanoseconds.
  if (total >= kMaxNanoseconds) return std::nullopt;
  // Rounds to the nearest nanosecond, whereas DurationFromNumber cuts the fraction off.
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total)));
}

std::optional<std::chrono::nanoseconds> DurationFromNumber(double nanoseconds) {
  // NaN and infinity are refused first, since converting them to an integer is undefined.
  if (!std::isfinite(nanoseconds) || std::fabs(nanoseconds) >= kMaxNanoseconds) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  if (ns < 1'000'000'000) {
    // Only whole milliseconds use this unit: 250,000,000 ns is "250ms", but 1,500,000 ns is shown
    // as "1500000ns"... no, as "1500000ns" only because it leaves a remainder.
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    return fmt::format("{}ns", ns);
  }
  const int64_t hours = ns / 3'600'000'000'000;
  const int64_t minutes = ns / 60'000'000'000 % 60;
  const double seconds = static_cast<double>(ns % 60'000'000'000) / 1e9;
  std::string out;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Minutes are shown even when zero once there are hours, so 3601.5 seconds becomes "1h0m1.5s".
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}s", seconds);
  return out;
}

}  // namespace hp::devregistry
