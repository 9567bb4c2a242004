#pragma once
// The RPC server: receivers registered by service name, served on one TCP
// port that also answers the JSON-RPC and HTTP gateways.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/service.hpp"
#include "utils/error.hpp"

namespace hp::rpc {

// Told of registrations, accepted connections and dispatched calls.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Error Register(const std::string& /*name*/, const std::string& /*metadata*/) { return {}; }
  virtual Error Unregister(const std::string& /*name*/) { return {}; }
  // False refuses the connection.
  virtual bool HandleConnAccept() { return true; }
  // Just before an operation runs.
  virtual void PreCall(std::string_view /*servicePath*/, std::string_view /*serviceMethod*/) {}
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void AddPlugin(std::shared_ptr<Plugin> plugin);
  // Makes `service`'s operations callable under `name` and tells the plugins.
  Error Register(const std::string& name, Service service, const std::string& metadata);

  // Listens on `address` (":port", "host:port"; port 0 picks one) and serves
  // until Shutdown() or a fatal accept failure; then unregisters every
  // receiver through the plugins. Fails at once when it cannot listen. After
  // an earlier Shutdown() it does not listen, only unregisters.
  Error Serve(std::string_view network, std::string_view address);
  // Stops accepting, waits (bounded) for running operations to finish, then
  // closes every connection; Serve() returns afterwards. Safe to call before
  // or while Serve() starts.
  void Shutdown();

  // The port being served, once listening; 0 before.
  uint16_t Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace hp::rpc
