#pragma once
// Host network facts the service runner needs: whether a port is free and
// which IPv4 address names this host.
#include <string>

#include "utils/error.hpp"

namespace hp::utils {

// A TCP socket listening on `port` on all local addresses: IPv6 dual-stack,
// so IPv4 too, or IPv4 only on a host without IPv6. SO_REUSEADDR is set, so
// connections of an earlier listener in TIME_WAIT do not hold the port. The
// caller owns the returned descriptor.
Result<int> ListenTcp(int port);

// True when a listener from ListenTcp cannot be opened on `port`. A port that
// cannot be named (outside 0..65535) counts as not in use. The check
// reserves nothing: the port may be taken right after it.
bool CheckPortInUse(int port);

// Dotted-decimal text of the first non-loopback address with a 4-byte IPv4
// form (plain or IPv4-mapped), in the order the system lists the interface
// addresses; empty when there is none. If the list cannot be read, the reason
// is printed on standard output and the text is empty.
std::string getLocalIp();

}  // namespace hp::utils
