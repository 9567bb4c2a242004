#pragma once
// The platform's six peer services, simulated: every operation of the
// activity's peers, answered from the sandbox and the store, plus the
// administrative methods of admin_records.hpp.
#include <memory>
#include <string_view>

#include "admin_records.hpp"
#include "rpc/context.hpp"
#include "rpc/server.hpp"
#include "rpc/task.hpp"
#include "sandbox.hpp"
#include "servers/coreservice/client/records.hpp"
#include "servers/micros/dbengine/proto/records.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "servers/micros/notification/proto/records.hpp"
#include "servers/micros/platformconfig/proto/records.hpp"
#include "servers/micros/task/proto/records.hpp"
#include "store.hpp"
#include "utils/error.hpp"

namespace hp::devplatform {

// The service names, as the registry lists them.
inline constexpr std::string_view kPeerNames[] = {"dbengine",       "platformconfig", "task",
                                                  "item_inventory", "notification",   "Server"};

class Faults;

// Store calls block on the file, so every operation runs them on the worker pool.
class Peers {
 public:
  Peers(std::shared_ptr<PlatformStore> store, Sandbox sandbox)
      : store_(std::move(store)), sandbox_(std::move(sandbox)) {}

  // Registers the six services on `server` under kPeerNames; with `faults`,
  // gated by its switches, which "devcontrol" sets.
  static Error RegisterAll(rpc::Server& server, const std::shared_ptr<Peers>& peers,
                           const std::shared_ptr<Faults>& faults = nullptr);

  // dbengine
  rpc::Task<Error> Execute(rpc::Context&, const dbengine::proto::Request& req, dbengine::proto::Response& reply);
  // platformconfig
  rpc::Task<Error> GetConfig(rpc::Context&, const platformconfig::proto::Request& req,
                             platformconfig::proto::Response& reply);
  rpc::Task<Error> SetConfig(rpc::Context&, const platformconfig::proto::Request& req,
                             platformconfig::proto::Response& reply);
  // task
  rpc::Task<Error> CreateUserTasks(rpc::Context&, const task::proto::Request& req, task::proto::Response& reply);
  rpc::Task<Error> IsTasksFinished(rpc::Context&, const task::proto::Request& req, task::proto::Response& reply);
  rpc::Task<Error> GetTasksRewards(rpc::Context&, const task::proto::Request& req, task::proto::Response& reply);
  rpc::Task<Error> ClaimTaskRewards(rpc::Context&, const task::proto::Request& req, task::proto::Response& reply);
  rpc::Task<Error> FinishUserTasks(rpc::Context&, const Request_FinishUserTasks& req, Response_FinishUserTasks& reply);
  // item_inventory
  rpc::Task<Error> AddItems(rpc::Context&, const item_inventory::proto::Request_AddItems& req,
                            item_inventory::proto::Response_AddItems& reply);
  rpc::Task<Error> GetUserItems(rpc::Context&, const Request_GetUserItems& req, Response_GetUserItems& reply);
  // notification
  rpc::Task<Error> AddNotification(rpc::Context&, const notification::proto::Request_AddNotification& req,
                                   notification::proto::Response& reply);
  // Server (the core service)
  rpc::Task<Error> GetProduct(rpc::Context&, const coreservice::client::Request& req,
                              coreservice::client::Reply& reply);

 private:
  const std::shared_ptr<PlatformStore> store_;
  const Sandbox sandbox_;  // read-only once made
};

}  // namespace hp::devplatform
