#include "servers/micros/common/runner.hpp"

#include <chrono>
#include <mutex>
#include <random>

#include "log/logger.hpp"
#include "registry/agent_registration.hpp"
#include "registry/consul_plugin.hpp"
#include "registry/server_plugin.hpp"
#include "rpc/runtime.hpp"
#include "rpc/server.hpp"
#include "servers/common/platform_settings.hpp"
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
bool stopRequested = false;      // guarded by runningMu: a stop that came before serving began
// Guarded by runningMu, set while serving with ownership: what a stop hands over first.
std::shared_ptr<rpc::Plugin> runningRegistry;
std::shared_ptr<Ownership> runningOwnership;
std::string runningName;

void registerConsul(const std::string& registryAddress, const std::string& name, int port) {
  registry::RegisterConsulAgent(registryAddress, serviceId, name, utils::getLocalIp(), port);
}

std::shared_ptr<rpc::Plugin> addRegistryPlugin(rpc::Server& server, const std::string& name,
                                               const std::string& registryAddress, int port) {
  registry::ConsulPluginOptions options;
  options.ServiceAddress = getServiceAddress(port);
  options.ConsulServers = {registryAddress};
  options.BasePath = common::Settings().RegistryBasePath;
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
void startOwnership(Ownership& ownership, const std::string& name, const std::string& registryAddress, int port) {
  auto members = NewRegistryDiscovery(name, registryAddress);
  if (!members.ok()) {
    log::Error("ownership: cannot follow the instances of %s, serving every user here: %v", name, members.error());
    return;
  }
  ownership.Start(getServiceAddress(port), members.value());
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
  const std::string registryAddress = common::Settings().ConsulAgent;

  rpc::Server server;
  std::shared_ptr<rpc::Plugin> registryPlugin = addRegistryPlugin(server, name, registryAddress, port);
  if (!registryPlugin) return;
  server.Register(name, std::move(service), "");
  if (ownership) startOwnership(*ownership, name, registryAddress, port);
  monitor::Run(port + port_monitor_delta, "log/" + name);
  {
    std::lock_guard lock(runningMu);
    if (stopRequested) return;
    running = &server;
    if (ownership) {
      runningRegistry = registryPlugin;
      runningOwnership = ownership;
      runningName = name;
    }
  }
  if (Error err = server.Serve("tcp", utils::Sprintf(":%d", port)); err && server.Port() == 0) {
    log::Release("%v", err);  // could not listen
  }
  std::lock_guard lock(runningMu);
  running = nullptr;
  runningRegistry.reset();
  runningOwnership.reset();
}

void StopService() {
  monitor::SetHealthy(false);
  std::shared_ptr<rpc::Plugin> registryPlugin;
  std::shared_ptr<Ownership> ownership;
  std::string name;
  {
    std::lock_guard lock(runningMu);
    registryPlugin = runningRegistry;
    ownership = runningOwnership;
    name = runningName;
  }
  if (ownership) {
    // Out of the registry first, so the others stop sending users here; then
    // every user is handed over while calls are still answered (forwarded).
    registryPlugin->Unregister(name);
    rpc::SyncWait(ownership->Leave());
  }
  std::lock_guard lock(runningMu);
  stopRequested = true;
  if (running) running->Shutdown();
}

}  // namespace hp::micros_common
