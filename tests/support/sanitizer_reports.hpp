#pragma once
// Sanitizer reports of child processes. A child's report goes to its own
// standard error or log file, where the test that started it never looks; in a
// sanitizer build every child writes its report into a directory of the test
// (or test suite) that runs, and that test fails when a report appears there.
#include <string>
#include <utility>
#include <vector>

namespace hp::testing {

// ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS for a child started now, each
// the inherited value (from `env`, else the environment) with the running
// test's report directory as log_path. Empty outside sanitizer builds.
std::vector<std::pair<std::string, std::string>> SanitizerReportEnvironment(
    const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace hp::testing
