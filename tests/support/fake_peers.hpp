#pragma once
// The six peer services of the activity, faked on one RPC server on
// 127.0.0.1: "dbengine", "platformconfig", "task", "item_inventory",
// "notification" and the core service "Server". They answer from canned
// values and keep every request they receive. On the default port 8600 they
// are the peers' fallback server, so calls reach them without a registry.
//
//   FakePeers peers;                           // serving on 127.0.0.1:8600
//   peers.SetTask(7, true, {{100, 2, 0}});
//   ... code under test ...
//   EXPECT_EQ(peers.AddItemsCalls().size(), 1);
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servers/coreservice/client/records.hpp"
#include "servers/coreservice/shop/records.hpp"
#include "servers/micros/item_inventory/proto/records.hpp"
#include "servers/micros/notification/proto/records.hpp"
#include "servers/micros/platformconfig/proto/records.hpp"
#include "servers/micros/task/proto/records.hpp"
#include "utils/error.hpp"

namespace hp::testing {

struct TaskCall {
  std::string Method;  // "CreateUserTasks", "IsTasksFinished", "GetTasksRewards" or "ClaimTaskRewards"
  task::proto::Request Request;
};

class FakePeers {
 public:
  // Serves on 127.0.0.1:`port` (0: any free port); throws std::runtime_error
  // when it cannot listen.
  explicit FakePeers(uint16_t port = 8600);
  ~FakePeers();
  FakePeers(const FakePeers&) = delete;
  FakePeers& operator=(const FakePeers&) = delete;

  uint16_t port() const;
  // "tcp@127.0.0.1:<port>", the key of a registry node record.
  std::string ServerKey() const;
  // Closes every connection and refuses new ones.
  void Stop();
  // Serves again on the same port, with the same answers and records.
  void Start();

  // Answers. Until set: dbengine answers "", platformconfig has no entries
  // (GetConfig answers ""), no task is finished or rewarded, AddItems and
  // CreateUserTasks succeed, AddNotification answers RetCode 1, and the core
  // service knows no product (RetCode 0).
  using ExecuteAnswer = std::function<Result<std::string>(const std::string& sql)>;
  void SetExecute(ExecuteAnswer answer);  // an error answer becomes an error reply
  // The value GetConfig answers for `name`; SetConfig calls change it too.
  void SetConfigEntry(const std::string& name, const std::string& value);
  // IsTasksFinished: Success when every listed task is finished.
  // GetTasksRewards and ClaimTaskRewards: the listed tasks' rewards in order.
  void SetTask(int64_t taskId, bool finished, List<item_inventory::proto::ItemPack> rewards);
  void SetCreateUserTasksSuccess(bool success);
  void SetAddItemsSuccess(bool success);
  void SetNotificationRetCode(int64_t retCode);
  // GetProduct of item.ProductId answers RetCode 1 and the item as JSON.
  void SetProduct(const coreservice::shop::Shop_Item& item);
  // Every call to `peer` (a service name above) answers with an error reply
  // carrying `message` and the reply body it would have sent (SetConfig then
  // stores nothing); an empty message ends that.
  void SetError(const std::string& peer, const std::string& message);

  // What the peers received, in arrival order.
  std::vector<std::string> Batches() const;  // dbengine: each SQL batch
  std::vector<std::string> ConfigReads() const;  // platformconfig: each GetConfig name
  std::vector<platformconfig::proto::Request> SetConfigCalls() const;
  std::vector<TaskCall> TaskCalls() const;
  std::vector<item_inventory::proto::Request_AddItems> AddItemsCalls() const;
  std::vector<notification::proto::Request_AddNotification> Notifications() const;
  std::vector<coreservice::client::Request> CoreRequests() const;  // "Server": message and body
  // Forgets what was received; answers stay.
  void ClearReceived();

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Serving;
  std::unique_ptr<Serving> serving_;
  uint16_t port_;
};

}  // namespace hp::testing
