/*
 * Answers the RPC operations of six peer services and registers them on a server. RegisterAll
 * binds the methods to one shared Peers object, puts the fault switches in front of each service
 * when it is given any, and then hands the services over. An operation that needs the store runs
 * the blocking call through RunBlocking, suspends until the result is back and fills the reply
 * from it; a store error becomes the operation's own error. GetTasksRewards and GetProduct answer
 * from the in-memory sandbox alone. Both members are const, so state that changes between calls
 * lives behind the store pointer.
 */
#include "peers.hpp"

#include <utility>

#include "faults.hpp"
#include "log/logger.hpp"
#include "rpc/runtime.hpp"
#include "rpc/service.hpp"
#include "utils/json.hpp"

namespace hp::devplatform {

using item_inventory::proto::ItemPack;

// Stops at the first failed registration and returns its error; services registered before it stay
// on the server. A null `faults` leaves the services ungated and adds no further service.
Error Peers::RegisterAll(rpc::Server& server, const std::shared_ptr<Peers>& peers,
                         const std::shared_ptr<Faults>& faults) {
  rpc::Service dbengine;
  dbengine.Method("Execute", peers, &Peers::Execute);
  rpc::Service platformconfig;
  platformconfig.Method("GetConfig", peers, &Peers::GetConfig).Method("SetConfig", peers, &Peers::SetConfig);
  rpc::Service task;
  task.Method("CreateUserTasks", peers, &Peers::CreateUserTasks)
      .Method("IsTasksFinished", peers, &Peers::IsTasksFinished)
      .Method("GetTasksRewards", peers, &Peers::GetTasksRewards)
      .Method("ClaimTaskRewards", peers, &Peers::ClaimTaskRewards)
      .Method("FinishUserTasks", peers, &Peers::FinishUserTasks);
  rpc::Service inventory;
  inventory.Method("AddItems", peers, &Peers::AddItems).Method("GetUserItems", peers, &Peers::GetUserItems);
  rpc::Service notification;
  notification.Method("AddNotification", peers, &Peers::AddNotification);
  rpc::Service core;
  core.Method("GetProduct", peers, &Peers::GetProduct);

  // The order must follow kPeerNames, because names and services are paired by index: entry 3 is
  // `inventory`, registered as "item_inventory". The assertion below compares the lengths alone,
  // so swapping two entries would still compile and put methods under the wrong name.
  rpc::Service services[] = {std::move(dbengine),  std::move(platformconfig), std::move(task),
                             std::move(inventory), std::move(notification),   std::move(core)};
  static_assert(std::size(services) == std::size(kPeerNames));
  for (size_t i = 0; i < std::size(services); ++i) {
    // Gating has to come before Register, which takes the service by move and leaves nothing here
    // to gate.
    if (faults) faults->Gate(std::string(kPeerNames[i]), services[i]);
    if (Error err = server.Register(std::string(kPeerNames[i]), std::move(services[i]), "")) return err;
  }
  return faults ? faults->Register(server) : Error();
}

rpc::Task<Error> Peers::Execute(rpc::Context&, const dbengine::proto::Request& req, dbengine::proto::Response& reply) {
  // The lambda captures by reference and runs on another thread. That works because this coroutine
  // stays suspended, with its frame alive, until the call is done; `req` must likewise outlive the
  // whole task. The other store operations follow the same pattern.
  auto running = rpc::RunBlocking([&] { return store_->Execute(req.Name); });
  Result<std::string> answer = co_await std::move(running);
  if (!answer.ok()) {
    log::Release("dbengine.Execute refused [%s]: %v", req.Name, answer.error());
    co_return answer.error();
  }
  // Logged before the next line moves the string out, or the log would show a moved-from value.
  log::Release("dbengine.Execute [%s] -> %s", req.Name, answer.value());
  reply.Data = std::move(answer.value());
  co_return Error();
}

rpc::Task<Error> Peers::GetConfig(rpc::Context&, const platformconfig::proto::Request& req,
                                  platformconfig::proto::Response& reply) {
  auto running = rpc::RunBlocking([&] { return store_->GetConfig(req.Name); });
  Result<std::string> value = co_await std::move(running);
  // A name that was never stored is no error: the store gives an empty string, which goes out as
  // empty Data.
  if (!value.ok()) co_return value.error();
  log::Release("platformconfig.GetConfig %s -> %d bytes", req.Name, value.value().size());
  reply.Data = std::move(value.value());
  co_return Error();
}

rpc::Task<Error> Peers::SetConfig(rpc::Context&, const platformconfig::proto::Request& req,
                                  platformconfig::proto::Response&) {
  auto running = rpc::RunBlocking([&] { return store_->SetConfig(req.Name, req.Value); });
  Error err = co_await std::move(running);
  // Logs the value's size and not the value, on success and on failure alike.
  log::Release("platformconfig.SetConfig %s (%d bytes)%s", req.Name, req.Value.size(), err ? " failed" : "");
  co_return err;
}

rpc::Task<Error> Peers::CreateUserTasks(rpc::Context&, const task::proto::Request& req, task::proto::Response& reply) {
  auto running = rpc::RunBlocking([&] { return store_->CreateUserTasks(req.UserId, req.Tasks); });
  Error err = co_await std::move(running);
  log::Release("task.CreateUserTasks userId[%d] tasks%v%s", req.UserId, req.Tasks, err ? " failed" : "");
  // Success mirrors the returned error, so the two cannot disagree.
  reply.Success = !err;
  co_return err;
}

rpc::Task<Error> Peers::IsTasksFinished(rpc::Context&, const task::proto::Request& req, task::proto::Response& reply) {
  auto running = rpc::RunBlocking([&] { return store_->IsTasksFinished(req.UserId, req.Tasks); });
  Result<bool> finished = co_await std::move(running);
  if (!finished.ok()) co_return finished.error();
  log::Release("task.IsTasksFinished userId[%d] tasks%v -> %v", req.UserId, req.Tasks, finished.value());
  // Unfinished tasks are a normal answer, Success false with no error; an error means that the
  // store could not be read. An empty task list gives true.
  reply.Success = finished.value();
  co_return Error();
}

// Looks rewards up without checking the user or whether the tasks are finished or claimed, and
// changes nothing; ClaimTaskRewards is the one that grants. No worker thread is needed, as the
// sandbox is in memory and const.
rpc::Task<Error> Peers::GetTasksRewards(rpc::Context&, const task::proto::Request& req, task::proto::Response& reply) {
  reply.Items = List<ItemPack>::MakeEmpty();
  for (int64_t id : req.Tasks) {
    // Ids without an entry are skipped, and a repeated id adds its rewards again: with task 1
    // giving two items, Tasks {1, 1} yields four.
    if (auto it = sandbox_.taskRewards.find(id); it != sandbox_.taskRewards.end()) {
      for (const ItemPack& item : it->second) reply.Items.push_back(item);
    }
  }
  reply.Success = true;
  co_return Error();
}

rpc::Task<Error> Peers::ClaimTaskRewards(rpc::Context&, const task::proto::Request& req, task::proto::Response& reply) {
  auto running =
      rpc::RunBlocking([&] { return store_->ClaimTaskRewards(req.UserId, req.Tasks, sandbox_.taskRewards); });
  Result<List<ItemPack>> items = co_await std::move(running);
  if (!items.ok()) co_return items.error();
  log::Release("task.ClaimTaskRewards userId[%d] tasks%v -> %v", req.UserId, req.Tasks, items.value());
  reply.Items = std::move(items.value());
  // Success is true even when nothing could be claimed; the caller tells that from an empty Items
  // list.
  reply.Success = true;
  co_return Error();
}

rpc::Task<Error> Peers::FinishUserTasks(rpc::Context&, const Request_FinishUserTasks& req,
                                        Response_FinishUserTasks& reply) {
  auto running = rpc::RunBlocking([&] { return store_->FinishUserTasks(req.UserId, req.Tasks); });
  Result<List<int64_t>> finished = co_await std::move(running);
  if (!finished.ok()) co_return finished.error();
  log::Release("task.FinishUserTasks userId[%d] -> %v", req.UserId, finished.value());
  // Holds the tasks this call finished, leaving out those finished earlier.
  reply.Finished = std::move(finished.value());
  co_return Error();
}

rpc::Task<Error> Peers::AddItems(rpc::Context&, const item_inventory::proto::Request_AddItems& req,
                                 item_inventory::proto::Response_AddItems& reply) {
  auto running = rpc::RunBlocking([&] { return store_->AddItems(req); });
  Error err = co_await std::move(running);
  log::Release("item_inventory.AddItems userId[%d] items%v logType[%d] desc[%s]%s", req.UserId, req.Items,
               req.LogType, req.Desc, err ? " failed" : "");
  reply.Success = !err;
  co_return err;
}

rpc::Task<Error> Peers::GetUserItems(rpc::Context&, const Request_GetUserItems& req, Response_GetUserItems& reply) {
  auto running = rpc::RunBlocking([&] { return store_->GetUserItems(req.UserId); });
  Result<List<Grant>> grants = co_await std::move(running);
  if (!grants.ok()) co_return grants.error();
  reply.Grants = std::move(grants.value());
  co_return Error();
}

rpc::Task<Error> Peers::AddNotification(rpc::Context&, const notification::proto::Request_AddNotification& req,
                                        notification::proto::Response& reply) {
  auto running = rpc::RunBlocking([&] { return store_->AddNotification(req); });
  Error err = co_await std::move(running);
  log::Release("notification.AddNotification userId[%d] id[%d] data[%s]%s", req.UserId, req.NotificationId, req.Data,
               err ? " failed" : "");
  // On failure RetCode keeps the value the reply came with, and 1 is set just for a stored
  // notification.
  if (err) co_return err;
  reply.RetCode = 1;
  co_return Error();
}

rpc::Task<Error> Peers::GetProduct(rpc::Context&, const coreservice::client::Request& req,
                                   coreservice::client::Reply& reply) {
  coreservice::client::Shop_req shop;
  // The product request is itself JSON text inside Data, so it is decoded here a second time, and
  // the prefix tells this failure from one of the outer message.
  if (Error err = utils::ReadJSON(req.Data, shop)) co_return Error("GetProduct: " + err.message());
  auto it = sandbox_.products.find(shop.ProductID);
  log::Release("Server.GetProduct %s -> %s", shop.ProductID, it == sandbox_.products.end() ? "not found" : "found");
  if (it == sandbox_.products.end()) co_return Error();  // RetCode 0: no such product
  reply.Resp.RetCode = 1;
  // The product goes back as JSON text in Resp.Data, and a failure to write it becomes the
  // operation's error.
  co_return utils::WriteJSON(it->second, reply.Resp.Data);
}

}  // namespace hp::devplatform
