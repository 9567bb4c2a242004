// The receiver's five operations, called over RPC as other services call them.
#include <gtest/gtest.h>

#include <thread>

#include "rpc/client.hpp"
#include "rpc/runtime.hpp"
#include "rpc/server.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/manager.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable_service.hpp"
#include "support/fake_peers.hpp"

namespace hp::highly_profitable::handler {
namespace {

using proto::Request;
using proto::Response;

const std::string kConfig =
    R"([{"ProductId":"p1","Tasks":[11],"PaidRewards":[{"ItemId":1,"Count":10}],"SuccessRewards":[{"ItemId":2,"Count":1}]}])";

// The peers, the receiver registered as "highly_profitable", and a caller.
class Service : public ::testing::Test {
 protected:
  // Made once and kept: the receiver and the peer connections outlive a run.
  static void SetUpTestSuite() {
    users += 10000;  // fresh users on every run (--gtest_repeat)
    if (peers) return;
    peers = new testing::FakePeers();
    peers->SetConfigEntry(kConfigName, kConfig);
    // Nobody has a record; writes are accepted.
    peers->SetExecute([](const std::string&) { return Result<std::string>(std::string("[]")); });
    server = new rpc::Server();
    server->Register("highly_profitable", NewService(GetInstance()), "");
    std::thread([] { server->Serve("tcp", "127.0.0.1:0"); }).detach();
    while (server->Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client = rpc::Client::New("highly_profitable", rpc::FailMode::Failtry, rpc::SelectMode::RandomSelect,
                              rpc::NewFixedDiscovery("tcp@127.0.0.1:" + std::to_string(server->Port()), ""));
  }
  static void TearDownTestSuite() { EXPECT_TRUE(getManager()->Drain(std::chrono::seconds(10))); }

  static Response call(const std::string& method, Request req) {
    Response reply;
    Error err = rpc::SyncWait(client->Call(method, req, reply));
    EXPECT_FALSE(err) << err.message();
    return reply;
  }

  static inline int64_t users = -10000;  // added to every user id; 0 on the first run
  static inline testing::FakePeers* peers;
  static inline rpc::Server* server;
  static inline std::shared_ptr<rpc::Client> client;
};

TEST_F(Service, SayHello) {
  struct Case {
    std::string name;
    std::string data;
  };
  for (const Case& c : {Case{"world", "Hello from highly_profitable:world"}, Case{"", "Hello from highly_profitable:"}}) {
    Response expected;
    expected.Data = c.data;
    EXPECT_EQ(call("SayHello", {c.name, 7}), expected);
  }
}

// The load test's hot paths complete inline, without a hand-off or a peer call.
TEST_F(Service, HotPathsCompleteInline) {
  call("GetHighlyProfitableActivity", {"", users + 4004});  // cached from here on
  rpc::Context ctx;
  Response hello;
  viewReply view;
  auto sayHello = GetInstance()->SayHello(ctx, {"x", 0}, hello);
  auto getView = GetInstance()->GetHighlyProfitableActivity(ctx, {"", users + 4004}, view);
  EXPECT_TRUE(sayHello.done());
  EXPECT_TRUE(getView.done());
  ASSERT_TRUE(view.view);
  EXPECT_EQ(view.view->schedule, 1);
}

TEST_F(Service, FirstViewLoadsTheUserAndWritesTheFirstRecord) {
  ASSERT_TRUE(getManager()->Drain(std::chrono::seconds(5)));  // earlier tests' background writes
  peers->ClearReceived();
  Response reply = call("GetHighlyProfitableActivity", {"", users + 1001});
  EXPECT_FALSE(reply.Success);
  EXPECT_EQ(reply.Data, "");
  EXPECT_TRUE(reply.Items.IsNil());
  EXPECT_EQ(reply.List.Schedule, 1);
  ASSERT_EQ(reply.List.Tasks.size(), 1u);
  EXPECT_EQ(reply.List.Tasks[0]->ProductId, "p1");
  ASSERT_TRUE(getManager()->Drain(std::chrono::seconds(5)));
  const auto batches = peers->Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_NE(batches[1].find("set @UserID=" + std::to_string(users + 1001) + "; declare @Schedule INT; set @Schedule=1; declare @Status TINYINT; "
                            "set @Status=0;"),
            std::string::npos)
      << batches[1];
}

TEST_F(Service, ActivateFinishClaim) {
  peers->SetTask(11, true, {{5, 2, 0}});
  EXPECT_TRUE(call("ActivationHighlyProfitableNotification", {"", users + 2002}).Success);
  EXPECT_FALSE(call("ActivationHighlyProfitableNotification", {"", users + 2002}).Success);
  EXPECT_EQ(call("OnUserFinishedRelativeTask", {"", users + 2002}), Response{});
  Response claimed = call("ClaimHighlyProfitableAward", {"", users + 2002});
  EXPECT_TRUE(claimed.Success);
  EXPECT_EQ(claimed.Items.size(), 2u);  // item 5 from the task, item 2 from the stage
  EXPECT_EQ(call("GetHighlyProfitableActivity", {"", users + 2002}).List.Schedule, 2);
}

TEST_F(Service, RefusedClaimOfAFreshUser) {
  Response reply = call("ClaimHighlyProfitableAward", {"", users + 3003});
  EXPECT_FALSE(reply.Success);
  EXPECT_TRUE(reply.Items.empty());
}

TEST_F(Service, AnyUserIdIsAUser) {
  for (int64_t userId : {-users, -users - 1}) {  // 0 and -1 on the first run
    SCOPED_TRACE(userId);
    EXPECT_EQ(call("GetHighlyProfitableActivity", {"", userId}).List.Schedule, 1);
    EXPECT_TRUE(call("ActivationHighlyProfitableNotification", {"", userId}).Success);
  }
}

}  // namespace
}  // namespace hp::highly_profitable::handler
