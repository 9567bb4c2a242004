/*
 * Presents a Consul watcher as the discovery interface that call handles use. Listing converts the
 * watcher's current key-value records on request, while each subscription takes a queue from the
 * same watcher and pushes every list popped from it through the same conversion to its callback.
 * Subscriptions share ownership of the watcher, so one may outlive the adapter that created it.
 */
#include "servers/micros/common/registry_discovery.hpp"

#include <atomic>
#include <thread>

#include "platform/settings.hpp"

namespace hp::micros_common {
namespace {

std::vector<rpc::ServerEntry> entries(const registry::ServerList& list) {
  std::vector<rpc::ServerEntry> servers;
  servers.reserve(list.size());
  for (const registry::KVPair& kv : list) servers.push_back({kv.Key, kv.Value});
  return servers;
}

// One watcher queue of the discovery, drained by a thread of its own.
class Subscription {
 public:
  Subscription(std::shared_ptr<registry::ConsulDiscovery> discovery,
               std::function<void(std::vector<rpc::ServerEntry>)> onChange)
      : discovery_(std::move(discovery)), queue_(discovery_->WatchService()) {
    // The thread captures its own copies of the queue, flag and callback, never `this`, so it can
    // finish after a detach has let the object be destroyed.
    thread_ = std::thread([queue = queue_, stopped = stopped_, onChange = std::move(onChange)] {
      while (std::optional<registry::ServerList> list = queue->Pop()) {
        if (stopped->load()) break;
        onChange(entries(*list));
      }
    });
  }

  ~Subscription() {
    // Set before the queue is removed, so a list popped from here on is discarded instead of
    // delivered.
    stopped_->store(true);
    discovery_->RemoveWatcher(queue_);  // wakes the thread
    // Dropped from inside the callback (the handle went away meanwhile): the
    // thread ends by itself once the callback returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      // Waits for a callback in progress, so the dropping thread must not hold a lock that
      // callback needs, or both block forever.
      thread_.join();
    }
  }

 private:
  const std::shared_ptr<registry::ConsulDiscovery> discovery_;
  const std::shared_ptr<registry::ServerListQueue> queue_;
  const std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

class RegistryDiscovery final : public rpc::Discovery {
 public:
  explicit RegistryDiscovery(std::shared_ptr<registry::ConsulDiscovery> discovery)
      : discovery_(std::move(discovery)) {}

  std::vector<rpc::ServerEntry> GetServices() override { return entries(discovery_->GetServices()); }

  std::shared_ptr<void> Subscribe(std::function<void(std::vector<rpc::ServerEntry>)> onChange) override {
    return std::make_shared<Subscription>(discovery_, std::move(onChange));
  }

  void Close() override { discovery_->Close(); }

 private:
  const std::shared_ptr<registry::ConsulDiscovery> discovery_;
};

}  // namespace

Result<std::shared_ptr<rpc::Discovery>> NewRegistryDiscovery(const std::string& serviceName,
                                                             const std::string& consulAddr,
                                                             registry::DiscoveryOptions options) {
  auto discovery = registry::ConsulDiscovery::New(platform::Settings().RegistryBasePath, serviceName, {consulAddr}, options);
  // A failed listing is returned as the error, and no adapter is built.
  if (!discovery.ok()) return discovery.error();
  return std::shared_ptr<rpc::Discovery>(std::make_shared<RegistryDiscovery>(std::move(discovery.value())));
}

}  // namespace hp::micros_common
