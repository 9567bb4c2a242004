#pragma once
// Program-counter lookup for profile readers that symbolise remotely
// (google-pprof given a URL instead of a binary).
#include <cstdint>
#include <string>
#include <string_view>

#include "servers/monitor/reply.hpp"

namespace hp::monitor::detail {

// "symbol": a GET answers "num_symbols: 1"; a POST of hexadecimal addresses
// joined by "+" answers one line "0xADDR name" per address that falls in a
// known function, in the order asked (at most kMaxSymbolLookups of them).
TextResponse Symbols(http::verb method, std::string_view body);
inline constexpr size_t kMaxSymbolLookups = 100000;

// The demangled name of the function of this process holding `address`, or
// empty when none is known.
std::string FunctionName(uintptr_t address);

}  // namespace hp::monitor::detail
