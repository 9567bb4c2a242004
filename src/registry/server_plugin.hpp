#pragma once
// The registry plugin as the RPC server sees it: registrations, accepted
// connections and dispatched calls handed on to the Consul records.
#include <memory>

#include "registry/consul_plugin.hpp"
#include "rpc/server.hpp"

namespace hp::registry {

std::shared_ptr<rpc::Plugin> ServerPlugin(std::unique_ptr<ConsulRegisterPlugin> plugin);

}  // namespace hp::registry
