#pragma once
// Client sockets of the load generator.
#include <string>

#include "utils/error.hpp"

namespace hp::load {

// "host:port" split at its last colon; an error when either part is empty.
struct Endpoint {
  std::string host;
  std::string port;
};
Result<Endpoint> ParseEndpoint(const std::string& text);

// A blocking TCP connection to `endpoint` with Nagle's algorithm off (calls
// are small and latency is what is measured). The caller owns the descriptor.
Result<int> ConnectTcp(const Endpoint& endpoint);

}  // namespace hp::load
