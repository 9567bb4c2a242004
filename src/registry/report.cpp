/*
 * Writes each message as a line stamped with local time straight to descriptor 1, without stdio
 * buffering, and lets a failure be logged where its error is made.
 */
#include "registry/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "utils/clock.hpp"

namespace hp::registry {

void Report(std::string_view message) {
  const std::tm tm = utils::LocalTime(utils::GetClock().Now());
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  std::string_view rest = line;
  while (!rest.empty()) {
    // A write may take only part of the line; the loop sends the rest, and repeats an interrupted
    // call.
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report to
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Error ReportedError(std::string message) {
  Report(message);
  return Error(std::move(message));
}

}  // namespace hp::registry
