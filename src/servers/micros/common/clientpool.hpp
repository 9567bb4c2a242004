#pragma once
// The client pool: one call handle per peer service name, backed by the
// peer's registry discovery, or by the fixed fallback server when the
// registry cannot be read. An entry is dropped when a call on it fails or one
// of its connections closes; the next call opens a fresh one.
//
// Lock order: a connection's lock, then the client pool lock (the close hook
// drops entries). Nothing is done under the client pool lock but reading and
// changing the map: no connection lock, no discovery pool lock, no registry
// request; handles are closed in the background.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/settings.hpp"
#include "rpc/client.hpp"
#include "rpc/task.hpp"
#include "servers/micros/common/clientevent.hpp"
#include "servers/micros/common/name_locks.hpp"
#include "utils/error.hpp"

namespace hp::micros_common {

// One pool entry.
struct rpc_client {
  std::shared_ptr<rpc::Client> xclient;   // callers may still hold it after the entry is dropped
  std::shared_ptr<client_event> plugin;  // none for a fallback handle

  // Unregisters the plugin first, so that closing this handle's connections
  // never drops a newer entry of the same name; then closes the handle once
  // the calls under way on it (other users' among them) have their answers.
  void close();
};

class clientpool {
 public:
  // The handle of `serviceName`; never fails. A name's first call opens the
  // entry off the I/O threads (the registry request blocks); concurrent first
  // calls for one name share that opening, calls for other names go on. Once
  // the entry exists this completes without waiting.
  rpc::Task<std::shared_ptr<rpc::Client>> GetClient(std::string serviceName, std::string consulAddr);
  // Drops the entry of `serviceName`, if any, and closes its handle in the
  // background. Safe under a connection's lock.
  void RemoveClient(const std::string& serviceName);

 private:
  static rpc::Task<rpc_client> openConnection(std::string serviceName, std::string consulAddr);
  std::shared_ptr<rpc::Client> find(const std::string& serviceName);

  std::mutex lock;
  std::map<std::string, rpc_client> clients;  // guarded by lock
  NameLocks opening;
};

// The process-wide client pool.
clientpool& GetClientPool();

namespace detail {
void callFailed(const std::string& serviceName, std::string_view failureLine, const Error& err);
}  // namespace detail

// Calls `method` of peer `serviceName` through the pool and decodes the answer
// into `reply`. A failure is logged at debug level as `failureLine` (its %v
// is the error) and drops the peer's entry, so the next call opens a fresh
// handle.
template <class Req, class Rep>
rpc::Task<Error> CallPeer(std::string serviceName, std::string method, Req request, Rep& reply,
                          std::string failureLine) {
  std::shared_ptr<rpc::Client> client = co_await GetClientPool().GetClient(serviceName, platform::Settings().ConsulAgent);
  Error err = co_await client->Call(std::move(method), request, reply);
  if (err) detail::callFailed(serviceName, failureLine, err);
  co_return err;
}

// As CallPeer, for a call with effects (rpc::Client::Apply): it waits past
// the call limit for the peer's answer and is never sent twice.
template <class Req, class Rep>
rpc::Task<rpc::Effect> ApplyPeer(std::string serviceName, std::string method, Req request, Rep& reply,
                                 std::string failureLine) {
  std::shared_ptr<rpc::Client> client = co_await GetClientPool().GetClient(serviceName, platform::Settings().ConsulAgent);
  rpc::Effect effect = co_await client->Apply(std::move(method), request, reply);
  if (effect) detail::callFailed(serviceName, failureLine, effect.error);
  co_return effect;
}

// As CallPeer, as a one-way call: done once the request is written.
template <class Req>
rpc::Task<Error> SendPeer(std::string serviceName, std::string method, Req request, std::string failureLine) {
  std::shared_ptr<rpc::Client> client = co_await GetClientPool().GetClient(serviceName, platform::Settings().ConsulAgent);
  Error err = co_await client->Send(std::move(method), request);
  if (err) detail::callFailed(serviceName, failureLine, err);
  co_return err;
}

}  // namespace hp::micros_common
