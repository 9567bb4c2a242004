#pragma once
// Profiles of the running process: CPU samples from gperftools' profiler
// (linked in), the heap from tcmalloc's heap profiler (when the process runs
// with it), and a trace of the RPC calls completed over a few seconds.
// Every function here runs on the monitor's thread.
#include <utility>  // before Asio: its coroutine support needs it with Boost 1.74

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "servers/monitor/reply.hpp"

namespace hp::monitor::detail {

// "profile?seconds=N": samples every thread for N seconds (default 30, at
// most 300) and answers the profile in the format google-pprof reads. One
// profile at a time: 409 while another is being taken.
boost::asio::awaitable<Reply> CpuProfile(std::string_view query);

// "heap": tcmalloc's heap profile when heap profiling runs, otherwise 501
// with how to turn it on.
TextResponse HeapProfile();

// "trace?seconds=N": one line per RPC call completed in the next N seconds
// (default 1, at most 300), up to kTraceLimit lines. One trace at a time.
boost::asio::awaitable<TextResponse> CallTrace(std::string_view query);
inline constexpr size_t kTraceLimit = 10000;

}  // namespace hp::monitor::detail
