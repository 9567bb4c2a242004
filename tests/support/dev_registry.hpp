#pragma once
// The development registry agent (build/dev-registry) as a child process of
// a test, listening on 127.0.0.1. Tests that use it run in their own network
// namespace, so the fixed Consul port is free.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace hp::testing {

class DevRegistry {
 public:
  // Starts the agent with `extraArgs` and waits until it accepts connections;
  // throws std::runtime_error when it does not come up.
  explicit DevRegistry(std::vector<std::string> extraArgs = {}, uint16_t port = 8500);
  ~DevRegistry();

  // "127.0.0.1:<port>", the address clients are given.
  std::string Address() const;
  uint16_t port() const { return port_; }
  // Stops the agent (SIGTERM); everything it held is lost.
  void Stop();
  // Starts it again, empty, on the same port.
  void Start();

 private:
  const std::vector<std::string> args_;
  const uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace hp::testing
