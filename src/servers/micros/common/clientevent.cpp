/*
 * Drops a service's pooled call handle as soon as one of its connections closes.
 */
#include "servers/micros/common/clientevent.hpp"

#include "log/logger.hpp"
#include "servers/micros/common/clientpool.hpp"

namespace hp::micros_common {

std::shared_ptr<client_event> newClientEvent(std::string serviceName) {
  return std::make_shared<client_event>(std::move(serviceName));
}

Error client_event::ClientConnectionClose(rpc::ClientConnection&) {
  log::Debug("client_event.ClientConnectionClose [%s]", serviceName);
  // Several connections may close in turn; once the entry is gone, this does nothing.
  GetClientPool().RemoveClient(serviceName);
  return {};
}

}  // namespace hp::micros_common
