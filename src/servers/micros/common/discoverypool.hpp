#pragma once
// The discovery pool: one registry discovery per peer service name, made on
// first use and kept, with its watch, for the life of the process.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/client.hpp"
#include "rpc/task.hpp"
#include "servers/micros/common/name_locks.hpp"

namespace hp::micros_common {

struct discoveryinfo {
  std::shared_ptr<rpc::Discovery> discovery;  // never closed once made
};

class discoverypool {
 public:
  // The discovery of `serviceName`, or none when the registry at `consulAddr`
  // cannot be read; the next call then tries again. Creating one is a
  // blocking request to the agent, so it runs on the worker pool; concurrent
  // first calls for one name share it.
  rpc::Task<std::shared_ptr<discoveryinfo>> getDiscovery(std::string serviceName, std::string consulAddr);

 private:
  // Blocking.
  static std::shared_ptr<discoveryinfo> openConnection(const std::string& serviceName, const std::string& consulAddr);
  std::shared_ptr<discoveryinfo> find(const std::string& serviceName);

  // Held only to read or change the map, never across the registry request.
  std::mutex lock;
  std::map<std::string, std::shared_ptr<discoveryinfo>> clients;  // guarded by lock
  NameLocks opening;
};

// The process-wide discovery pool.
discoverypool& getDiscoveryMgr();

// The discovery of `serviceName` from the process-wide pool, or none.
rpc::Task<std::shared_ptr<rpc::Discovery>> getDiscovery(std::string serviceName, std::string consulAddr);

}  // namespace hp::micros_common
