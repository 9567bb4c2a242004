// The simulated peers as the service sees them: the service's own peer calls
// (and its stage record store) against dev-platform's receivers, served on the
// peers' fallback address with no registry, as the service falls back to it.
#include "peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "rpc/client.hpp"
#include "rpc/runtime.hpp"
#include "rpc/server.hpp"
#include "servers/coreservice/shop/shop.hpp"
#include "servers/micros/dbengine/proto/dbengine.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_record_store.hpp"
#include "servers/micros/item_inventory/proto/item_inventory.hpp"
#include "servers/micros/notification/proto/notification.hpp"
#include "servers/micros/platformconfig/proto/platformconfig.hpp"
#include "servers/micros/task/proto/task.hpp"
#include "support/process.hpp"

namespace hp::devplatform {
namespace {

using namespace std::chrono_literals;
using item_inventory::proto::ItemPack;

// Names the element type once, so a test can pass bare triples such as {1001, 50, 0}. The
// parentheses of the call also keep the commas inside the braces from splitting the arguments of a
// gtest macro.
List<ItemPack> items(std::initializer_list<ItemPack> list) { return List<ItemPack>(list); }

// Every test gets a fresh fixture, with its own directory, database and server, so user ids may
// repeat between tests without records leaking over. The port is fixed, so two of these tests
// cannot serve on one machine at the same time.
class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Sandbox> sandbox = LoadSandbox(testing::SourcePath("tools/dev-platform/sandbox"));
    ASSERT_TRUE(sandbox.ok()) << sandbox.error().message();
    // The store is a file rather than memory because GrantsAndNotificationsAreRecorded opens the
    // same file a second time to read a table directly.
    auto store = PlatformStore::Open(dir_ / "platform.sqlite");
    ASSERT_TRUE(store.ok()) << store.error().message();
    // The handlers are registered before the serving thread starts, so no call can arrive ahead of
    // them. A true result means failure, hence ASSERT_FALSE. The sandbox is moved into the Peers
    // object and must not be used afterwards.
    ASSERT_FALSE(Peers::RegisterAll(server_, std::make_shared<Peers>(store.value(), std::move(sandbox.value()))));
    serving_ = std::thread([this] { server_.Serve("tcp", "127.0.0.1:8600"); });
    // The thread may not be listening yet when its constructor returns. Without this wait the
    // first call of a test would race with the opening of the port.
    ASSERT_TRUE(testing::WaitForPort("127.0.0.1", 8600, 5s));
  }

  void TearDown() override {
    // Shutdown has to come before join: Serve holds the thread until the server is stopped, so
    // joining first would wait forever.
    server_.Shutdown();
    serving_.join();
  }

  // An administrative method, called directly.
  template <class Req, class Reply>
  Reply admin(const std::string& service, const std::string& method, const Req& request) {
    // Fixed discovery names the one server directly, so no registry is consulted here either.
    auto client = rpc::Client::New(service, rpc::FailMode::Failtry, rpc::SelectMode::RandomSelect,
                                   rpc::NewFixedDiscovery("127.0.0.1:8600", ""));
    Reply reply;
    // SyncWait blocks until the call is over, which keeps the references to request and reply
    // valid throughout. EXPECT is used because gtest's ASSERT macros cannot stand in a function
    // that returns a value; after a failed call the caller gets whatever reply holds.
    EXPECT_FALSE(rpc::SyncWait(client->Call(method, request, reply)));
    client->Close();
    return reply;
  }

  // The braces build the request from the user id alone. Tests index into the result, so they
  // depend on grants coming back in the order they were made.
  List<Grant> grants(int64_t userId) {
    return admin<Request_GetUserItems, Response_GetUserItems>("item_inventory", "GetUserItems", {userId}).Grants;
  }

  // Declared first and so destroyed last: the directory with the database outlives the server and
  // its store.
  testing::TempDir dir_;
  rpc::Server server_;
  std::thread serving_;
};

TEST_F(PeersTest, TasksAreCreatedFinishedAndClaimedOnce) {
  const List<int64_t> stage1{101, 102};
  // What tasks 101 and 102 pay together. The figures come from the sandbox directory loaded in
  // SetUp, so a change of the rewards there must be repeated here.
  const List<ItemPack> rewards = items({{1001, 50, 0}, {2001, 1, 0}});
  EXPECT_EQ(rpc::SyncWait(task::proto::GetTasksRewards(stage1)), rewards);
  EXPECT_EQ(rpc::SyncWait(task::proto::GetTasksRewards({999})), List<ItemPack>::MakeEmpty()) << "unknown task";

  EXPECT_FALSE(rpc::SyncWait(task::proto::CreateUserTasks(1001, stage1))) << "created";
  EXPECT_FALSE(rpc::SyncWait(task::proto::IsTasksFinished(1001, stage1)).value());
  // Claiming too early yields nothing and must not use up the claim, since the same call further
  // down still has to return the full rewards.
  EXPECT_TRUE(rpc::SyncWait(task::proto::ClaimTaskRewards(1001, stage1)).items.empty()) << "nothing finished yet";

  // An empty task list finishes all open tasks of the user; the reply names the tasks that this
  // call finished.
  auto finished = admin<Request_FinishUserTasks, Response_FinishUserTasks>("task", "FinishUserTasks", {1001, {}});
  EXPECT_EQ(finished.Finished, stage1);
  EXPECT_TRUE(rpc::SyncWait(task::proto::IsTasksFinished(1001, stage1)).value());
  EXPECT_FALSE(rpc::SyncWait(task::proto::IsTasksFinished(1002, stage1)).value()) << "another user's tasks";
  // Task 101 is finished by now, but 201 does not exist for this user, and one such task makes the
  // whole answer false.
  EXPECT_FALSE(rpc::SyncWait(task::proto::IsTasksFinished(1001, {101, 201})).value()) << "a task never created";

  EXPECT_EQ(rpc::SyncWait(task::proto::ClaimTaskRewards(1001, stage1)).items, rewards);
  EXPECT_TRUE(rpc::SyncWait(task::proto::ClaimTaskRewards(1001, stage1)).items.empty()) << "claimed once only";

  // The claim itself grants the items. Of the three claims only the second paid out, so there are
  // two grants; a repeated payout would make it four.
  const List<Grant> granted = grants(1001);
  ASSERT_EQ(granted.size(), 2u);
  EXPECT_EQ(granted[0].ItemId, 1001);
  EXPECT_EQ(granted[0].Count, 50);
  EXPECT_EQ(granted[1].ItemId, 2001);
  EXPECT_EQ(granted[1].Desc, kTaskRewardsDesc);
}

TEST_F(PeersTest, FinishingNamedTasksLeavesTheOthersOpen) {
  ASSERT_FALSE(rpc::SyncWait(task::proto::CreateUserTasks(7, {301, 302, 303}))) << "created";
  // Naming 302 finishes that task alone. The later call with an empty list then reports 301 and
  // 303 but not 302, because 302 was no longer open.
  auto finished = admin<Request_FinishUserTasks, Response_FinishUserTasks>("task", "FinishUserTasks", {7, {302}});
  EXPECT_EQ(finished.Finished, List<int64_t>({302}));
  EXPECT_FALSE(rpc::SyncWait(task::proto::IsTasksFinished(7, {301, 302, 303})).value());
  finished = admin<Request_FinishUserTasks, Response_FinishUserTasks>("task", "FinishUserTasks", {7, {}});
  EXPECT_EQ(finished.Finished, List<int64_t>({301, 303}));
  EXPECT_TRUE(rpc::SyncWait(task::proto::IsTasksFinished(7, {301, 302, 303})).value());
}

TEST_F(PeersTest, TheServicesStageRecordStoreWorksAgainstTheSimulatedGateway) {
  Result<highly_profitable::proto::UserStageInfo> info =
      rpc::SyncWait(highly_profitable::transHighlyProfitableGetUserStageInfo(1001));
  ASSERT_TRUE(info.ok()) << info.error().message();
  // A user without a saved record reads as {0, 0} and not as an error. The save of 2 and 1 below
  // must then come back in the same order.
  EXPECT_EQ(info.value(), (highly_profitable::proto::UserStageInfo{0, 0}));

  EXPECT_FALSE(rpc::SyncWait(highly_profitable::transHighlyProfitableSaveStageRecord(1001, 2, 1)));
  info = rpc::SyncWait(highly_profitable::transHighlyProfitableGetUserStageInfo(1001));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info.value(), (highly_profitable::proto::UserStageInfo{2, 1}));

  // The gateway turns this query down, and the refusal has to reach the caller as a failed Result
  // rather than as text that looks like data.
  Result<std::string> refused = rpc::SyncWait(dbengine::proto::Execute("select * from stage_record"));
  EXPECT_FALSE(refused.ok()) << "an error reply, not an answer";
}

TEST_F(PeersTest, ConfigurationEntriesAreKept) {
  Result<std::string> value = rpc::SyncWait(platformconfig::proto::GetConfig("activity_highly_profitable"));
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(value.value(), "");
  rpc::SyncWait(platformconfig::proto::SetConfig("activity_highly_profitable", "[{\"ProductId\":\"p\"}]"));
  // SetConfig is one-way: stored some time after it was sent.
  EXPECT_TRUE(testing::Eventually(
      [] {
        // Until the write lands, a read still returns the old value, so a single read here would
        // fail at random. Each attempt asks the peer again.
        Result<std::string> v = rpc::SyncWait(platformconfig::proto::GetConfig("activity_highly_profitable"));
        return v.ok() && v.value() == "[{\"ProductId\":\"p\"}]";
      },
      5s));
}

TEST_F(PeersTest, GrantsAndNotificationsAreRecorded) {
  EXPECT_FALSE(rpc::SyncWait(item_inventory::proto::AddItems(5, items({{1001, 100, 0}, {3001, 1, 7}}),
                                                              "highly profitable award", 100)));
  // Each pack becomes a grant of its own, and the description and log type of the call are
  // repeated on it. The third number of a pack arrives as Day, so {3001, 1, 7} gives Day 7.
  const List<Grant> granted = grants(5);
  ASSERT_EQ(granted.size(), 2u);
  EXPECT_EQ(granted[1].ItemId, 3001);
  EXPECT_EQ(granted[1].Day, 7);
  EXPECT_EQ(granted[1].LogType, 100);
  EXPECT_EQ(granted[1].Desc, "highly profitable award");
  EXPECT_TRUE(grants(6).empty());

  EXPECT_FALSE(rpc::SyncWait(notification::proto::AddNotification(5, 46, R"({"Schedule":1})")));
  // Notifications are read straight from the database, through a second connection while the
  // server still runs. AddNotification has been awaited, so its row is already there and no
  // polling is needed.
  auto db = Database::Open(dir_ / "platform.sqlite");
  ASSERT_TRUE(db.ok());
  auto rows = db.value()->Query("SELECT UserId, NotificationId, Data FROM notification");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value().values.size(), 1u);
  // The numbers are spelled int64_t so that they become integer values of SqlValue, to match what
  // the query returns.
  EXPECT_EQ(rows.value().values[0], (std::vector<SqlValue>{int64_t{5}, int64_t{46}, R"({"Schedule":1})"}));
}

TEST_F(PeersTest, TheShopAnswersFromTheSandboxProducts) {
  coreservice::client::Response found = rpc::SyncWait(coreservice::shop::GetProduct(0, 0, "hp_stage_2")).Resp;
  EXPECT_EQ(found.RetCode, 1);
  // With exceptions turned off, text that is not JSON gives a discarded value. The is_object check
  // then fails and prints the text instead of ending the test with a throw.
  const auto product = nlohmann::json::parse(found.Data, nullptr, false);
  ASSERT_TRUE(product.is_object()) << found.Data;
  EXPECT_EQ(product["ProductId"], "hp_stage_2");
  EXPECT_EQ(product["Price"], 4.99);

  // Err tells whether the call went through, and RetCode carries the shop's own verdict. An
  // unknown product therefore leaves Err unset and shows only as a RetCode other than 1.
  coreservice::client::Answer missing = rpc::SyncWait(coreservice::shop::GetProduct(0, 0, "no_such_product"));
  EXPECT_FALSE(missing.Err) << "an unknown product is an answer";
  EXPECT_NE(missing.Resp.RetCode, 1);
  EXPECT_EQ(missing.Resp.Data, "");
}

}  // namespace
}  // namespace hp::devplatform
