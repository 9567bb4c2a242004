/*
 * Builds the JSON that announces a service to a Consul agent, and sends or withdraws it through a
 * ConsulClient made for that one call, so nothing is kept between calls. Registration and
 * withdrawal are tied together only by the service id, which both must be given alike.
 */
#include "registry/agent_registration.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "registry/consul_client.hpp"

namespace hp::registry {

std::string AgentRegistration(const std::string& serviceId, const std::string& name, const std::string& address,
                              int port) {
  // ordered_json keeps the keys in the order written here; plain json would sort them by name.
  nlohmann::ordered_json check = {
      {"Interval", "5s"},
      {"Timeout", "10s"},
      {"TCP", fmt::format("{}:{}", address, port)},
      {"DeregisterCriticalServiceAfter", "30s"},
  };
  nlohmann::ordered_json body = {
      {"ID", serviceId}, {"Name", name}, {"Port", port}, {"Address", address}, {"Check", std::move(check)},
  };
  return body.dump();
}

Error RegisterConsulAgent(const std::string& registryAddress, const std::string& serviceId, const std::string& name,
                          const std::string& address, int port) {
  auto client = ConsulClient::New(registryAddress);
  if (!client.ok()) {
    std::fputs(fmt::format("consul client error :  {}\n", client.error().message()).c_str(), stdout);
    std::fflush(stdout);
    // No request has been made at this point: only the address was refused.
    return client.error();
  }
  return client.value()->RegisterService(AgentRegistration(serviceId, name, address, port));
}

Error DeregisterConsulAgent(const std::string& registryAddress, const std::string& serviceId) {
  auto client = ConsulClient::New(registryAddress);
  if (!client.ok()) return client.error();
  return client.value()->DeregisterService(serviceId);
}

}  // namespace hp::registry
