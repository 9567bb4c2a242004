#pragma once
// What the fuzz targets share: a property that fails aborts, so libFuzzer
// keeps the input that broke it; logs of refused inputs are kept quiet.
#include <cstdio>
#include <cstdlib>

#include "log/logger.hpp"

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::hp::fuzz::Fail(#cond, __FILE__, __LINE__))

namespace hp::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// Only fatal lines would get through: refused inputs log at debug or error.
inline void QuietLogs() { log::Export(log::New("fatal", "fatal", "")); }

}  // namespace hp::fuzz
