/*
 * Keeps one call handle per service name and replaces it after trouble. A lookup that misses
 * queues on the name's lock, looks again, then opens a handle from registry discovery or, failing
 * that, from the fixed server. Failed calls and closing connections both end in RemoveClient,
 * which unhooks the entry at once and leaves the closing to a worker.
 */
#include "servers/micros/common/clientpool.hpp"

#include "log/logger.hpp"
#include "rpc/runtime.hpp"
#include "servers/micros/common/discoverypool.hpp"

namespace hp::micros_common {
namespace {

rpc::ClientOptions peerOptions() { return rpc::ClientOptions{.CallTimeout = platform::Settings().PeerCallTimeout}; }

}  // namespace

clientpool& GetClientPool() {
  static clientpool* mgr = new clientpool;  // never destroyed: background closes may outlive main
  return *mgr;
}

// Both pointers are reset, so a second call finds nothing left to do.
void rpc_client::close() {
  if (plugin) {
    if (xclient) xclient->RemovePlugin(plugin);
    plugin.reset();
  }
  if (xclient) {
    xclient->CloseWhenIdle();  // other callers' calls under way still get their answers
    xclient.reset();
  }
}

std::shared_ptr<rpc::Client> clientpool::find(const std::string& serviceName) {
  std::lock_guard guard(lock);
  auto it = clients.find(serviceName);
  // The caller gets its own reference, so the handle stays valid even if the entry is removed
  // right after the lock is let go.
  return it == clients.end() ? nullptr : it->second.xclient;
}

rpc::Task<std::shared_ptr<rpc::Client>> clientpool::GetClient(std::string serviceName, std::string consulAddr) {
  if (std::shared_ptr<rpc::Client> client = find(serviceName)) co_return client;
  // Held until the coroutine ends, past the insertion below; let go earlier, a waiting call could
  // miss the entry and open a second handle.
  auto turn = co_await opening.For(serviceName).Lock();
  if (std::shared_ptr<rpc::Client> client = find(serviceName)) co_return client;  // opened while this call waited

  rpc_client entry = co_await openConnection(serviceName, std::move(consulAddr));
  std::shared_ptr<rpc::Client> client = entry.xclient;
  std::lock_guard guard(lock);
  clients[serviceName] = std::move(entry);
  co_return client;
}

void clientpool::RemoveClient(const std::string& serviceName) {
  std::lock_guard guard(lock);
  auto it = clients.find(serviceName);
  if (it == clients.end()) return;
  // Closing takes the handle's connection locks; this may run under one of them.
  rpc::RunOnWorker([entry = std::move(it->second)]() mutable { entry.close(); });
  // The worker already owns the moved contents, so this erases an emptied entry.
  clients.erase(it);
}

rpc::Task<rpc_client> clientpool::openConnection(std::string serviceName, std::string consulAddr) {
  if (std::shared_ptr<rpc::Discovery> discovery = co_await getDiscovery(serviceName, consulAddr)) {
    auto xclient = rpc::Client::New(serviceName, rpc::FailMode::Failtry, rpc::SelectMode::RandomSelect, discovery,
                                   peerOptions());
    auto plugin = newClientEvent(serviceName);
    xclient->AddPlugin(plugin);
    co_return rpc_client{std::move(xclient), std::move(plugin)};
  }
  log::Release("clientpool.openConnection [%s] [%s] failed", serviceName, consulAddr);
  // The handle keeps the one server for its whole life; closing the fixed
  // discovery leaves it untouched.
  std::shared_ptr<rpc::Discovery> fixed = rpc::NewFixedDiscovery(platform::Settings().PeerFallbackServer, "");
  auto xclient = rpc::Client::New(serviceName, rpc::FailMode::Failtry, rpc::SelectMode::RandomSelect, fixed,
                                   peerOptions());
  fixed->Close();
  // With no plugin, a closing connection leaves this entry in place; a failed call removes it, and
  // the next GetClient tries the registry again.
  co_return rpc_client{std::move(xclient), nullptr};
}

namespace detail {

void callFailed(const std::string& serviceName, std::string_view failureLine, const Error& err) {
  log::Debug(failureLine, err);
  GetClientPool().RemoveClient(serviceName);
}

}  // namespace detail
}  // namespace hp::micros_common
