#pragma once
// The agent service registration: puts the service into Consul's catalog with
// a TCP health check of its port. Peers do not read it; the key/value records
// are what they discover.
#include <string>

#include "utils/error.hpp"

namespace hp::registry {

// The registration body: ID, Name, Address, Port and a TCP check probing
// "address:port" every 5s with a 10s timeout, deregistered after 30s critical.
std::string AgentRegistration(const std::string& serviceId, const std::string& name, const std::string& address,
                              int port);

// Sends the registration to the agent at `registryAddress`. When no client can
// be made for the address, prints "consul client error : " and the reason on
// standard output. Callers are free to ignore the result.
Error RegisterConsulAgent(const std::string& registryAddress, const std::string& serviceId, const std::string& name,
                          const std::string& address, int port);

// Withdraws the registration `serviceId` from the agent at `registryAddress`.
Error DeregisterConsulAgent(const std::string& registryAddress, const std::string& serviceId);

}  // namespace hp::registry
