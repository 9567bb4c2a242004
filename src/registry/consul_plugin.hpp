#pragma once
// The registry plugin of the RPC server: keeps the service's key/value records
// in Consul. Its base record and node records are time-limited writes bound to
// sessions with behaviour "delete", so they lapse once nobody renews them; the
// update task renews each node record and refreshes its call and connection
// rates. With a lease, a thread of its own renews the node record's session
// every third of the TTL, and each successful renewal extends the lease; the
// gauge hp_registry_lease_held reads 1 while it is valid, 0 otherwise.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "registry/consul_client.hpp"
#include "registry/lease.hpp"
#include "registry/meter.hpp"
#include "utils/error.hpp"

namespace hp::registry {

struct ConsulPluginOptions {
  std::string ServiceAddress;              // "tcp@ip:port": the server's identity in the registry
  std::vector<std::string> ConsulServers;  // registry addresses; exactly one is supported
  std::string BasePath;                    // the registry base path
  std::chrono::milliseconds UpdateInterval = std::chrono::seconds(10);
  // A time-limited write lives twice the interval; its session's TTL is half
  // of that (Consul invalidates a session within twice its TTL).
  std::chrono::milliseconds SessionTTL = std::chrono::seconds(10);
  // Extended by every renewal of a node record's session; none: not kept.
  std::shared_ptr<Lease> lease;
};

class ConsulRegisterPlugin {
 public:
  explicit ConsulRegisterPlugin(ConsulPluginOptions options);
  ~ConsulRegisterPlugin();  // stops the update task
  ConsulRegisterPlugin(const ConsulRegisterPlugin&) = delete;
  ConsulRegisterPlugin& operator=(const ConsulRegisterPlugin&) = delete;

  // Writes the base record with time limit (the first contact with the agent)
  // and starts the update task.
  Error Start();
  // Stops the update task; records lapse unless something else renews them.
  void Stop();

  // A receiver was registered: writes the base and service records, then the
  // node record with `metadata`, and remembers the name for the updates.
  Error Register(const std::string& name, const std::string& metadata);
  // A receiver was unregistered: forgets it, so no update round writes its
  // record again, and deletes its node record.
  Error Unregister(const std::string& name);

  // An accepted connection, counted in "connections"; it is always let through.
  void HandleConnAccept();
  // A call about to be dispatched, counted in "calls".
  void PreCall();

  // One round of the update task: renews every remembered node record with
  // the current rates, re-creating records that have lapsed.
  void Update();

 private:
  // Writes `value` to `key` bound to a renewed session; never writes the key
  // without its session. Sets *session (when given) to the session's id and
  // *renewedAt to when its renewal was sent.
  Error putWithTTL(const std::string& key, const std::string& value, std::string* session = nullptr,
                   std::chrono::steady_clock::time_point* renewedAt = nullptr);
  // Writes a node record and, on success, remembers its session for the
  // lease and extends the lease. With records_mu_ held.
  Error putNode(const std::string& key, const std::string& value);
  // Renews the node record's session: the lease thread's round. A session the
  // registry no longer knows ends the lease, and the record is written again.
  void renewLease(ConsulClient& client);
  void leaseLoop();
  // Writes the base record and the service record of `name` without limit.
  Error putPaths(const std::string& name);
  std::string nodeKey(const std::string& name) const;
  void updateLoop();
  // Waits `d` unless stopped meanwhile; false once stopping.
  bool waitFor(std::chrono::milliseconds d);

  ConsulPluginOptions options_;  // BasePath without its leading "/" once started
  std::unique_ptr<ConsulClient> client_;  // set by Start; serialises its own requests
  Meter calls_;
  Meter connections_;

  // Held across the agent requests of a registration, an unregistration and
  // an update round, so that none of them interleaves: a round that listed a
  // name before its unregistration would otherwise write its record again.
  std::mutex records_mu_;
  std::vector<std::pair<std::string, std::string>> services_;  // guarded by records_mu_: name, metadata; in registration order

  std::mutex session_mu_;
  std::string leaseSession_;  // guarded by session_mu_: the session of the last node record written

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  std::thread update_thread_;
  std::thread lease_thread_;  // with a lease; its requests never wait behind an update round's
};

}  // namespace hp::registry
