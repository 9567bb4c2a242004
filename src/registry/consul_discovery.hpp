#pragma once
// The registry discovery of one peer service: the servers listed under
// "<base path>/<service name>/" and a watch that hands every later complete
// list to each watching handle.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "registry/consul_client.hpp"
#include "registry/server_list_queue.hpp"
#include "utils/error.hpp"

namespace hp::registry {

struct DiscoveryOptions {
  // Pause before watching again after a failed query; it doubles while the
  // agent stays unreachable, up to the maximum.
  std::chrono::milliseconds RewatchDelay{500};
  std::chrono::milliseconds MaxRewatchDelay{std::chrono::seconds(15)};
};

class ConsulDiscovery {
 public:
  // Lists the servers of `servicePath` under `basePath` and starts watching.
  // `consulAddrs` must hold exactly one address. No record is not a failure.
  static Result<std::shared_ptr<ConsulDiscovery>> New(std::string_view basePath, std::string_view servicePath,
                                                     const std::vector<std::string>& consulAddrs,
                                                     DiscoveryOptions options = {});
  ~ConsulDiscovery();  // closes
  ConsulDiscovery(const ConsulDiscovery&) = delete;
  ConsulDiscovery& operator=(const ConsulDiscovery&) = delete;

  // The latest list, in key order.
  ServerList GetServices() const;
  // A new queue that receives every later list.
  std::shared_ptr<ServerListQueue> WatchService();
  // Stops delivering to `queue` and closes it.
  void RemoveWatcher(const std::shared_ptr<ServerListQueue>& queue);
  // Stops the watch at once (a blocked query included) and closes every
  // watcher's queue. Idempotent.
  void Close();

 private:
  ConsulDiscovery(std::string prefix, std::unique_ptr<ConsulClient> client, DiscoveryOptions options);
  void watchLoop();
  std::vector<std::shared_ptr<ServerListQueue>> watchers();
  // Waits up to `delay` unless closed; true when closed.
  bool pauseUnlessClosed(std::chrono::milliseconds delay);

  const std::string prefix_;  // "services/task": keys under prefix_ + "/" are servers
  const DiscoveryOptions options_;
  const std::unique_ptr<ConsulClient> client_;  // used by the watch thread once created

  mutable std::shared_mutex servers_mu_;
  ServerList servers_;  // guarded by servers_mu_

  std::mutex watchers_mu_;
  std::vector<std::shared_ptr<ServerListQueue>> watchers_;  // guarded by watchers_mu_

  std::mutex close_mu_;
  std::condition_variable close_cv_;
  bool closed_ = false;  // guarded by close_mu_
  std::thread watch_thread_;
};

// The servers among `entries` of a recursive listing of `prefix`: keys under
// prefix + "/", the rest of the key being the server key.
ServerList ServersUnder(std::string_view prefix, const std::vector<KvEntry>& entries);

}  // namespace hp::registry
