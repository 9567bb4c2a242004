#include "servers/micros/common/runner.hpp"

#include <chrono>
#include <mutex>
#include <random>

#include "log/logger.hpp"
#include "platform/settings.hpp"
#include "registry/agent_registration.hpp"
#include "registry/consul_plugin.hpp"
#include "registry/server_plugin.hpp"
#include "rpc/runtime.hpp"
#include "rpc/server.hpp"
#include "servers/micros/common/registry_discovery.hpp"
#include "servers/monitor/monitor.hpp"
#include "utils/net.hpp"
#include "utils/printf.hpp"

namespace hp::micros_common {
namespace {

std::string serviceId;  // written once by RunService before any reader runs

// The process-wide pseudo-random generator, seeded by RunService.
std::mt19937_64& generator() {
  static std::mt19937_64 gen;
  return gen;
}

std::mutex runningMu;
rpc::Server* running = nullptr;  // guarded by runningMu: the server RunService serves
bool stopRequested = false;      // guarded by runningMu: StopService was called
// Guarded by runningMu, set while serving with ownership: what a stop hands over first.
std::shared_ptr<rpc::Plugin> runningRegistry;
std::shared_ptr<Ownership> runningOwnership;
std::string runningName;

// Makes `server` the one StopService shuts down; false when a stop came first.
bool attach(rpc::Server& server) {
  std::lock_guard lock(runningMu);
  if (stopRequested) return false;
  running = &server;  // a stop from here on shuts it down, and its Serve returns at once
  return true;
}

// Forgets the server; true when a stop was requested.
bool detach() {
  std::lock_guard lock(runningMu);
  running = nullptr;
  runningRegistry.reset();
  runningOwnership.reset();
  return stopRequested;
}

void registerConsul(const std::string& registryAddress, const std::string& name, int port) {
  registry::RegisterConsulAgent(registryAddress, serviceId, name, utils::getLocalIp(), port);
}

// The lease ends this long before the registry may invalidate the session
// renewed at its start: room for the renewal's travel and for clock rates.
constexpr std::chrono::seconds kLeaseMargin{2};

std::shared_ptr<rpc::Plugin> addRegistryPlugin(rpc::Server& server, const std::string& name,
                                               const std::string& registryAddress, int port,
                                               std::shared_ptr<registry::Lease> lease) {
  registry::ConsulPluginOptions options;
  options.lease = std::move(lease);
  options.ServiceAddress = getServiceAddress(port);
  options.ConsulServers = {registryAddress};
  options.BasePath = platform::Settings().RegistryBasePath;
  auto plugin = std::make_unique<registry::ConsulRegisterPlugin>(std::move(options));
  if (Error err = plugin->Start()) {
    log::Release("%v", err);
    return nullptr;
  }
  std::shared_ptr<rpc::Plugin> added = registry::ServerPlugin(std::move(plugin));
  server.AddPlugin(added);
  registerConsul(registryAddress, name, port);
  return added;
}

// Follows the instances of `name` listed in the registry, this one included.
void startOwnership(Ownership& ownership, const std::string& name, const std::string& registryAddress, int port,
                    std::shared_ptr<const registry::Lease> lease) {
  auto members = NewRegistryDiscovery(name, registryAddress);
  if (!members.ok()) {
    log::Error("ownership: cannot follow the instances of %s, serving every user here: %v", name, members.error());
    return;
  }
  ownership.Start(getServiceAddress(port), members.value(), std::move(lease));
}

}  // namespace

const std::string& ServiceId() { return serviceId; }

std::string getServiceAddress(int port) { return utils::Sprintf("tcp@%s:%d", utils::getLocalIp(), port); }

int getRandomPort() {
  for (int i = 0; i < 100; ++i) {
    const int candidate = 6000 + static_cast<int>(std::uniform_int_distribution<int>(0, 999)(generator()));
    if (!utils::CheckPortInUse(candidate)) return candidate;
  }
  log::Release("getRandomPort failed");
  return 6999;
}

void RunService(const std::string& name, rpc::Service service, std::shared_ptr<Ownership> ownership) {
  generator().seed(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  const int port = getRandomPort();
  serviceId = utils::Sprintf("%s_%s_%d", name, utils::getLocalIp(), port);
  const std::string registryAddress = platform::Settings().ConsulAgent;

  rpc::Server server;
  if (!attach(server)) return;
  // With users shared, the instance acts on them only while its node
  // record's session is renewed in time.
  std::shared_ptr<registry::Lease> lease;
  if (ownership) lease = std::make_shared<registry::Lease>(registry::ConsulPluginOptions{}.SessionTTL - kLeaseMargin);
  std::shared_ptr<rpc::Plugin> registryPlugin = addRegistryPlugin(server, name, registryAddress, port, lease);
  const bool registered = registryPlugin != nullptr;
  Error served;
  if (registered) {
    server.Register(name, std::move(service), "");
    if (ownership) {
      startOwnership(*ownership, name, registryAddress, port, lease);
      std::lock_guard lock(runningMu);
      runningRegistry = registryPlugin;
      runningOwnership = ownership;
      runningName = name;
    }
    monitor::Run(port + port_monitor_delta, "log/" + name);
    served = server.Serve("tcp", utils::Sprintf(":%d", port));  // unregisters once it has served
  }
  const bool stopped = detach();
  if (served && server.Port() == 0 && !stopped) log::Release("%v", served);  // could not listen
  // A stopped service leaves nothing registered, whenever the stop came.
  if (registered && stopped) registry::DeregisterConsulAgent(registryAddress, serviceId);
}

void StopService() {
  monitor::SetHealthy(false);
  std::shared_ptr<rpc::Plugin> registryPlugin;
  std::shared_ptr<Ownership> ownership;
  std::string name;
  {
    std::lock_guard lock(runningMu);
    if (!stopRequested) {
      registryPlugin = runningRegistry;
      ownership = runningOwnership;
      name = runningName;
    }
  }
  if (ownership) {
    // Out of the registry first, so the others stop sending users here; then
    // every user is handed over while calls are still answered (forwarded),
    // for a bounded time the others count on.
    const auto since = std::chrono::steady_clock::now();
    registryPlugin->Unregister(name);
    rpc::SyncWait(ownership->Leave(since));
  }
  std::lock_guard lock(runningMu);
  stopRequested = true;
  if (running) running->Shutdown();
}

}  // namespace hp::micros_common
