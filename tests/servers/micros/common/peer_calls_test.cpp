// The peer calls against the six fake peers. No registry runs, so every
// handle is the fallback one on 127.0.0.1:8600, where the fakes listen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/fake_clock.hpp"
#include "fixtures/log_capture.hpp"
#include "platform/settings.hpp"
#include "rpc/runtime.hpp"
#include "servers/coreservice/client/client.hpp"
#include "servers/coreservice/shop/shop.hpp"
#include "servers/micros/common/clientpool.hpp"
#include "servers/micros/dbengine/proto/dbengine.hpp"
#include "servers/micros/item_inventory/proto/item_inventory.hpp"
#include "servers/micros/notification/proto/notification.hpp"
#include "servers/micros/platformconfig/proto/platformconfig.hpp"
#include "servers/micros/task/proto/task.hpp"
#include "support/fake_peers.hpp"
#include "support/process.hpp"
#include "utils/json.hpp"

namespace hp {
namespace {

using item_inventory::proto::ItemPack;
using rpc::SyncWait;
using std::chrono::seconds;
using testing::Eventually;

// Returns the pool's current handle for a peer. If the entry was dropped, this call itself opens
// the next one, so comparing two results shows whether a drop happened in between.
std::shared_ptr<rpc::Client> handleOf(const std::string& peer) {
  return SyncWait(micros_common::GetClientPool().GetClient(peer, platform::Settings().ConsulAgent));
}

class PeerCallsTest : public ::testing::Test {
 protected:
  testing::LogCapture log;
  testing::FakePeers peers;  // on 8600
};

TEST_F(PeerCallsTest, ExecuteSendsTheBatchAndTellsAFailureFromAnEmptyAnswer) {
  // Gives the three outcomes the test tells apart: success without rows, success with rows, and an
  // error for any other batch.
  peers.SetExecute([](const std::string& sql) -> Result<std::string> {
    if (sql == "select nothing") return std::string();
    if (sql == "select 1") return std::string(R"([{"n":1}])");
    return Error("deadlock victim");
  });
  Result<std::string> rows = SyncWait(dbengine::proto::Execute("select 1"));
  EXPECT_TRUE(rows.ok());
  EXPECT_EQ(rows.value(), R"([{"n":1}])");

  Result<std::string> none = SyncWait(dbengine::proto::Execute("select nothing"));
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.value(), "");

  Result<std::string> failed = SyncWait(dbengine::proto::Execute("update"));
  EXPECT_FALSE(failed.ok());
  // value() may be read on a failed result and is empty, just as for an empty answer; only ok()
  // tells the two apart.
  EXPECT_EQ(failed.value(), "");
  EXPECT_EQ(failed.error().message(), "deadlock victim");
  EXPECT_EQ(log.Count("[D]dbengine failed to call: deadlock victim"), 1);
  // Batches are recorded in order of arrival, including the one that was answered with an error.
  EXPECT_EQ(peers.Batches(), (std::vector<std::string>{"select 1", "select nothing", "update"}));
}

TEST_F(PeerCallsTest, GetConfigReadsTheEntry) {
  peers.SetConfigEntry("activity_highly_profitable", "[]");
  EXPECT_EQ(SyncWait(platformconfig::proto::GetConfig("activity_highly_profitable")).value(), "[]");
  // A missing entry is a successful read of an empty string, not an error.
  Result<std::string> absent = SyncWait(platformconfig::proto::GetConfig("absent"));
  EXPECT_TRUE(absent.ok());
  EXPECT_EQ(absent.value(), "");
  EXPECT_EQ(peers.ConfigReads(), (std::vector<std::string>{"activity_highly_profitable", "absent"}));
}

TEST_F(PeerCallsTest, SetConfigReturnsOnceWrittenEvenWhenThePeerFailsToStore) {
  peers.SetError("platformconfig", "store is read-only");
  // Taken before the call, so the last check can show that the peer's failure did not drop the
  // entry.
  const auto handle = handleOf("platformconfig");
  SyncWait(platformconfig::proto::SetConfig("activity_highly_profitable", "[1]"));
  // SetConfig returns without waiting for the peer to handle the request, so the recorded call may
  // turn up a moment later.
  ASSERT_TRUE(Eventually([&] { return peers.SetConfigCalls().size() == 1; }, seconds(5)));
  EXPECT_EQ(peers.SetConfigCalls().front(), (platformconfig::proto::Request{"activity_highly_profitable", "[1]"}));
  // No reply is read, so the peer's failure is neither logged nor acted on.
  EXPECT_EQ(log.CountStarting("[D]platformconfig failed to call"), 0);
  EXPECT_EQ(handleOf("platformconfig"), handle);
}

TEST_F(PeerCallsTest, TaskCallsSendTheUserAndTheTasks) {
  const List<ItemPack> rewards1{{100, 2, 0}}, rewards2{{200, 1, 7}};
  // Task 1 is finished and task 2 is not, so asking about {1, 2} must give false and asking about
  // {1} true.
  peers.SetTask(1, true, rewards1);
  peers.SetTask(2, false, rewards2);
  const List<ItemPack> both{{100, 2, 0}, {200, 1, 7}};
  using task::proto::Request;
  // Fields not set here keep their defaults, and whole requests are compared, so an unexpected
  // value in another field also fails.
  auto request = [](int64_t userId, List<int64_t> tasks) {
    Request r;
    r.UserId = userId;
    r.Tasks = std::move(tasks);
    return r;
  };
  // Results are turned into text so that calls with different return types fit into one table.
  struct Case {
    std::string method;
    std::function<std::string()> call;  // the result as text
    std::string result;
    Request sent;
  };
  // CreateUserTasks gives an empty message on success. GetTasksRewards takes no user, so its
  // request goes out with UserId 0; the rewards of tasks 1 and 2 come back joined in task order.
  const std::vector<Case> cases = {
      {"CreateUserTasks", [] { return SyncWait(task::proto::CreateUserTasks(1001, {1, 2})).message(); },
       "", request(1001, {1, 2})},
      {"IsTasksFinished", [] { return fmt::format("{}", SyncWait(task::proto::IsTasksFinished(1001, {1, 2})).value()); },
       "false", request(1001, {1, 2})},
      {"IsTasksFinished", [] { return fmt::format("{}", SyncWait(task::proto::IsTasksFinished(1001, {1})).value()); }, "true",
       request(1001, {1})},
      {"GetTasksRewards", [] { return utils::Sprintf("%v", SyncWait(task::proto::GetTasksRewards({1, 2}))); },
       utils::Sprintf("%v", both), request(0, {1, 2})},
      {"ClaimTaskRewards",
       [] { return utils::Sprintf("%v", SyncWait(task::proto::ClaimTaskRewards(1001, {1, 2})).items); },
       utils::Sprintf("%v", both), request(1001, {1, 2})},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(cases[i].call(), cases[i].result);
    // Each case must add exactly one request. Being an ASSERT, it also stops the test before [i]
    // could read past the end.
    ASSERT_EQ(peers.TaskCalls().size(), i + 1);
    EXPECT_EQ(peers.TaskCalls()[i].Method, cases[i].method);
    EXPECT_EQ(peers.TaskCalls()[i].Request, cases[i].sent);
  }
}

TEST_F(PeerCallsTest, AddItemsSendsTheGrantWithoutExpiry) {
  using item_inventory::proto::Request_AddItems;
  const List<ItemPack> items{{100, 2, 0}, {200, 1, 3}};
  EXPECT_FALSE(SyncWait(item_inventory::proto::AddItems(1001, items, "highly profitable award", 100)));
  // An empty grant is still sent, not answered locally: it appears as the second recorded call.
  EXPECT_FALSE(SyncWait(item_inventory::proto::AddItems(1001, List<ItemPack>::MakeEmpty(), "empty", 100)));
  peers.SetAddItemsSuccess(false);
  // The call itself went through; a refusal in the answer is turned into an error that the caller
  // can see.
  EXPECT_EQ(SyncWait(item_inventory::proto::AddItems(7, items, "refused", 5)).message(),
            "item_inventory answered Success false");
  // The request orders its fields differently from the arguments: the number comes before the
  // description, and the final 0 means no expiry. The refused grant is recorded too.
  EXPECT_EQ(peers.AddItemsCalls(), (std::vector<Request_AddItems>{
                                       {1001, items, 100, "highly profitable award", 0},
                                       {1001, List<ItemPack>::MakeEmpty(), 100, "empty", 0},
                                       {7, items, 5, "refused", 0},
                                   }));
}

TEST_F(PeerCallsTest, AddNotificationSucceedsOnlyForRetCodeOne) {
  using notification::proto::Notification_HighlyProfitableChage;
  // Pairs a return code with the expected message, where an empty message stands for success.
  // Testing 2 as well as 0 shows that not every nonzero code passes.
  for (auto [retCode, failure] : std::vector<std::pair<int64_t, std::string>>{
           {0, "notification answered RetCode 0"}, {1, ""}, {2, "notification answered RetCode 2"}}) {
    SCOPED_TRACE(retCode);
    peers.SetNotificationRetCode(retCode);
    rpc::Effect err = SyncWait(notification::proto::AddNotification(1001, Notification_HighlyProfitableChage, R"({"a":1})"));
    EXPECT_EQ(static_cast<bool>(err), !failure.empty());
    EXPECT_EQ(err.message(), failure);
  }
  EXPECT_EQ(Notification_HighlyProfitableChage, 46);
  const notification::proto::Request_AddNotification sent{1001, 46, R"({"a":1})"};
  // One request per round: a refused notification is not sent again.
  EXPECT_EQ(peers.Notifications(), std::vector(3, sent));
  // A refusal is reported through the result alone; the failure line belongs to calls that did not
  // get through.
  EXPECT_EQ(log.CountStarting("[D]notification failed"), 0);
}

TEST_F(PeerCallsTest, GetProductSendsTheShopRequestAsCompactJson) {
  coreservice::shop::Shop_Item item;
  item.ProductId = "p";
  // The markup characters check that the name survives escaping and decoding unchanged.
  item.ProductName = "Gift <1>";
  item.Price = 6.99;
  peers.SetProduct(item);

  coreservice::client::Answer found = SyncWait(coreservice::shop::GetProduct(0, 0, "p"));
  EXPECT_FALSE(found.Err);
  EXPECT_EQ(found.Resp.RetCode, 1);
  coreservice::shop::Shop_Item answered;
  // Data is itself JSON text inside the answer, so the item needs a decoding of its own.
  ASSERT_FALSE(utils::ReadJSON(found.Resp.Data, answered));
  EXPECT_EQ(answered, item);
  coreservice::client::Answer unknown = SyncWait(coreservice::shop::GetProduct(1001, 2, "a<b>&c"));
  EXPECT_FALSE(unknown.Err) << "not found is an answer, not a failed call";
  EXPECT_EQ(unknown.Resp.RetCode, 0);

  // Each body is compared as exact text, escapes included. GetProduct(1001, 2, ...) puts 1001 into
  // UserId and 2 into ShopType, and the remaining fields go out with their defaults.
  const std::vector<coreservice::client::Request> sent = {
      {"GetProduct",
       R"({"UserId":0,"IpAddress":"","Currency":"","ShopType":0,"ProductID":"p","ProductIDs":null,"Num":0,"PartnerId":0,"Price":0})"},
      {"GetProduct",
       R"({"UserId":1001,"IpAddress":"","Currency":"","ShopType":2,"ProductID":"a\u003cb\u003e\u0026c","ProductIDs":null,"Num":0,"PartnerId":0,"Price":0})"},
  };
  EXPECT_EQ(peers.CoreRequests(), sent);
}

// Each platform peer's failure: the failure result, one debug line, and the
// peer's entry dropped so that the next call opens a fresh handle.
TEST_F(PeerCallsTest, AFailedCallLogsAndDropsThePeersEntry) {
  peers.SetTask(1, true, {{100, 2, 0}});
  peers.SetConfigEntry("k", "v");
  struct Case {
    std::string peer;
    // Runs twice per case: it must return true while the error is injected and false once it is
    // cleared.
    std::function<bool()> failedResult;  // the call, true when its result is the failure result
    std::string line;
  };
  const std::vector<Case> cases = {
      {"dbengine",
       [] {
         auto r = SyncWait(dbengine::proto::Execute("select 1"));
         return !r.ok() && r.value().empty();
       },
       "dbengine failed to call: "},
      {"platformconfig",
       [] {
         auto r = SyncWait(platformconfig::proto::GetConfig("k"));
         return !r.ok() && r.value().empty();
       },
       "platformconfig failed to call: "},
      {"task", [] { return static_cast<bool>(SyncWait(task::proto::CreateUserTasks(1, {1}))); }, "task.CreateUserTasks failed to call: "},
      {"task", [] { return !SyncWait(task::proto::IsTasksFinished(1, {1})).ok(); }, "task.IsTasksFinished failed to call: "},
      {"task", [] { return SyncWait(task::proto::GetTasksRewards({1})).empty(); },
       "task.GetTasksRewards failed to call: "},
      {"task", [] { return static_cast<bool>(SyncWait(task::proto::ClaimTaskRewards(1, {1})).effect); },
       "task.ClaimTaskRewards failed to call: "},
      {"item_inventory", [] { return static_cast<bool>(SyncWait(item_inventory::proto::AddItems(1, {{100, 1, 0}}, "d", 100))); },
       "item_invenroty failed to call: "},
      {"notification", [] { return static_cast<bool>(SyncWait(notification::proto::AddNotification(1, 46, "{}"))); },
       "notification failed to call: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Holding the old handle keeps its memory in use, so the new handle cannot get the same
    // address and pass for the old one.
    const auto before = handleOf(c.peer);
    peers.SetError(c.peer, "injected " + c.peer);
    // The error replies carry the bodies of successful answers: those are not taken.
    EXPECT_TRUE(c.failedResult());
    // The line includes the method for the task peer, so its four cases do not add to each other's
    // counts.
    EXPECT_EQ(log.Count("[D]" + c.line + "injected " + c.peer), 1);
    // This lookup already opens the replacement handle, which the call after the error is cleared
    // then uses.
    EXPECT_NE(handleOf(c.peer), before);
    peers.SetError(c.peer, "");
    EXPECT_FALSE(c.failedResult());
  }
}

TEST_F(PeerCallsTest, AnUnreachablePeerIsAskedForAgainThroughTheRegistryThenTheFallback) {
  testing::FakeClock clock(2024, 5, 6, 7, 0, 0);
  const std::string opened = "[R]clientpool.openConnection [dbengine] [" + platform::Settings().ConsulAgent + "] failed";
  ASSERT_TRUE(SyncWait(dbengine::proto::Execute("select 1")).ok());
  // Counted as a starting point, because the entry may already be open from an earlier test, in
  // which case the call above logs no opening.
  const long openings = log.Count(opened);

  peers.Stop();
  // The failure drops the entry, so the call after the restart has to open again: it tries the
  // registry, logs one more failed opening and ends at the fallback.
  Result<std::string> failed = SyncWait(dbengine::proto::Execute("select 1"));
  EXPECT_FALSE(failed.ok());
  // "unexpected EOF" when the call went out on the connection the peer was
  // closing, else the connect error.
  EXPECT_EQ(log.CountStarting("[D]dbengine failed to call: "), 1);

  peers.Start();
  clock.Advance(seconds(1));  // the same line within the second would be held back
  EXPECT_TRUE(SyncWait(dbengine::proto::Execute("select 1")).ok());
  EXPECT_EQ(log.Count(opened), openings + 1);
}

TEST_F(PeerCallsTest, TheCoreServiceKeepsItsFallbackHandleThroughFailures) {
  const auto handle = handleOf("Server");
  coreservice::shop::Shop_Item item;
  item.ProductId = "p";
  peers.SetProduct(item);
  // The product stays set, so the error reply also carries a good body. Both parts must reach the
  // caller: RetCode 1 and the error.
  peers.SetError("Server", "shop closed");

  // The error reply's body is what DoRequest gives back.
  const std::string body = R"({"UserId":0,"IpAddress":"","Currency":"","ShopType":0,"ProductID":"p","ProductIDs":null,"Num":0,"PartnerId":0,"Price":0})";
  coreservice::client::Answer answer = SyncWait(coreservice::shop::GetProduct(0, 0, "p"));
  EXPECT_EQ(answer.Resp.RetCode, 1);
  EXPECT_EQ(answer.Err.message(), "shop closed");
  EXPECT_EQ(log.Count("[R]msg=GetProduct data=" + body + " call failed: shop closed"), 1);
  // Unlike the peers in the table above, this one keeps its entry after a failed call.
  EXPECT_EQ(handleOf("Server"), handle);

  // Cleared so that the next failure comes from the stopped peers and not from the injected error.
  peers.SetError("Server", "");
  peers.Stop();
  answer = SyncWait(coreservice::client::DoRequest("GetProduct", "{}"));
  // With no reply at all there is no body to pass on, so the response keeps its defaults.
  EXPECT_EQ(answer.Resp, coreservice::client::Response{});
  EXPECT_TRUE(answer.Err);
  // Matched by prefix, since the text of a connection failure is not fixed.
  EXPECT_EQ(log.CountStarting("[R]msg=GetProduct data={} call failed: "), 1);
  EXPECT_EQ(handleOf("Server"), handle);

  peers.Start();
  // The same handle works again once the peers are back, without a new opening.
  EXPECT_EQ(SyncWait(coreservice::shop::GetProduct(0, 0, "p")).Resp.RetCode, 1);
  EXPECT_EQ(handleOf("Server"), handle);
}

}  // namespace
}  // namespace hp
