#pragma once
// The registry discovery of a peer service, in the form call handles use.
#include <memory>
#include <string>

#include "registry/consul_discovery.hpp"
#include "rpc/client.hpp"
#include "utils/error.hpp"

namespace hp::micros_common {

// Lists the servers of `serviceName` under the platform's registry base path
// at the agent `consulAddr` and keeps watching them. Fails when the registry
// cannot be listed; a service without records gives an empty list.
//
// Each subscription has a thread of its own that hands the watched lists to
// its callback; dropping the subscription ends it, and no list is delivered
// once the drop has returned (unless it is dropped from inside the callback).
Result<std::shared_ptr<rpc::Discovery>> NewRegistryDiscovery(const std::string& serviceName,
                                                             const std::string& consulAddr,
                                                             registry::DiscoveryOptions options = {});

}  // namespace hp::micros_common
