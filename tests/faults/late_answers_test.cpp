// Late answers decide. A record write or a task call that a peer carries out
// after the call limit, or holds and then releases, or carries out and dies
// before answering, is resolved by what the peer did: the caller is answered
// as refused at the limit, the operation completes if and only if its write
// landed, the next identical call learns the outcome, and grants follow the
// stored record. A player is never left stuck on a completed stage. After a
// graceful restart every user walks to the end with each reward granted once.
#include <thread>

#include "faults/exactly_once_fixture.hpp"

namespace hp::testing {
namespace {

class LateAnswers : public ExactlyOnce {
 protected:
  // The service's view of the user as a stored record would hold it.
  Record ViewRecord(int64_t user) {
    ServiceAnswer view = Call(kGet, user);
    if (!Loaded(view)) return {-1, -1};
    const int64_t schedule = view.reply.List.Schedule;
    if (schedule > static_cast<int64_t>(kStages)) return {schedule, proto::ClaimStatus_End};
    const int64_t status = view.reply.List.Tasks[schedule - 1]->Status;
    // A stage waiting for activation after a claim is stored as the claim left it.
    return {schedule, status == proto::ClaimStatus_NotActive && schedule > 1 ? proto::ClaimStatus_End : status};
  }

  // Walks the user to the end of the activity.
  void WalkToTheEnd(int64_t user) {
    std::atomic<int> refusals{0};
    const auto call = [&](const char* method) { return Call(method, user); };
    for (int step = 0; step < 30; ++step) {
      if (WalkStep(*peers_, user, kStages, call, refusals)) return;
    }
    ADD_FAILURE() << "user " << user << " did not reach the end; refusals " << refusals.load();
  }
};

TEST_F(LateAnswers, TheOutcomeFollowsWhatThePeerDid) {
  StartPlatform({{"PeerCallTimeout", 1}, {"InDoubtSettleSeconds", 2}});
  enum class Then { clear, killPeers };
  struct Case {
    const char* name;
    bool claim;  // the operation under the fault (a claim meets a completed stage 1); else an activation
    Request_SetFault fault;
    bool perUser;
    std::chrono::milliseconds after;  // when the fault ends, from the operation's start
    Then then;                        // how it ends
    bool lands;                       // the operation's change was carried out
  };
  const Case cases[] = {
      {"activation, write answered after the limit", false, {"dbengine", "delay", 3000}, false, 300ms, Then::clear,
       true},
      {"claim, write answered after the limit", true, {"dbengine", "delay", 3000}, false, 300ms, Then::clear, true},
      {"activation, write held, then released", false, {"dbengine", "hang"}, false, 1300ms, Then::clear, true},
      {"claim, write held, then released", true, {"dbengine", "hang"}, false, 1300ms, Then::clear, true},
      {"activation, task creation answered after the limit", false, {"task", "delay", 3000, 0, "CreateUserTasks"},
       true, 300ms, Then::clear, true},
      {"claim, task claim answered after the limit", true, {"task", "delay", 3000, 0, "ClaimTaskRewards"}, true,
       300ms, Then::clear, true},
      {"activation, write carried out, the database gateway dies unanswered", false, {"dbengine", "crash"}, false,
       300ms, Then::killPeers, true},
      {"activation, write held, the database gateway dies", false, {"dbengine", "hang"}, false, 1300ms,
       Then::killPeers, false},
  };
  int64_t user = 81000;
  std::vector<int64_t> users;
  int completedLate = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users.push_back(++user);
    ASSERT_TRUE(Loaded(Call(kGet, user)));
    if (c.claim) Activate(user, true);
    const Record before{1, c.claim ? proto::ClaimStatus_Complete : proto::ClaimStatus_NotActive};
    ASSERT_TRUE(Eventually([&] { return StoredRecord(user) == before; }, 5s));
    const Record after = c.claim ? Record{2, proto::ClaimStatus_End} : Record{1, proto::ClaimStatus_Active};

    Request_SetFault fault = c.fault;
    if (c.perUser) fault.UserId = user;
    ASSERT_FALSE(peers_->SetFault(fault));
    const auto started = std::chrono::steady_clock::now();
    auto first = Start(c.claim ? kClaim : kActivate, user);
    std::this_thread::sleep_until(started + c.after);
    if (c.then == Then::clear) {
      ASSERT_FALSE(peers_->ClearFault(c.fault.Peer));
    } else {
      peers_->Start();  // after a SIGKILL when it still runs: what it held is never carried out
    }
    const ServiceAnswer answer = Await(first, kCallLimit);
    EXPECT_TRUE(Declined(answer)) << "answered before its outcome was known, as refused";
    const auto answeredIn = std::chrono::steady_clock::now() - started;
    EXPECT_LT(answeredIn, 1900ms) << "the caller waited past the call limit";

    // The late answer (or, in doubt, the read-back after the settle period) decides.
    if (c.lands) {
      EXPECT_TRUE(Eventually([&] { return StoredRecord(user) == after && ViewRecord(user) == after; }, 10s))
          << "the change that the peer carried out is the user's state";
      ++completedLate;
    } else {
      std::this_thread::sleep_for(2500ms);  // the settle period and the read-back
      EXPECT_EQ(StoredRecord(user), before);
      EXPECT_EQ(ViewRecord(user), before);
    }
    ExpectGrantedExactlyOnce(user);

    // The purchase notification or the claim sent again learns the outcome.
    const ServiceAnswer again = Call(c.claim ? kClaim : kActivate, user);
    EXPECT_TRUE(Succeeded(again));
    if (c.claim) {
      EXPECT_FALSE(again.reply.Items.empty()) << "the claim's items are answered again";
    }
    EXPECT_EQ(StoredRecord(user), after);
    ExpectGrantedExactlyOnce(user);
    EXPECT_TRUE(Declined(Call(c.claim ? kClaim : kActivate, user))) << "learned once, not done again";
  }

  // A completion whose finished-check is not answered is asked again in the
  // background; a claim asks the task service itself.
  const int64_t checkedLater = ++user, neverTold = ++user;
  users.push_back(checkedLater);
  users.push_back(neverTold);
  for (int64_t u : {checkedLater, neverTold}) {
    ASSERT_TRUE(Loaded(Call(kGet, u)));
    Activate(u, false);
    ASSERT_FALSE(peers_->FinishUserTasks(u));
  }
  ASSERT_FALSE(peers_->SetFault({"task", "hang", 0, checkedLater, "IsTasksFinished"}));
  Call(kFinished, checkedLater);
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(peers_->ClearFault("task"));
  EXPECT_TRUE(Eventually([&] { return FirstStageStatus(checkedLater) == proto::ClaimStatus_Complete; }, 5s))
      << "completed without being told again";
  EXPECT_TRUE(Succeeded(Call(kClaim, neverTold))) << "the claim found the tasks finished itself";

  // Every user ends where the service says, and walks to the end after a
  // graceful restart with each reward once.
  for (int64_t u : users) {
    SCOPED_TRACE(u);
    EXPECT_TRUE(Eventually([&] { return StoredRecord(u) == std::optional<Record>(ViewRecord(u)); }, 5s));
  }
  RestartServiceGracefully();
  for (int64_t u : users) {
    SCOPED_TRACE(u);
    WalkToTheEnd(u);
    EXPECT_EQ(StoredRecord(u), (Record{kStages + 1, proto::ClaimStatus_End}));
    ExpectGrantedExactlyOnce(u);
  }
  const std::string log = service_->Output();
  EXPECT_EQ(Occurrences(log, "completed after its reply"), static_cast<size_t>(completedLate)) << log;
  EXPECT_EQ(Occurrences(log, "failed, refused"), 0u);
  Figures("late-answers")("cases", std::size(cases) + 2)("completed_after_reply", completedLate).Print();
}

}  // namespace
}  // namespace hp::testing
