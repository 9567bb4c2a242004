/*
 * Checks two conversions of the registry: listed key-value entries into a server list, and a
 * service's name and address into the JSON body that registers it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/agent_registration.hpp"
#include "registry/consul_discovery.hpp"

namespace hp::registry {
namespace {

KvEntry entry(std::string key, std::string value) {
  KvEntry e;
  e.Key = std::move(key);
  e.Value = std::move(value);
  return e;
}

TEST(ServersUnder, KeepsOnlyKeysBelowTheServiceName) {
  const std::vector<KvEntry> listed = {
      entry("services/task", "task"),  // the service record
      entry("services/task/", ""),     // no server key
      entry("services/task/tcp@10.0.0.1:6001", "state=inactive"),
      entry("services/task/tcp@10.0.0.2:6002", ""),
      entry("services/task_x", "task_x"),
      entry("services/task_x/tcp@10.0.0.3:6003", ""),
  };
  // A bare prefix match on services/task would also take services/task_x, so a kept key needs a
  // slash and some text after the name. What follows the slash is the server key; an inactive
  // server stays in the list.
  const ServerList expected = {{"tcp@10.0.0.1:6001", "state=inactive"}, {"tcp@10.0.0.2:6002", ""}};
  EXPECT_EQ(ServersUnder("services/task", listed), expected);
}

TEST(AgentRegistration, BodyHasTheServiceAndItsTcpCheck) {
  const auto body = nlohmann::json::parse(
      AgentRegistration("highly_profitable_10.1.2.3_6437", "highly_profitable", "10.1.2.3", 6437));
  // Both sides are parsed, so member order and spacing do not matter.
  EXPECT_EQ(body, nlohmann::json::parse(R"({
    "ID": "highly_profitable_10.1.2.3_6437",
    "Name": "highly_profitable",
    "Address": "10.1.2.3",
    "Port": 6437,
    "Check": {"TCP": "10.1.2.3:6437", "Interval": "5s", "Timeout": "10s", "DeregisterCriticalServiceAfter": "30s"}
  })"));
}

}  // namespace
}  // namespace hp::registry
