/*
 * Serves six fake peer services from one RPC server that runs on a thread of its own. The test's
 * setters write canned answers into a shared State, the service methods read them and append each
 * request to a record there, and the getters hand out copies of those records. The test thread and
 * the server both touch State, so its mutex guards every access to it. State belongs to the fake
 * and a Serving to one run, so Stop and Start replace the server while answers and records stay.
 */
#include "support/fake_peers.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "rpc/server.hpp"
#include "servers/micros/dbengine/proto/records.hpp"
#include "utils/json.hpp"

namespace hp::testing {

using item_inventory::proto::ItemPack;

// The answers, the records of what came in, and the peers' operations. None
// of the operations waits, so each answers inline.
struct FakePeers::State {
  mutable std::mutex mu;
  // Answers, guarded by mu.
  ExecuteAnswer execute = [](const std::string&) { return Result<std::string>(std::string()); };
  std::map<std::string, std::string> config;
  std::map<int64_t, std::pair<bool, List<ItemPack>>> tasks;  // task id: finished, rewards
  bool createUserTasksSuccess = true;
  bool addItemsSuccess = true;
  int64_t notificationRetCode = 1;
  std::map<std::string, coreservice::shop::Shop_Item> products;  // by product id
  std::map<std::string, std::string> errors;                     // peer: error message
  // Received, guarded by mu.
  std::vector<std::string> batches;
  std::vector<std::string> configReads;
  std::vector<platformconfig::proto::Request> setConfigCalls;
  std::vector<TaskCall> taskCalls;
  std::vector<item_inventory::proto::Request_AddItems> addItemsCalls;
  std::vector<notification::proto::Request_AddNotification> notifications;
  std::vector<coreservice::client::Request> coreRequests;

  // The error `peer` answers with; none while it is healthy. An operation
  // fills its reply first, so an error reply carries a body. Requires mu.
  Error failure(const std::string& peer) const {
    auto it = errors.find(peer);
    return it == errors.end() ? Error() : Error(it->second);
  }

  rpc::Task<Error> Execute(rpc::Context&, const dbengine::proto::Request& request, dbengine::proto::Response& reply) {
    ExecuteAnswer answerFor;
    {
      std::lock_guard lock(mu);
      batches.push_back(request.Name);
      // Copied under the lock, so SetExecute may replace the function while this call still runs
      // the one it took.
      answerFor = execute;
    }
    // Outside the lock: the answer may look at the fake itself.
    Result<std::string> answer = answerFor(request.Name);
    // Filled before the check, so an error answer goes out with a body too.
    reply.Data = answer.value();
    if (!answer.ok()) co_return answer.error();
    // failure() needs mu again. It runs after the answer, so an error that the answer itself sets
    // through SetError already counts for this call.
    std::lock_guard lock(mu);
    co_return failure("dbengine");
  }

  rpc::Task<Error> GetConfig(rpc::Context&, const platformconfig::proto::Request& request,
                             platformconfig::proto::Response& reply) {
    std::lock_guard lock(mu);
    configReads.push_back(request.Name);
    // An unknown name is no error: Data just stays as it came in.
    if (auto it = config.find(request.Name); it != config.end()) reply.Data = it->second;
    co_return failure("platformconfig");
  }

  rpc::Task<Error> SetConfig(rpc::Context&, const platformconfig::proto::Request& request,
                             platformconfig::proto::Response&) {
    std::lock_guard lock(mu);
    // Recorded before the error check, so a refused call still shows up in SetConfigCalls.
    setConfigCalls.push_back(request);
    if (Error err = failure("platformconfig")) co_return err;  // not stored
    config[request.Name] = request.Value;
    co_return Error();
  }

  // Records a task call and answers with the listed tasks' rewards, in order.
  task::proto::Response taskCall(std::string method, const task::proto::Request& request) {
    // Requires mu, which each of the four task methods takes before calling. It must not be locked
    // again here, as std::mutex is not recursive.
    taskCalls.push_back({std::move(method), request});
    task::proto::Response reply;
    reply.Success = true;
    reply.Items = List<ItemPack>::MakeEmpty();
    for (int64_t id : request.Tasks) {
      // An id without an entry adds nothing, and a repeated id adds its rewards again. With only
      // task 7 set to one reward, a request for 7, 9, 7 is answered with that reward twice.
      if (auto it = tasks.find(id); it != tasks.end()) {
        for (const ItemPack& item : it->second.second) reply.Items.push_back(item);
      }
    }
    return reply;
  }

  rpc::Task<Error> CreateUserTasks(rpc::Context&, const task::proto::Request& request, task::proto::Response& reply) {
    std::lock_guard lock(mu);
    reply = taskCall("CreateUserTasks", request);
    // Replaces the true that taskCall set; the items stay in the reply even when this is false.
    reply.Success = createUserTasksSuccess;
    co_return failure("task");
  }

  rpc::Task<Error> IsTasksFinished(rpc::Context&, const task::proto::Request& request, task::proto::Response& reply) {
    std::lock_guard lock(mu);
    reply = taskCall("IsTasksFinished", request);
    for (int64_t id : request.Tasks) {
      auto it = tasks.find(id);
      // Success starts as true from taskCall, so one unknown or unfinished id turns it false,
      // while a request that lists no tasks keeps it true.
      if (it == tasks.end() || !it->second.first) reply.Success = false;
    }
    co_return failure("task");
  }

  rpc::Task<Error> GetTasksRewards(rpc::Context&, const task::proto::Request& request, task::proto::Response& reply) {
    std::lock_guard lock(mu);
    reply = taskCall("GetTasksRewards", request);
    co_return failure("task");
  }

  rpc::Task<Error> ClaimTaskRewards(rpc::Context&, const task::proto::Request& request, task::proto::Response& reply) {
    std::lock_guard lock(mu);
    // Claiming leaves the entry in tasks as it was, so a second claim gets the same rewards.
    reply = taskCall("ClaimTaskRewards", request);
    co_return failure("task");
  }

  rpc::Task<Error> AddItems(rpc::Context&, const item_inventory::proto::Request_AddItems& request,
                            item_inventory::proto::Response_AddItems& reply) {
    std::lock_guard lock(mu);
    addItemsCalls.push_back(request);
    // A false here is a normal reply that says no. An error reply comes from failure() below, and
    // the two can be set independently.
    reply.Success = addItemsSuccess;
    co_return failure("item_inventory");
  }

  rpc::Task<Error> AddNotification(rpc::Context&, const notification::proto::Request_AddNotification& request,
                                   notification::proto::Response& reply) {
    std::lock_guard lock(mu);
    notifications.push_back(request);
    reply.RetCode = notificationRetCode;
    co_return failure("notification");
  }

  rpc::Task<Error> GetProduct(rpc::Context&, const coreservice::client::Request& request,
                              coreservice::client::Reply& reply) {
    std::lock_guard lock(mu);
    // Kept before the body is parsed, so a request with unreadable JSON is recorded as well.
    coreRequests.push_back(request);
    coreservice::client::Shop_req shop;
    // A parse error is returned ahead of any error set for "Server", and before the reply is
    // touched.
    if (Error err = utils::ReadJSON(request.Data, shop)) co_return err;
    if (auto it = products.find(shop.ProductID); it != products.end()) {
      reply.Resp.RetCode = 1;
      utils::WriteJSON(it->second, reply.Resp.Data);
    }
    co_return failure("Server");
  }
};

// One run of the server, from Start to Stop.
struct FakePeers::Serving {
  rpc::Server server;
  std::thread thread;
  std::atomic<bool> ended{false};
  Error error;  // why Serve returned; read once ended

  ~Serving() {
    // Shutdown has to come before join, as the thread ends only when Serve returns. The join has
    // to come before the members go, because the thread uses server, error and ended.
    server.Shutdown();
    thread.join();
  }
};

FakePeers::FakePeers(uint16_t port) : state_(std::make_shared<State>()), port_(port) { Start(); }

FakePeers::~FakePeers() { Stop(); }

uint16_t FakePeers::port() const { return port_; }

std::string FakePeers::ServerKey() const { return "tcp@127.0.0.1:" + std::to_string(port_); }

void FakePeers::Stop() { serving_.reset(); }

void FakePeers::Start() {
  // Ends the previous run first, so that its server is gone before the new one binds the same
  // port.
  Stop();
  // Held locally until the server listens; if Start throws, serving_ stays empty and the fake is
  // stopped.
  auto serving = std::make_unique<Serving>();
  rpc::Server& server = serving->server;
  const std::shared_ptr<State>& s = state_;
  rpc::Service dbengine, platformconfig, task, itemInventory, notification, core;
  // Each service is bound to the shared State rather than to this run, which is how a restarted
  // server finds the earlier answers and records.
  dbengine.Method("Execute", s, &State::Execute);
  platformconfig.Method("GetConfig", s, &State::GetConfig).Method("SetConfig", s, &State::SetConfig);
  task.Method("CreateUserTasks", s, &State::CreateUserTasks)
      .Method("IsTasksFinished", s, &State::IsTasksFinished)
      .Method("GetTasksRewards", s, &State::GetTasksRewards)
      .Method("ClaimTaskRewards", s, &State::ClaimTaskRewards);
  itemInventory.Method("AddItems", s, &State::AddItems);
  notification.Method("AddNotification", s, &State::AddNotification);
  core.Method("GetProduct", s, &State::GetProduct);
  server.Register("dbengine", std::move(dbengine), "");
  server.Register("platformconfig", std::move(platformconfig), "");
  server.Register("task", std::move(task), "");
  server.Register("item_inventory", std::move(itemInventory), "");
  server.Register("notification", std::move(notification), "");
  server.Register("Server", std::move(core), "");

  const std::string address = "127.0.0.1:" + std::to_string(port_);
  // The raw pointer stays good when the unique_ptr is moved into serving_, since the Serving
  // itself does not move and its destructor joins this thread.
  serving->thread = std::thread([s = serving.get(), address] {
    // The error is stored before the flag is raised, so a thread that sees ended as true can read
    // error without a lock.
    s->error = s->server.Serve("tcp", address);
    s->ended = true;
  });
  while (server.Port() == 0 && !serving->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above stops on a port or on the end of Serve, so a port that is still 0 means Serve
  // returned and its error can be read.
  if (server.Port() == 0) {
    // Copied out first, because the reset destroys the Serving that holds the error.
    const std::string why = serving->error.message();
    serving.reset();
    throw std::runtime_error("fake peers cannot listen on " + address + ": " + why);
  }
  // When the fake was built with port 0, this stores the port that was really bound, so port() and
  // ServerKey() report it and a later Start asks for the same one.
  port_ = server.Port();
  serving_ = std::move(serving);
}

void FakePeers::SetExecute(ExecuteAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->execute = std::move(answer);
}

void FakePeers::SetConfigEntry(const std::string& name, const std::string& value) {
  std::lock_guard lock(state_->mu);
  state_->config[name] = value;
}

void FakePeers::SetTask(int64_t taskId, bool finished, List<ItemPack> rewards) {
  std::lock_guard lock(state_->mu);
  // Replaces the whole entry: rewards from an earlier call for this task are dropped, not added
  // to.
  state_->tasks[taskId] = {finished, std::move(rewards)};
}

void FakePeers::SetCreateUserTasksSuccess(bool success) {
  std::lock_guard lock(state_->mu);
  state_->createUserTasksSuccess = success;
}

void FakePeers::SetAddItemsSuccess(bool success) {
  std::lock_guard lock(state_->mu);
  state_->addItemsSuccess = success;
}

void FakePeers::SetNotificationRetCode(int64_t retCode) {
  std::lock_guard lock(state_->mu);
  state_->notificationRetCode = retCode;
}

void FakePeers::SetProduct(const coreservice::shop::Shop_Item& item) {
  std::lock_guard lock(state_->mu);
  state_->products[item.ProductId] = item;
}

void FakePeers::SetError(const std::string& peer, const std::string& message) {
  std::lock_guard lock(state_->mu);
  if (message.empty()) {
    // Erased rather than set to an empty text, because failure() answers with an error for any
    // entry it finds.
    state_->errors.erase(peer);
  } else {
    state_->errors[peer] = message;
  }
}

std::vector<std::string> FakePeers::Batches() const {
  // The copy is made under the lock, so the caller can walk through it while further requests
  // arrive. The other getters work the same way.
  std::lock_guard lock(state_->mu);
  return state_->batches;
}

std::vector<std::string> FakePeers::ConfigReads() const {
  std::lock_guard lock(state_->mu);
  return state_->configReads;
}

std::vector<platformconfig::proto::Request> FakePeers::SetConfigCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->setConfigCalls;
}

std::vector<TaskCall> FakePeers::TaskCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->taskCalls;
}

std::vector<item_inventory::proto::Request_AddItems> FakePeers::AddItemsCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->addItemsCalls;
}

std::vector<notification::proto::Request_AddNotification> FakePeers::Notifications() const {
  std::lock_guard lock(state_->mu);
  return state_->notifications;
}

std::vector<coreservice::client::Request> FakePeers::CoreRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->coreRequests;
}

void FakePeers::ClearReceived() {
  // One lock covers all the lists, so no request can be recorded between two of the clears.
  // Entries stored by SetConfig calls remain, as they count as answers.
  std::lock_guard lock(state_->mu);
  state_->batches.clear();
  state_->configReads.clear();
  state_->setConfigCalls.clear();
  state_->taskCalls.clear();
  state_->addItemsCalls.clear();
  state_->notifications.clear();
  state_->coreRequests.clear();
}

}  // namespace hp::testing
