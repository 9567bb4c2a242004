#pragma once
// Diagnostic pages: what the process can tell about itself from /proc and the
// C library's allocator. CPU profiles, traces and symbol lookup are not
// available to a C++ process without extra tooling, so they are not offered.
#include <string_view>

#include "servers/monitor/reply.hpp"

namespace hp::monitor::detail {

// "/debug/vars": {"cmdline": [arguments], "memstats": {figures}}.
TextResponse DebugVars();

// "/debug/pprof/" followed by `page`: the index for an empty page, otherwise
// the named page, or 404 for a page that is not offered.
TextResponse Pprof(std::string_view page);

}  // namespace hp::monitor::detail
