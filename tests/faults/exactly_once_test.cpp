// Rewards exactly once. An activation or a claim that meets a failing peer
// (an error reply, a database that refuses writes) is refused and changes
// nothing: no record, no grant, no task. One that meets a peer holding its
// call past the limit is answered as refused and completes once the held
// call is answered; the next identical call then succeeds without doing it
// again. Either way the player completes the stage normally, and every item
// the stored progress stands for is granted exactly once, also across a
// crash. The configuration store and the shop failing at start-up are met
// without losing the operator's configuration or the prices for good.
#include <thread>

#include "faults/exactly_once_fixture.hpp"
#include "servers/micros/platformconfig/proto/records.hpp"

namespace hp::testing {
namespace {

// One table of peer faults an activation or a claim can meet.
TEST_F(ExactlyOnce, AnOperationMeetingAFailingPeerIsRefusedAndCanBeAskedAgain) {
  StartPlatform({{"PeerCallTimeout", 1}});
  struct Case {
    const char* name;
    bool claim;  // else an activation; a claim meets a completed stage 1
    Request_SetFault fault;
    bool perUser;       // the fault is narrowed to the case's user
    bool peerActedOn;   // the task service created the tasks or claimed their rewards before the refusal
  };
  const Case cases[] = {
      {"claim, task claim answers an error", true, {"task", "fail", 0, 0, "ClaimTaskRewards"}, true, false},
      {"claim, task claim not answered", true, {"task", "hang", 0, 0, "ClaimTaskRewards"}, true, false},
      {"claim, record write refused", true, {"dbengine", "fail-writes"}, false, true},
      {"claim, record write not answered", true, {"dbengine", "hang"}, false, true},
      {"activation, task creation answers an error", false, {"task", "fail", 0, 0, "CreateUserTasks"}, true, false},
      {"activation, task creation not answered", false, {"task", "hang", 0, 0, "CreateUserTasks"}, true, false},
      {"activation, record write refused", false, {"dbengine", "fail-writes"}, false, true},
      {"activation, record write not answered", false, {"dbengine", "hang"}, false, true},
  };
  int64_t user = 41000;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++user;
    ASSERT_TRUE(Loaded(Call(kGet, user)));
    if (c.claim) Activate(user, true);
    ASSERT_TRUE(Eventually([&] { return StoredRecord(user) == Record{1, c.claim ? 2 : 0}; }, 5s));
    ASSERT_TRUE(Eventually([&] { return Granted(user) == entitled_.For(1, c.claim ? 2 : 0); }, 5s));
    const GrantedItems grantedBefore = Granted(user);
    const GrantedItems ownBefore = ActivityGrants(user);
    const int64_t tasksBefore = TasksOf(user);
    const int64_t statusBefore = FirstStageStatus(user);

    Request_SetFault fault = c.fault;
    if (c.perUser) fault.UserId = user;
    ASSERT_FALSE(peers_->SetFault(fault));
    const ServiceAnswer answer = Call(c.claim ? kClaim : kActivate, user);
    EXPECT_TRUE(Declined(answer)) << "ended " << answer.ended << " error " << answer.error.message() << " success "
                                 << answer.reply.Success;
    refused += Declined(answer);
    std::this_thread::sleep_for(300ms);  // grants would have gone out by now
    EXPECT_EQ(FirstStageStatus(user), statusBefore) << "the refused operation changed the user";
    EXPECT_EQ(StoredRecord(user), (Record{1, c.claim ? 2 : 0})) << "the refused operation was stored";
    EXPECT_EQ(ActivityGrants(user), ownBefore) << "the refused operation granted";
    if (!c.peerActedOn) {
      EXPECT_EQ(Granted(user), grantedBefore) << "task rewards claimed";
      EXPECT_EQ(TasksOf(user), tasksBefore) << "tasks created";
    }

    ASSERT_FALSE(peers_->ClearFault(c.fault.Peer));
    std::this_thread::sleep_for(200ms);  // calls the fault held run now, late
    // The player goes on as if nothing had happened.
    if (!c.claim) Activate(user, true);
    EXPECT_TRUE(Succeeded(Call(kClaim, user)));
    EXPECT_EQ(StoredRecord(user), (Record{2, proto::ClaimStatus_End}));
    ExpectGrantedExactlyOnce(user);
  }
  Figures("exactly-once-refusals")("cases", std::size(cases))("refused", refused).Print();
}

// The record is stored before anything is granted, so a crash at any moment
// after an answer repeats no grant: the reloaded user is where it was.
TEST_F(ExactlyOnce, ACrashRepeatsNoGrant) {
  StartPlatform();
  const std::vector<int64_t> users = {51001, 51002, 51003, 51004};
  for (int64_t user : users) {
    ASSERT_TRUE(Loaded(Call(kGet, user)));
    Activate(user, user % 2 == 0);  // even users complete stage 1
  }
  for (int64_t user : users) ASSERT_TRUE(Eventually([&] { return !Granted(user).empty(); }, 5s));

  RestartService();  // SIGKILL, then a fresh process that loads users from the database
  for (int64_t user : users) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(Declined(Call(kActivate, user))) << "stage 1 is active or complete already";
    if (user % 2 == 1) {
      ASSERT_FALSE(peers_->FinishUserTasks(user));
      Call(kFinished, user);
    }
    EXPECT_TRUE(Succeeded(Call(kClaim, user)));
    ExpectGrantedExactlyOnce(user);
  }

  // Writes refused, then a crash: the refused activation left nothing to repeat.
  const int64_t user = 51005;
  ASSERT_TRUE(Loaded(Call(kGet, user)));
  ASSERT_FALSE(peers_->SetFault({"dbengine", "fail-writes"}));
  EXPECT_TRUE(Declined(Call(kActivate, user)));
  RestartService();
  ASSERT_FALSE(peers_->ClearFault("dbengine"));
  Activate(user, true);
  EXPECT_TRUE(Succeeded(Call(kClaim, user)));
  ExpectGrantedExactlyOnce(user);
}

// The configuration store and the shop both failing while the service starts:
// the file stands in without replacing the operator's configuration in the
// store, and the stages are priced once the shop answers, though the
// configuration text never changes again.
TEST_F(ExactlyOnce, StartUpWithoutConfigurationStoreOrShop) {
  const std::string file = [] {
    std::ifstream in(SourcePath("tools/dev-platform/sandbox/serviceconf/activity_highly_profitable.json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The operator's newer configuration: stage 1 pays 150 instead of 100.
  std::string operators = file;
  operators.replace(operators.find("\"Count\": 100}"), 13, "\"Count\": 150}");
  ASSERT_NE(operators, file);

  StartPlatform({{"ActivityRefreshSeconds", 1}}, [&] {
    RpcCaller store("platformconfig", peers_->Address());
    auto set = store.Call<platformconfig::proto::Request, platformconfig::proto::Response>(
        "SetConfig", platformconfig::proto::Request{"activity_highly_profitable", operators}, kCallLimit);
    ASSERT_TRUE(set.ended && !set.error) << set.error.message();
    ASSERT_FALSE(peers_->SetFault({"platformconfig", "fail"}));
    ASSERT_FALSE(peers_->SetFault({"Server", "fail"}));
  });
  const auto stored = [&] {
    auto db = database::Database::Open(Db());
    if (!db.ok()) return std::string("?");
    auto rows = db.value()->Query("SELECT Value FROM platform_config WHERE Name = 'activity_highly_profitable'");
    return rows.ok() && !rows.value().values.empty() ? std::get<std::string>(rows.value().values[0][0])
                                                     : std::string("none");
  };
  // A user loaded with the stages of the moment: (paid count of stage 1, price of stage 1).
  int64_t user = 61000;
  const auto fresh = [&] {
    ServiceAnswer view = Call(kGet, ++user);
    if (!Loaded(view)) return std::pair<int64_t, double>{-1, -1};
    const auto& stage = *view.reply.List.Tasks[0];
    return std::pair<int64_t, double>{stage.PaidRewards[0].Count, stage.Price};
  };

  EXPECT_EQ(fresh(), (std::pair<int64_t, double>{100, 0})) << "the file's stages, unpriced";
  std::this_thread::sleep_for(1500ms);  // refreshes meet the same faults
  EXPECT_EQ(stored(), operators) << "the file replaced the operator's configuration";
  EXPECT_EQ(fresh(), (std::pair<int64_t, double>{100, 0}));

  ASSERT_FALSE(peers_->ClearFault("platformconfig"));
  EXPECT_TRUE(Eventually([&] { return fresh() == std::pair<int64_t, double>{150, 0}; }, 10s))
      << "the operator's configuration, still unpriced: the shop fails";
  ASSERT_FALSE(peers_->ClearFault("Server"));
  EXPECT_TRUE(Eventually([&] { return fresh() == std::pair<int64_t, double>{150, 0.99}; }, 10s))
      << "priced again although the text did not change";
  EXPECT_EQ(stored(), operators);
  const std::string log = service_->Output();
  EXPECT_GE(Occurrences(log, "highly_profitable.manager.readConf configuration store unreadable"), 1u);
}

}  // namespace
}  // namespace hp::testing
