#pragma once
// The connection-close plugin of a registry-backed call handle: when any
// connection of the handle ends, the handle's pool entry is dropped, so the
// next call opens a fresh handle.
#include <memory>
#include <string>

#include "rpc/client.hpp"
#include "utils/error.hpp"

namespace hp::micros_common {

class client_event final : public rpc::ClientPlugin {
 public:
  explicit client_event(std::string serviceName) : serviceName(std::move(serviceName)) {}

  // Runs under the ending connection's lock: it only takes the client pool
  // lock and leaves the closing of the handle to the background.
  Error ClientConnectionClose(rpc::ClientConnection& conn) override;

  const std::string serviceName;  // the pool key of the entry it belongs to
};

std::shared_ptr<client_event> newClientEvent(std::string serviceName);

}  // namespace hp::micros_common
