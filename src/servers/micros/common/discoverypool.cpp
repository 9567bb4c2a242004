/*
 * Finds or creates the registry discovery of a service and keeps it in a process-wide map. The
 * free getDiscovery unwraps what the pool returns, and a failed opening comes out as null, on
 * which the client pool falls back to its fixed server.
 */
#include "servers/micros/common/discoverypool.hpp"

#include "log/logger.hpp"
#include "rpc/runtime.hpp"
#include "servers/micros/common/registry_discovery.hpp"

namespace hp::micros_common {

discoverypool& getDiscoveryMgr() {
  static discoverypool* discovery_mgr = new discoverypool;  // never destroyed: watches run until exit
  return *discovery_mgr;
}

rpc::Task<std::shared_ptr<rpc::Discovery>> getDiscovery(std::string serviceName, std::string consulAddr) {
  std::shared_ptr<discoveryinfo> info = co_await getDiscoveryMgr().getDiscovery(std::move(serviceName), std::move(consulAddr));
  co_return info ? info->discovery : nullptr;
}

std::shared_ptr<discoveryinfo> discoverypool::find(const std::string& serviceName) {
  std::lock_guard guard(lock);
  auto it = clients.find(serviceName);
  return it == clients.end() ? nullptr : it->second;
}

rpc::Task<std::shared_ptr<discoveryinfo>> discoverypool::getDiscovery(std::string serviceName, std::string consulAddr) {
  // An existing entry is returned whatever consulAddr says; the address matters only while the
  // name has no entry.
  if (std::shared_ptr<discoveryinfo> info = find(serviceName)) co_return info;
  auto turn = co_await opening.For(serviceName).Lock();
  if (std::shared_ptr<discoveryinfo> info = find(serviceName)) co_return info;  // opened while this call waited

  // Capturing by reference works because the names live in this coroutine's frame, which stays
  // suspended until the worker is done.
  auto open = rpc::RunBlocking([&] { return openConnection(serviceName, consulAddr); });
  std::shared_ptr<discoveryinfo> info = co_await std::move(open);
  // A failure is not stored, so with three first calls queued and the registry down, each makes
  // its own attempt, one after another.
  if (info) {
    std::lock_guard guard(lock);
    clients[serviceName] = info;
  }
  co_return info;
}

std::shared_ptr<discoveryinfo> discoverypool::openConnection(const std::string& serviceName,
                                                             const std::string& consulAddr) {
  auto discovery = NewRegistryDiscovery(serviceName, consulAddr);
  if (!discovery.ok()) {
    log::Release("discoverypool.openConnection [%s] [%s] failed", serviceName, consulAddr);
    return nullptr;
  }
  log::Debug("discoverypool openConnection %s", serviceName);
  return std::make_shared<discoveryinfo>(discoveryinfo{std::move(discovery.value())});
}

}  // namespace hp::micros_common
