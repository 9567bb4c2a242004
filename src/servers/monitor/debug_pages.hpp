#pragma once
// Diagnostic pages: what the process can tell about itself from /proc and the
// C library's allocator, and the profiles an operator can take from it.
#include <utility>  // before Asio: its coroutine support needs it with Boost 1.74

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "servers/monitor/reply.hpp"

namespace hp::monitor::detail {

// "/debug/vars": {"cmdline": [arguments], "memstats": {figures}}.
TextResponse DebugVars();

// "/debug/pprof/" followed by `page` (and `query`, the part after "?"): the
// index for an empty page, otherwise the named page, or 404 for a page that
// is not offered. Only "symbol" reads `method` and `body`; the profiles wait
// for the seconds they cover without holding up the monitor's other requests.
boost::asio::awaitable<Reply> Pprof(std::string_view page, std::string_view query, http::verb method,
                                    std::string_view body);

}  // namespace hp::monitor::detail
