#pragma once
// Durations written as Consul reads them: "15s", "1ms", "1.5h", "2h45m".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hp::devregistry {

// Decimal numbers each followed by a unit (ns, us, µs, ms, s, m, h); "0" alone
// is zero. Nothing when malformed, negative or beyond 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A JSON number of nanoseconds as Go reads it into a duration; nothing when
// it does not fit 64 bits.
std::optional<std::chrono::nanoseconds> DurationFromNumber(double nanoseconds);

// "24h0m0s", "10s", "1.5s", "100ms" as Consul prints durations in messages.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace hp::devregistry
