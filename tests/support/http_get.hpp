#pragma once
// One plain-HTTP GET from a test to a server on loopback (the monitor port,
// a Prometheus started by the test), over a connection of its own that the
// answer closes.
#include <chrono>
#include <cstdint>
#include <string>

namespace hp::testing {

struct HttpGetAnswer {
  int status = 0;    // 0: no answer; `body` then says why
  std::string body;  // at most 64 MiB
};

// GET `target` (path and query, already encoded) from host:port. A server
// that does not answer within `timeout` gives status 0.
HttpGetAnswer HttpGet(const std::string& host, uint16_t port, const std::string& target,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace hp::testing
