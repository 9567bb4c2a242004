/*
 * Drives the activity manager from call to stored record against in-process fakes, then reads back
 * the record writes, peer calls, log lines and metrics it caused. A test first arranges the peers,
 * the store and sometimes the clock, then creates the manager, which reads its configuration at
 * once, and calls it through wrappers that block until the coroutine ends. Grants, notifications
 * and retried writes run on in the background, so tests drain the manager before counting effects.
 * Peers() is shared by the whole program, so the fixture resets it around each test. Retry delays
 * are replaced by short sleeps that note the length asked for, which lets backoff be compared
 * without waiting it out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <cmath>

#include "activity_fixture.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/log_capture.hpp"
#include "support/process.hpp"
#include "rpc/runtime.hpp"
#include "servers/common/time.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/manager.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_record_store.hpp"
#include "utils/json.hpp"
#include "utils/metrics.hpp"

namespace hp::highly_profitable {
namespace {

using proto::ClaimStatus_Active;
using proto::ClaimStatus_Complete;
using proto::ClaimStatus_End;
using proto::ClaimStatus_NotActive;
using testing::FakeStore;
using testing::LogCapture;
using testing::Peers;
using testing::StoredWrite;
using testing::TempDir;

// Three stages. Stage 1's tasks reward item 5 twice and its success rewards
// hold item 5 once more; stage 3 has no tasks and no paid rewards.
const std::string kConfig =
    R"([{"ProductId":"p1","Price":1.5,"Tasks":[11,12],"PaidRewards":[{"ItemId":1,"Count":10,"Day":7}],)"
    R"("SuccessRewards":[{"ItemId":5,"Count":3},{"ItemId":2,"Count":1}]},)"
    R"({"ProductId":"p2","Tasks":[21],"PaidRewards":[{"ItemId":1,"Count":20}],"SuccessRewards":[{"ItemId":6,"Count":1}]},)"
    R"({"productid":"p3","tasks":[],"paidrewards":[],"successrewards":[{"itemid":3,"count":1}]}])";

// Merged rewards are compared as sets, so they are put in item order first. The list is taken by
// value and the caller's stays as it was. Equal ids would have no fixed order, but a merged list
// holds each id once.
List<ItemPack> sorted(List<ItemPack> items) {
  std::sort(items.begin(), items.end(), [](const ItemPack& a, const ItemPack& b) { return a.ItemId < b.ItemId; });
  return items;
}

coreservice::shop::Shop_Item product(std::string id, double price) {
  coreservice::shop::Shop_Item item;
  item.ProductId = std::move(id);
  item.Price = price;
  return item;
}

// The waits between delivery attempts: each is noted and lasts 1 ms, but
// those asked for `gatedFrom` or longer last until release().
class gatedWaits {
 public:
  // With the default no wait reaches the threshold, so none is gated. It is read without a lock,
  // so set it before the manager is created.
  std::chrono::milliseconds gatedFrom = std::chrono::milliseconds::max();

  backgroundWork::SleepFn fn() {
    return [this](std::chrono::milliseconds d) { return wait(this, d); };
  }
  // blocked_ is never lowered: this tells that at least n gated waits have begun, not that n are
  // blocked at this moment.
  bool waitForBlocked(size_t n, std::chrono::milliseconds timeout) {
    return testing::Eventually([&] { return blocked_.load() >= n; }, timeout);
  }
  // Opening is for good: a gated wait that begins afterwards ends after its first 1 ms sleep.
  void release() { open_ = true; }
  // The waits asked for, shortest first.
  std::vector<std::chrono::milliseconds> asked() {
    // Deliveries wait side by side and note their waits in no fixed order, so a sorted copy is
    // what tests can compare.
    std::lock_guard lock(mu_);
    std::vector<std::chrono::milliseconds> out = asked_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // A static coroutine with `self` as a parameter: parameters are copied into the coroutine's
  // frame, whereas the captures of a lambda coroutine stay in the lambda object, which may be gone
  // when the wait resumes.
  static rpc::Task<void> wait(gatedWaits* self, std::chrono::milliseconds d) {
    const bool gated = d >= self->gatedFrom;
    {
      // The lock ends before the first co_await, because the coroutine may resume on another
      // thread and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(self->mu_);
      self->asked_.push_back(d);
    }
    // Raised after the duration is noted, so once waitForBlocked returns, asked() already includes
    // the gated waits it counted.
    if (gated) ++self->blocked_;
    // Each wait sleeps at least once. An ungated one then leaves, while a gated one looks at open_
    // again after every millisecond.
    do {
      co_await rpc::Sleep(std::chrono::milliseconds(1));
    } while (gated && !self->open_);
  }

  std::mutex mu_;
  std::vector<std::chrono::milliseconds> asked_;  // guarded by mu_
  std::atomic<size_t> blocked_{0};
  std::atomic<bool> open_{false};
};

// One number per stage in view order, so {3, 1, 0} reads as stage 1 claimed, stage 2 active and
// stage 3 not active; 2 stands for complete.
std::vector<int64_t> statuses(const proto::UserStageTask& view) {
  std::vector<int64_t> out;
  for (const auto& stage : view.Tasks) out.push_back(stage->Status);
  return out;
}

std::vector<std::string> taskMethods() {
  std::vector<std::string> out;
  for (const auto& call : Peers().TaskCalls()) out.push_back(call.Method);
  return out;
}

// Comparing the written text compares every field the writer puts out, and it is the same form in
// which a notification carries a view.
std::string json(const proto::UserStageTask& view) {
  std::string text;
  utils::WriteJSON(view, text);
  return text;
}

// The manager is left to each test, since what the peers answer has to be in place before
// createManager() reads it. Record store tests make no manager at all.
class Activity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty task-list entry stands for a store in which no configuration was applied before,
    // so a new manager writes the lists itself.
    Peers().SetConfigEntry(kConfigName, kConfig);
    Peers().SetConfigEntry(kTasksName, "");
    // The triples are item, count and day. Tasks 11 and 12 belong to stage 1 and give item 5 twice
    // and four times; the flag says whether the task is finished, so stage 2's task 21 begins
    // unfinished.
    Peers().SetTask(11, true, {{5, 2, 0}});
    Peers().SetTask(12, true, {{5, 4, 0}});
    Peers().SetTask(21, false, {{7, 1, 0}});
    // The shop's 6.99 differs from the configured 1.5, so a test can tell which of the two prices
    // is in use.
    Peers().SetProduct(product("p1", 6.99));
    // An empty text clears an error that an earlier test set on the shared peers.
    for (const char* peer : {"dbengine", "platformconfig", "task", "item_inventory", "notification", "Server"})
      Peers().SetError(peer, "");
  }
  void TearDown() override {
    // Writes are let through before the drain: a record still being refused would be retried until
    // the drain ran out of time.
    store.FailWrites(0);
    if (mgr) {
      EXPECT_TRUE(mgr->Drain(std::chrono::seconds(10)));
    }
    // Cleared after the drain, because background deliveries add to what the peers received until
    // then.
    Peers().ClearReceived();
  }

  // ":memory:" is SQLite's name for a database without a file, so a journal leaves nothing behind
  // unless the test passes a path to reopen.
  void createManager(std::string journal = ":memory:") {
    managerOptions options;
    options.delivery.journalFile = std::move(journal);
    // The temporary directory starts empty, so there is no configuration file to fall back on
    // until a test writes activity.json.
    options.confFile = (dir / "activity.json").string();
    options.retrySleep = [this](std::chrono::milliseconds d) {
      {
        // Retries run on the manager's threads while the test reads the list, hence the mutex. The
        // real sleep is 1 ms whatever was asked, so a 30 s backoff costs nothing.
        std::lock_guard lock(sleepMu);
        sleeps.push_back(d);
      }
      return rpc::Sleep(std::chrono::milliseconds(1));
    };
    options.delivery.sleep = deliveryWaits.fn();
    // With doubling from 1 s, a 3 s limit is reached at the third wait: 1, 2, then 3 instead of 4.
    options.delivery.retryLimit = std::chrono::seconds(3);
    mgr = manager::Create(std::move(options));
  }
  // Loads the user, lets the load's background work finish and forgets what
  // the peers received so far.
  proto::UserStageTask load(int64_t userId) {
    // Loading a user without a record stores its first-time record in the background. The drain
    // has to come before the clearing, or that write could land among the effects the test counts
    // later.
    proto::UserStageTask view = get(userId);
    EXPECT_TRUE(mgr->Drain(std::chrono::seconds(5)));
    Peers().ClearReceived();
    store.ClearWrites();
    return view;
  }
  // These wrappers return when the call itself has ended; deliveries and queued writes it started
  // may still be under way.
  proto::UserStageTask get(int64_t userId) { return rpc::SyncWait(mgr->getHighlyProfitableActivity(userId)); }
  bool activate(int64_t userId) { return rpc::SyncWait(mgr->activationHighlyProfitableNotification(userId)); }
  void finished(int64_t userId) { rpc::SyncWait(mgr->onUserFinishedRelativeTask(userId)); }
  ClaimResult claim(int64_t userId) { return rpc::SyncWait(mgr->claimHighlyProfitableAward(userId)); }
  // A failed ASSERT returns from this helper alone; the test that called it goes on and is
  // reported as failed.
  void drain() { ASSERT_TRUE(mgr->Drain(std::chrono::seconds(5))); }
  // The clock for the rest of the test, kept until the manager is gone: its
  // threads read the time until then.
  testing::FakeClock& fakeClock(int year, int month, int day, int hour, int minute, int second) {
    // emplace replaces a clock made earlier, so a test calls this once and moves the time through
    // the reference it gets.
    return clock_.emplace(year, month, day, hour, minute, second);
  }
  std::vector<std::chrono::milliseconds> retrySleeps() {
    std::lock_guard lock(sleepMu);
    return sleeps;
  }

  TempDir dir;
  FakeStore store;
  std::optional<testing::FakeClock> clock_;  // before mgr: it outlives the manager
  // Members are destroyed in reverse order, so the manager goes before the directory, the store
  // and the clock it uses.
  std::shared_ptr<manager> mgr;
  std::mutex sleepMu;
  std::vector<std::chrono::milliseconds> sleeps;  // guarded by sleepMu
  gatedWaits deliveryWaits;
};

// ---- Stage record store ----

TEST_F(Activity, RecordBatchesByteForByte) {
  // A fixed clock makes @Crdate predictable. With no manager here, a local clock that ends with
  // the test is enough.
  testing::FakeClock clock(2024, 5, 6, 7, 8, 9);
  // A save returns an Error, which is false on success, while a read returns a Result with ok();
  // hence the opposite assertions.
  ASSERT_FALSE(rpc::SyncWait(transHighlyProfitableSaveStageRecord(1001, 2, 1)));
  ASSERT_TRUE(rpc::SyncWait(transHighlyProfitableGetUserStageInfo(1001)).ok());
  // The whole batch is compared as text, with its declarations, spacing and argument order.
  // FakeStore matches the same text, so a change in wording must be made there too.
  EXPECT_EQ(Peers().Batches(),
            (std::vector<std::string>{
                "declare @UserID INT; set @UserID=1001; declare @Schedule INT; set @Schedule=2; declare @Status "
                "TINYINT; set @Status=1; declare @Crdate VARCHAR(20); set @Crdate='2024-05-06 07:08:09'; exec "
                "WS_HighlyProfitable_SaveStageRecord @UserID,@Schedule,@Status,@Crdate",
                "declare @UserID INT; set @UserID=1001; exec WS_HighlyProfitable_GetUserStageInfo @UserID"}));
}

// An answer without rows is a success that reads as {0, 0}, while text that is not rows is an
// error. The two must stay apart: a load starts a user without a record at stage 1, and a failure
// read that way would lose progress.
TEST_F(Activity, ReadAnswers) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    bool ok;
    proto::UserStageInfo info;
  };
  const Case cases[] = {
      {"two rows: the first", std::string(R"([{"Schedule":2,"Status":1},{"Schedule":5,"Status":3}])"), true, {2, 1}},
      {"keys in lower case", std::string(R"([{"schedule":3,"status":2,"other":9}])"), true, {3, 2}},
      {"empty array: no record", std::string("[]"), true, {0, 0}},
      {"null: no record", std::string("null"), true, {0, 0}},
      {"empty text", std::string(""), false, {}},
      {"not JSON", std::string("<html>"), false, {}},
      {"an object, not rows", std::string(R"({"Schedule":1})"), false, {}},
      {"error reply", Error("gateway down"), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The canned answer takes precedence over the table, so no row has to be stored for this user.
    store.SetReadAnswer(1001, c.answer);
    Result<proto::UserStageInfo> got = rpc::SyncWait(transHighlyProfitableGetUserStageInfo(1001));
    EXPECT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.value(), c.info);
      EXPECT_EQ(logs.Text(), "");
    } else {
      // One line per failure, naming the user: neither swallowed nor reported again further up.
      EXPECT_EQ(logs.Occurrences("[E]transHighlyProfitableGetUserStageInfo "), 1u) << logs.Text();
      EXPECT_EQ(logs.Occurrences("UserID=1001"), 1u) << logs.Text();
    }
  }
}

TEST_F(Activity, UndecodableReadLogsTheUnmarshalLine) {
  LogCapture logs;
  store.SetReadAnswer(1001, std::string("<html>"));
  EXPECT_FALSE(rpc::SyncWait(transHighlyProfitableGetUserStageInfo(1001)).ok());
  // Text that cannot be decoded has its own wording, which tells it from an error the gateway
  // replied with.
  EXPECT_EQ(logs.Occurrences("[E]transHighlyProfitableGetUserStageInfo json unmarshal UserID=1001 err "), 1u) << logs.Text();
}

// ---- Loading users ----

TEST_F(Activity, LoadTable) {
  createManager();
  struct Case {
    int64_t userId;
    std::optional<proto::UserStageInfo> stored;
    int64_t schedule;
    std::vector<int64_t> statuses;
    std::vector<StoredWrite> writes;
  };
  // Schedule is the current stage, counted from 1: earlier stages show 3, later ones 0, and the
  // stored status applies to the current one, so {2, 1} gives {3, 1, 0}. Status 3 is the
  // exception: it speaks of the stage before, so {3, 3} gives {3, 3, 0} with stage 3 waiting.
  // Schedule 4 lies past the last of three stages.
  const Case cases[] = {
      {1, std::nullopt, 1, {0, 0, 0}, {{1, 1, 0}}},  // no record: the first-time record
      {2, proto::UserStageInfo{1, 0}, 1, {0, 0, 0}, {}},
      {3, proto::UserStageInfo{2, 1}, 2, {3, 1, 0}, {}},  // active, earlier stage claimed
      {4, proto::UserStageInfo{2, 0}, 2, {3, 0, 0}, {}},
      {5, proto::UserStageInfo{2, 2}, 2, {3, 2, 0}, {}},  // complete, not "not active"
      {6, proto::UserStageInfo{3, 3}, 3, {3, 3, 0}, {}},  // after a claim: next stage waits
      {7, proto::UserStageInfo{4, 3}, 4, {3, 3, 3}, {}},  // all claimed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userId);
    if (c.stored) store.Put(c.userId, c.stored->Schedule, c.stored->Status);
    proto::UserStageTask view = get(c.userId);
    // The first-time record is written after the call has returned, so the writes are complete
    // only once drained.
    drain();
    EXPECT_EQ(view.Schedule, c.schedule);
    EXPECT_EQ(statuses(view), c.statuses);
    EXPECT_EQ(store.Writes(), c.writes);
    store.ClearWrites();
  }
}

TEST_F(Activity, LoadComputesTotalsWithOneTaskCallPerStage) {
  createManager();
  proto::UserStageTask view = get(1);
  std::vector<task::proto::Request> rewardCalls;
  for (const auto& call : Peers().TaskCalls()) {
    EXPECT_EQ(call.Method, "GetTasksRewards");
    rewardCalls.push_back(call.Request);
  }
  ASSERT_EQ(rewardCalls.size(), 3u);
  EXPECT_EQ(rewardCalls[0].Tasks, (List<int64_t>{11, 12}));
  EXPECT_EQ(rewardCalls[1].Tasks, (List<int64_t>{21}));
  // Stage 3 has no tasks, yet a call goes out for it with an empty list, so calls and stages stay
  // one to one.
  EXPECT_TRUE(rewardCalls[2].Tasks.empty());
  // The rewards are asked for without naming a user: the id sent is 0.
  for (const auto& r : rewardCalls) EXPECT_EQ(r.UserId, 0);

  ASSERT_EQ(view.Tasks.size(), 3u);
  // Item 5 sums to 9: 2 from task 11, 4 from task 12 and 3 from the success rewards. Item 1 comes
  // from the paid rewards, and its Day 7 does not carry over into the total.
  EXPECT_EQ(sorted(view.Tasks[0]->TotalRewards), (List<ItemPack>{{1, 10, 0}, {2, 1, 0}, {5, 9, 0}}));
  EXPECT_EQ(sorted(view.Tasks[1]->TotalRewards), (List<ItemPack>{{1, 20, 0}, {6, 1, 0}, {7, 1, 0}}));
  EXPECT_EQ(sorted(view.Tasks[2]->TotalRewards), (List<ItemPack>{{3, 1, 0}}));
}

TEST_F(Activity, FreshUserViewJSON) {
  createManager();
  const std::string text = json(get(1001));
  // Zero values are left out of the text: no Status while a stage is not active, no Price for p2
  // and p3, no Day where it is 0. Empty lists are written as [], and keys configured in lower case
  // come out in the standard spelling.
  EXPECT_EQ(text,
            R"({"Schedule":1,"Tasks":[)"
            R"({"ProductId":"p1","Price":6.99,"Tasks":[11,12],"PaidRewards":[{"ItemId":1,"Count":10,"Day":7}],)"
            R"("SuccessRewards":[{"ItemId":5,"Count":3},{"ItemId":2,"Count":1}],)"
            R"("TotalRewards":[{"ItemId":1,"Count":10},{"ItemId":2,"Count":1},{"ItemId":5,"Count":9}]},)"
            R"({"ProductId":"p2","Tasks":[21],"PaidRewards":[{"ItemId":1,"Count":20}],"SuccessRewards":[{"ItemId":6,"Count":1}],)"
            R"("TotalRewards":[{"ItemId":1,"Count":20},{"ItemId":6,"Count":1},{"ItemId":7,"Count":1}]},)"
            R"({"ProductId":"p3","Tasks":[],"PaidRewards":[],"SuccessRewards":[{"ItemId":3,"Count":1}],)"
            R"("TotalRewards":[{"ItemId":3,"Count":1}]}]})");
}

// ---- The life cycle, row by row ----

TEST_F(Activity, LifeCycleTable) {
  createManager();
  enum Op { activation, taskFinished, claimAward };
  struct Effects {
    std::vector<StoredWrite> writes;
    std::vector<std::string> taskCalls;
    size_t grants = 0;
    size_t notifications = 0;
  };
  // One row is a stored record, one operation, and all it may cause. `stored` is in place before
  // the user is loaded, and the user ids in `effects` are left 0 to be filled in per case.
  struct Case {
    const char* name;
    proto::UserStageInfo stored;
    Op op;
    // Applies to task 11. Task 12 is finished throughout, so task 11 alone decides whether stage 1
    // is finished.
    bool tasksFinished;
    // What the call answered. Reporting a finished task answers nothing, so those rows say true.
    bool result;
    int64_t schedule;
    std::vector<int64_t> statuses;
    Effects effects;
    const char* logLine;  // with the user id after it, or nullptr: nothing logged
  };
  // The row "1, claim, all finished" shows two steps in one call: the claim asks whether the tasks
  // are finished, stores {1, 2} and announces the completion, then claims, stores {2, 3} and
  // grants once. By contrast, an activation asked for again, or a claim on a stage that was not
  // activated, reaches no peer.
  const Case cases[] = {
      {"0, activation", {1, 0}, activation, true, true, 1, {1, 0, 0},
       {{{0, 1, 1}}, {"CreateUserTasks"}, 1, 1}, "highly_profitable.userStage.activationNotification send award UserId["},
      {"1, activation", {1, 1}, activation, true, false, 1, {1, 0, 0}, {},
       "highly_profitable.userStage.activationNotification userId[%d] It's already activated!"},
      {"2, activation", {1, 2}, activation, true, false, 1, {2, 0, 0}, {},
       "highly_profitable.userStage.activationNotification userId[%d] It's already activated!"},
      {"1, task finished, all finished", {1, 1}, taskFinished, true, true, 1, {2, 0, 0},
       {{{0, 1, 2}}, {"IsTasksFinished"}, 0, 1}, nullptr},
      {"1, task finished, not all finished", {1, 1}, taskFinished, false, true, 1, {1, 0, 0},
       {{}, {"IsTasksFinished"}, 0, 0}, nullptr},
      {"0, task finished", {1, 0}, taskFinished, true, true, 1, {0, 0, 0}, {}, nullptr},
      {"2, task finished", {1, 2}, taskFinished, true, true, 1, {2, 0, 0}, {}, nullptr},
      {"2, claim", {1, 2}, claimAward, true, true, 2, {3, 0, 0}, {{{0, 2, 3}}, {"ClaimTaskRewards"}, 1, 0},
       "userStage.claimHighlyProfitableAward userId[%d] auto claim task items ["},
      {"1, claim, not all finished", {1, 1}, claimAward, false, false, 1, {1, 0, 0}, {{}, {"IsTasksFinished"}, 0, 0},
       "highly_profitable.userStage.activationNotification userId[%d] not complete!"},
      {"1, claim, all finished", {1, 1}, claimAward, true, true, 2, {3, 0, 0},
       {{{0, 1, 2}, {0, 2, 3}}, {"IsTasksFinished", "ClaimTaskRewards"}, 1, 1},
       "userStage.claimHighlyProfitableAward userId[%d] auto claim task items ["},
      {"0, claim", {1, 0}, claimAward, true, false, 1, {0, 0, 0}, {},
       "highly_profitable.userStage.activationNotification userId[%d] not complete!"},
      {"no current stage, activation", {4, 3}, activation, true, false, 4, {3, 3, 3}, {},
       "highly_profitable.userStage.activationNotification userId[%d] task not exist!"},
      {"no current stage, task finished", {4, 3}, taskFinished, true, true, 4, {3, 3, 3}, {},
       "highly_profitable.userStage.onUserFinishedRelativeTask userId[%d] task not exist!"},
      {"no current stage, claim", {4, 3}, claimAward, true, false, 4, {3, 3, 3}, {},
       "highly_profitable.userStage.activationNotification userId[%d] task not exist!"},
  };
  int64_t userId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A user of its own for each case, since the shared manager caches users and would carry one
    // row's state into the next.
    ++userId;
    // The task and the record are set before the load, which caches what it reads; the load then
    // clears its own traffic, so what remains below belongs to the operation.
    Peers().SetTask(11, c.tasksFinished, {{5, 2, 0}});
    store.Put(userId, c.stored.Schedule, c.stored.Status);
    load(userId);
    LogCapture logs;

    bool result = true;
    switch (c.op) {
      case activation:
        result = activate(userId);
        break;
      case taskFinished:
        finished(userId);
        break;
      case claimAward:
        result = claim(userId).Success;
        break;
    }
    drain();
    EXPECT_EQ(result, c.result);
    // The user is cached by now, so this view adds no task calls to those counted below.
    proto::UserStageTask view = get(userId);
    EXPECT_EQ(view.Schedule, c.schedule);
    EXPECT_EQ(statuses(view), c.statuses);

    std::vector<StoredWrite> writes = c.effects.writes;
    for (auto& w : writes) w.UserId = userId;
    EXPECT_EQ(store.Writes(), writes);
    EXPECT_EQ(taskMethods(), c.effects.taskCalls);
    EXPECT_EQ(Peers().AddItemsCalls().size(), c.effects.grants);
    EXPECT_EQ(Peers().Notifications().size(), c.effects.notifications);
    if (c.logLine) {
      std::string line = c.logLine;
      // The text is not a printf format: the first "%d" is replaced by the user id, and a line
      // without one is searched for as it stands.
      if (auto at = line.find("%d"); at != std::string::npos) line.replace(at, 2, std::to_string(userId));
      EXPECT_EQ(logs.Occurrences("[D]" + line), 1u) << logs.Text();
    } else {
      // Rows without a log line demand silence, so a new message on these paths fails the test.
      EXPECT_EQ(logs.Text(), "");
    }
    Peers().ClearReceived();
    store.ClearWrites();
  }
}

TEST_F(Activity, ActivationGrantsPaidRewardsAndSendsTheView) {
  createManager();
  load(1001);
  LogCapture logs;
  ASSERT_TRUE(activate(1001));
  drain();

  ASSERT_EQ(Peers().TaskCalls().size(), 1u);
  EXPECT_EQ(Peers().TaskCalls()[0].Request.UserId, 1001);
  // Both tasks of the stage are created in one call, for the user who activated it.
  EXPECT_EQ(Peers().TaskCalls()[0].Request.Tasks, (List<int64_t>{11, 12}));

  ASSERT_EQ(Peers().AddItemsCalls().size(), 1u);
  const auto grant = Peers().AddItemsCalls()[0];
  EXPECT_EQ(grant.UserId, 1001);
  EXPECT_EQ(grant.Items, (List<ItemPack>{{1, 10, 7}}));  // as configured, not merged
  EXPECT_EQ(grant.LogType, 100);
  EXPECT_EQ(grant.Desc, "highly profitable award");
  EXPECT_EQ(grant.ExpireTime, 0);

  ASSERT_EQ(Peers().Notifications().size(), 1u);
  const auto note = Peers().Notifications()[0];
  EXPECT_EQ(note.UserId, 1001);
  EXPECT_EQ(note.NotificationId, 46);
  // The announcement carries the view as it is after the activation, so it equals what the user
  // would be given on asking now.
  proto::UserStageTask expected = get(1001);
  EXPECT_EQ(note.Data, json(expected));
  EXPECT_NE(note.Data.find(R"({"Schedule":1,"Tasks":[{"ProductId":"p1","Price":6.99,"Status":1,"Tasks")"),
            std::string::npos)
      << note.Data;
  EXPECT_EQ(logs.Occurrences("[D]highly_profitable.userStage.activationNotification send award UserId[1001] Items[{1 10 7}]"),
            1u)
      << logs.Text();
}

// ---- Failures during an activation or a claim ----

// Whatever fails before the new record is stored refuses the operation and
// leaves the user as it was: nothing stored, granted or announced. Once the
// fault is gone, the same operation succeeds and grants once.
TEST_F(Activity, RefusedOperationsChangeNothingAndCanBeAskedAgain) {
  createManager();
  struct Case {
    const char* name;
    proto::UserStageInfo stored;
    // Each fault has its undoing. FailWrites(1) is used up by the one refused write, so those rows
    // have nothing to clear.
    std::function<void()> fault, clear;
    bool claims;  // else activates
    const char* logLine;
  };
  // A task service that refuses and one that cannot be reached give the same log line for an
  // activation. A failed record write names the record that was meant: {1, 1} for the activation,
  // {2, 3} for the claim.
  const Case cases[] = {
      {"activation, task creation refused", {1, 0}, [] { Peers().SetCreateUserTasksSuccess(false); },
       [] { Peers().SetCreateUserTasksSuccess(true); }, false,
       "[D]highly_profitable.userStage.loadData userId[%d] create task fail. taskIds[[11 12]]"},
      {"activation, task service down", {1, 0}, [] { Peers().SetError("task", "task down"); },
       [] { Peers().SetError("task", ""); }, false,
       "[D]highly_profitable.userStage.loadData userId[%d] create task fail. taskIds[[11 12]]"},
      {"activation, record not stored", {1, 0}, [this] { store.FailWrites(1); }, [] {}, false,
       "[E]highly_profitable.userStage.storeRecord userId[%d] schedule[1] status[1] not stored, refused: database "
       "unavailable"},
      {"claim, task service down", {1, 2}, [] { Peers().SetError("task", "task down"); },
       [] { Peers().SetError("task", ""); }, true,
       "[R]highly_profitable.userStage.claimHighlyProfitableAward userId[%d] task rewards not claimed, refused: task "
       "down"},
      {"claim, record not stored", {1, 2}, [this] { store.FailWrites(1); }, [] {}, true,
       "[E]highly_profitable.userStage.storeRecord userId[%d] schedule[2] status[3] not stored, refused: database "
       "unavailable"},
  };
  int64_t userId = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++userId;
    store.Put(userId, c.stored.Schedule, c.stored.Status);
    // Taken before the fault, so the view after the refusal can be compared with it field by
    // field.
    const proto::UserStageTask before = load(userId);
    LogCapture logs;
    c.fault();
    const bool refused = c.claims ? !claim(userId).Success : !activate(userId);
    c.clear();
    drain();
    EXPECT_TRUE(refused);
    std::string line = c.logLine;
    line.replace(line.find("%d"), 2, std::to_string(userId));
    EXPECT_EQ(logs.Occurrences(line), 1u) << logs.Text();
    // The view comes from the cache and the next check from the table, so neither side may have
    // moved ahead of the other.
    EXPECT_EQ(json(get(userId)), json(before));
    EXPECT_EQ(store.Get(userId), c.stored) << "a refused operation leaves the stored record as it was";
    EXPECT_TRUE(Peers().AddItemsCalls().empty());
    EXPECT_TRUE(Peers().Notifications().empty());

    // Cleared so that the grant counted below can only come from the second try.
    Peers().ClearReceived();
    EXPECT_TRUE(c.claims ? claim(userId).Success : activate(userId));
    drain();
    EXPECT_EQ(Peers().AddItemsCalls().size(), 1u);
    // A claim moves on to the next stage's number with the claimed status, {2, 3}; an activation
    // stays on its stage, {1, 1}.
    EXPECT_EQ(store.Get(userId), c.claims ? (proto::UserStageInfo{2, ClaimStatus_End})
                                          : (proto::UserStageInfo{1, ClaimStatus_Active}));
    Peers().ClearReceived();
  }
}

// A grant or notification the peer refuses is sent again, with waits doubling
// from 1 s up to the retry limit, until the peer carries it out; the log says
// "failed, will retry" and then "delivered after N attempts", never "failed"
// alone.
TEST_F(Activity, RefusedGrantsAndNotificationsAreRetriedUntilDelivered) {
  deliveryWaits.gatedFrom = std::chrono::seconds(3);  // each entry's third wait lasts until released
  createManager();
  load(1001);
  // Finds a series at the start of a line and reads the number after it; the 2 skips the line
  // break and the space. A series not yet present counts as 0. Counters run on through the whole
  // program, so the test compares differences, not totals.
  const auto counter = [](const std::string& series) {
    const std::string text = metrics::Render();
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? 0L : std::stol(text.substr(at + series.size() + 2));
  };
  const long deliveredBefore = counter(R"(hp_grant_journal_deliveries_total{kind="grant"})");
  const long failedBefore = counter(R"(hp_grant_journal_failed_attempts_total{kind="notification"})");
  LogCapture logs;
  // The two peers refuse in different ways: the inventory replies with an error, the notification
  // service answers normally with RetCode 0. Both must count as not delivered.
  Peers().SetError("item_inventory", "inventory down");
  Peers().SetNotificationRetCode(0);
  ASSERT_TRUE(activate(1001));
  // Three refusals each, then the peers carry them out.
  ASSERT_TRUE(deliveryWaits.waitForBlocked(2, std::chrono::seconds(5))) << logs.Text();
  // Both deliveries are held in their third wait here, so the peers change between attempts and
  // the fourth is certain to succeed.
  Peers().SetError("item_inventory", "");
  Peers().SetNotificationRetCode(1);
  deliveryWaits.release();
  ASSERT_TRUE(testing::Eventually([&] { return logs.Occurrences("delivered after 4 attempts") == 2; },
                                  std::chrono::seconds(5)))
      << logs.Text();
  drain();
  EXPECT_EQ(Peers().AddItemsCalls().size(), 4u);  // three refused, one carried out
  EXPECT_EQ(logs.Occurrences("[E]highly_profitable.grantDelivery entry[1] userId[1001] activation grant stage[1] failed, "
                       "will retry in 1000ms: inventory down"),
            1u)
      << logs.Text();
  EXPECT_EQ(logs.Occurrences("activation notification stage[1] failed, will retry in 3000ms: notification answered RetCode 0"),
            1u)
      << logs.Text();
  // The colon directly after "failed" is what would mark a failure without a retry; the retried
  // form has a comma there.
  EXPECT_EQ(logs.Occurrences("[E]highly_profitable.grantDelivery entry[1] userId[1001] activation grant stage[1] failed: "), 0u);
  EXPECT_EQ(deliveryWaits.asked(), (std::vector<std::chrono::milliseconds>{
                                       std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                       std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                                       std::chrono::milliseconds(3000), std::chrono::milliseconds(3000)}))
      << "1 s doubling, capped at the 3 s retry limit";
  EXPECT_EQ(counter(R"(hp_grant_journal_deliveries_total{kind="grant"})"), deliveredBefore + 1);
  EXPECT_EQ(counter(R"(hp_grant_journal_failed_attempts_total{kind="notification"})"), failedBefore + 3);
}

// A start reads the journal before serving: what was out, or whose record
// was unresolved, when the process ended is left in doubt with one error line;
// what waited is sent; nothing finished is touched.
TEST_F(Activity, AStartSendsWhatWaitedAndLeavesInDoubtWhatWasOut) {
  const std::string path = (dir / "data/grants.sqlite").string();
  {
    // The inner block closes the journal before the manager opens the same file, as if an earlier
    // process had ended.
    auto file = journal::journalFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    journal::journalFile& f = *file.value();
    const int64_t now = journal::nowMs();  // delivered entries older than a week would be deleted
    // Entries get their ids in the order given, from 1: user 2001's grant and notification are 1
    // and 2, then 2002, 2003 and 2004 have 3, 4 and 5. The calls below refer to them by these ids.
    ASSERT_TRUE(f.add({grantEntry(2001, {{1, 10, 7}}, "activation", 1), notificationEntry(2001, "{}", "activation", 1),
                       grantEntry(2002, {{2, 1, 0}}, "claim", 1), grantEntry(2003, {{3, 1, 0}}, "claim", 2),
                       grantEntry(2004, {{4, 1, 0}}, "claim", 1)},
                      now)
                    .ok());
    // Together the five entries cover a start: pending and retrying are sent, sent and recording
    // end in doubt, delivered stays. An entry sent but not answered may have been carried out, so
    // sending it again could grant twice and dropping it could lose it.
    ASSERT_FALSE(f.set(1, journal::entryState::pending, "", now));
    ASSERT_FALSE(f.set(2, journal::entryState::retrying, "notification answered RetCode 0", now));
    ASSERT_FALSE(f.set(3, journal::entryState::sent, "", now, true));  // 4 stays recording
    ASSERT_FALSE(f.set(5, journal::entryState::delivered, "", now));
  }
  LogCapture logs;
  createManager(path);
  ASSERT_TRUE(testing::Eventually(
      [] { return Peers().AddItemsCalls().size() == 1 && Peers().Notifications().size() == 1; },
      std::chrono::seconds(5)));
  // That the peers received a call does not mean the journal has noted the answer; the drain waits
  // for that.
  drain();
  EXPECT_EQ(Peers().AddItemsCalls()[0].UserId, 2001);
  EXPECT_EQ(Peers().AddItemsCalls()[0].Items, (List<ItemPack>{{1, 10, 7}}));
  EXPECT_EQ(Peers().Notifications()[0].UserId, 2001);
  EXPECT_EQ(logs.Occurrences("[E]highly_profitable.grantDelivery entry[3] userId[2002] claim grant stage[1] in doubt: sent "
                       "and not answered when the process ended; check the peer, then settle it with hpctl grants "
                       "resolve 3 delivered|resend|cancel"),
            1u)
      << logs.Text();
  EXPECT_EQ(logs.Occurrences("entry[4] userId[2003] claim grant stage[2] in doubt: its record's write was unresolved"), 1u);
  // The fixture's TearDown finds no manager afterwards and skips its drain.
  mgr.reset();  // closes the journal
  auto file = journal::journalFile::Open(path);
  ASSERT_TRUE(file.ok());
  std::vector<std::string> states;
  for (int64_t id = 1; id <= 5; ++id) {
    auto e = file.value()->entry(id);
    // A missing entry still takes its place in the list, so the states stay lined up with ids 1 to
    // 5.
    states.push_back(e ? e->state : "gone");
  }
  EXPECT_EQ(states, (std::vector<std::string>{"delivered", "delivered", "in_doubt", "in_doubt", "delivered"}));
}

TEST_F(Activity, StageWithoutTasksActivatesWithoutTheTaskService) {
  createManager();
  // {3, 3} means stage 2 is claimed and stage 3, the one without tasks, waits to be activated. The
  // load's own reward calls are cleared by load(), so the activation must have made none.
  store.Put(1001, 3, ClaimStatus_End);
  load(1001);
  EXPECT_TRUE(activate(1001));
  EXPECT_TRUE(Peers().TaskCalls().empty());
}

TEST_F(Activity, ClaimMergesTaskItemsWithSuccessRewards) {
  createManager();
  store.Put(1001, 1, ClaimStatus_Complete);
  load(1001);
  ClaimResult claimed = claim(1001);
  drain();
  ASSERT_TRUE(claimed.Success);
  // Task 11 gives 5x2, task 12 gives 5x4, the success rewards 5x3 and 2x1.
  EXPECT_EQ(sorted(claimed.Items), (List<ItemPack>{{2, 1, 0}, {5, 9, 0}}));
  ASSERT_EQ(Peers().AddItemsCalls().size(), 1u);
  // The inventory grant holds the success rewards alone, as configured. The claim's answer also
  // counts the items the task service reported, which is why item 5 is 9 there and 3 here.
  EXPECT_EQ(Peers().AddItemsCalls()[0].Items, (List<ItemPack>{{5, 3, 0}, {2, 1, 0}}));
  EXPECT_EQ(Peers().AddItemsCalls()[0].LogType, 100);
  EXPECT_TRUE(Peers().Notifications().empty());  // a claim announces nothing
}

TEST_F(Activity, WholeActivityThenNothingIsLeft) {
  createManager();
  // Task 21 starts unfinished and would stop the claim of stage 2.
  Peers().SetTask(21, true, {{7, 1, 0}});
  for (int64_t stage = 1; stage <= 3; ++stage) {
    SCOPED_TRACE(stage);
    // Nothing is drained between the steps: each one must see the state the one before it left,
    // whether or not its record is written yet.
    EXPECT_TRUE(activate(1001));
    finished(1001);
    EXPECT_TRUE(claim(1001).Success);
  }
  EXPECT_FALSE(activate(1001));
  EXPECT_FALSE(claim(1001).Success);
  proto::UserStageTask view = get(1001);
  // Claiming the last of three stages leaves Schedule one past the end, and both operations are
  // then refused.
  EXPECT_EQ(view.Schedule, 4);
  EXPECT_EQ(statuses(view), (std::vector<int64_t>{3, 3, 3}));
  drain();
  EXPECT_EQ(store.Get(1001), (proto::UserStageInfo{4, ClaimStatus_End}));
}

// No id is set aside to mean "no user": 0 and -5 load, activate and take a place in the cache
// each.
TEST_F(Activity, ZeroAndNegativeUsersAreUsersLikeAnyOther) {
  createManager();
  for (int64_t userId : {int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(userId);
    EXPECT_TRUE(activate(userId));
    EXPECT_EQ(get(userId).Schedule, 1);
  }
  EXPECT_EQ(mgr->cachedUsers(), 2u);
}

TEST_F(Activity, NoStagesConfigured) {
  Peers().SetConfigEntry(kConfigName, "[]");
  createManager();
  proto::UserStageTask view = get(1001);
  // With no stages a new user still stands at Schedule 1. That tells the view from the one after a
  // failed read, whose Schedule is 0.
  EXPECT_EQ(view.Schedule, 1);
  EXPECT_TRUE(view.Tasks.empty());
  EXPECT_FALSE(activate(1001));
  EXPECT_FALSE(claim(1001).Success);
}

// A reply taken earlier is a picture of that moment: later changes of the
// user do not show through it.
TEST_F(Activity, ViewIsASnapshot) {
  createManager();
  proto::UserStageTask before = get(1001);
  // A view reaches its stages through pointers, so a stage changed in place would show up in a
  // view handed out earlier. The text taken now reveals that.
  const std::string beforeText = json(before);
  ASSERT_TRUE(activate(1001));
  EXPECT_EQ(json(before), beforeText);
  EXPECT_EQ(get(1001).Tasks[0]->Status, ClaimStatus_Active);
}

// A cached user's view waits for nothing: the call is done when it returns.
TEST_F(Activity, CachedUserIsServedInline) {
  createManager();
  load(1);
  auto call = mgr->getHighlyProfitableActivity(1);
  // Checked before anything waits on the task, so the call must have run to its end without
  // suspending.
  ASSERT_TRUE(call.done());
  EXPECT_EQ(call.result().Schedule, 1);
}

// Views never queue behind an operation holding the user's turn: while an
// activation waits for its record write, views show the state before it,
// never the half-made one; once it completes (or is refused) they show that.
TEST_F(Activity, ViewsShowTheLastCompletedStateWithoutWaiting) {
  struct Case {
    const char* name;
    int failedWrites;
    int64_t statusAfter;
  };
  const Case cases[] = {
      {"write stored", 0, ClaimStatus_Active},
      {"write refused", 1, ClaimStatus_NotActive},
  };
  createManager();
  int64_t userId = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++userId;
    // The user has to be cached first, since an uncached one waits for its load. Loading before
    // HoldWrites() also lets the first-time record through; otherwise the drain inside load()
    // would wait on it.
    load(userId);
    store.FailWrites(c.failedWrites);
    store.HoldWrites();
    // On a thread of its own, because activate() blocks until the held write is released.
    auto activation = std::async(std::launch::async, [&] { return activate(userId); });
    ASSERT_TRUE(testing::Eventually([&] { return store.HeldWrites() == 1; }));

    for (int i = 0; i < 100; ++i) {
      auto view = mgr->getHighlyProfitableActivity(userId);
      ASSERT_TRUE(view.done());  // did not wait for the activation's turn
      EXPECT_EQ(statuses(view.result()), (std::vector<int64_t>{0, 0, 0}));
    }
    // The store decides between storing and failing after the hold ends, so both cases show the
    // old view up to this point.
    store.ReleaseWrites();
    EXPECT_EQ(activation.get(), c.failedWrites == 0);
    // The new state must be visible by the time the activation returns; a view taken directly
    // afterwards may not lag behind.
    auto view = mgr->getHighlyProfitableActivity(userId);
    ASSERT_TRUE(view.done());
    EXPECT_EQ(view.result().Tasks[0]->Status, c.statusAfter);
    drain();
  }
}

// Many views of one user while its stages move on: each view shows a state
// some operation completed, and never one older than the last operation that
// completed before the view began.
TEST_F(Activity, ViewsDuringChangesFollowTheCompletedOperations) {
  createManager();
  load(4001);
  std::atomic<int> completed{0};  // 1: activated, 2: completed, 3: claimed
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto viewer = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      // Read before the view begins. The counter is raised after an operation returns, so a view
      // may be ahead of it but never behind; reading it afterwards would blame views that were
      // correct when taken.
      const int before = completed.load();
      const proto::UserStageTask view = get(4001);
      // A state's position equals the number of operations behind it: {2, 0, 0} is at 2, after
      // activation and completion. Anything not in the list is a half-made state.
      const std::vector<std::vector<int64_t>> states = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
      const std::vector<int64_t> seen = statuses(view);
      const auto at = std::find(states.begin(), states.end(), seen);
      if (at == states.end() || at - states.begin() < before) ++bad;
    }
  });
  ASSERT_TRUE(activate(4001));
  completed = 1;
  finished(4001);
  completed = 2;
  ASSERT_TRUE(claim(4001).Success);
  completed = 3;
  stop = true;
  viewer.get();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(get(4001).Schedule, 2);
}

// ---- Failed reads ----

TEST_F(Activity, FailedReadRefusesAndWritesNothing) {
  createManager();
  struct Case {
    const char* name;
    Result<std::string> answer;
  };
  const Case cases[] = {
      {"error reply", Error("gateway down")},
      {"empty text", std::string("")},
      {"undecodable text", std::string("{oops")},
  };
  int64_t userId = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++userId;
    const size_t cached = mgr->cachedUsers();
    // The record in the table is well past the start, so a failed read taken for a new user would
    // show up as an overwrite with {1, 0}.
    store.Put(userId, 2, ClaimStatus_Active);
    store.SetReadAnswer(userId, c.answer);
    LogCapture logs;

    proto::UserStageTask view = get(userId);
    // Schedule 0 with no stages marks a view that could not be loaded, as stages count from 1.
    EXPECT_EQ(view.Schedule, 0);
    EXPECT_TRUE(view.Tasks.empty());
    EXPECT_FALSE(activate(userId));
    EXPECT_FALSE(claim(userId).Success);
    finished(userId);
    drain();
    EXPECT_TRUE(store.Writes().empty());
    EXPECT_EQ(store.Get(userId), (proto::UserStageInfo{2, ClaimStatus_Active}));  // progress kept
    // The four are get, activate, claim and finished.
    EXPECT_EQ(store.Reads(userId), 4);  // not cached: every call reads again
    EXPECT_EQ(mgr->cachedUsers(), cached);
    // The four reads fail alike: the logger holds back the same line again
    // within the second.
    EXPECT_GE(logs.Occurrences("[E]transHighlyProfitableGetUserStageInfo "), 1u) << logs.Text();
    EXPECT_TRUE(Peers().AddItemsCalls().empty());

    store.ClearReadAnswer(userId);
    EXPECT_EQ(get(userId).Schedule, 2);  // the store answers again
    EXPECT_FALSE(activate(userId));      // stage 2 is active already
    EXPECT_EQ(mgr->cachedUsers(), cached + 1);
    Peers().ClearReceived();
  }
}

// ---- One user at a time ----

TEST_F(Activity, ConcurrentActivationsOfAFreshUser) {
  createManager();
  constexpr int kCalls = 30;
  std::vector<rpc::Task<bool>> calls;
  // All thirty calls exist before the first is waited for, so they compete for the user's load and
  // then for its turn.
  for (int i = 0; i < kCalls; ++i) calls.push_back(mgr->activationHighlyProfitableNotification(1001));
  int successes = 0;
  for (auto& call : calls) successes += rpc::SyncWait(std::move(call)) ? 1 : 0;
  drain();

  EXPECT_EQ(successes, 1);
  EXPECT_EQ(store.Reads(1001), 1);
  std::map<std::string, int> byMethod;
  for (const auto& m : taskMethods()) ++byMethod[m];
  // A load asks for rewards once per stage, so three calls mean that the thirty shared a single
  // load.
  EXPECT_EQ(byMethod["GetTasksRewards"], 3);  // one load
  EXPECT_EQ(byMethod["CreateUserTasks"], 1);
  EXPECT_EQ(Peers().AddItemsCalls().size(), 1u);
  EXPECT_EQ(Peers().Notifications().size(), 1u);
  // The first-time record precedes the activation's, and the 29 refused calls write nothing.
  EXPECT_EQ(store.Writes(), (std::vector<StoredWrite>{{1001, 1, 0}, {1001, 1, 1}}));
  EXPECT_EQ(mgr->cachedUsers(), 1u);
}

TEST_F(Activity, ConcurrentClaimsGrantOnce) {
  createManager();
  store.Put(1001, 1, ClaimStatus_Complete);
  load(1001);
  std::vector<rpc::Task<ClaimResult>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(mgr->claimHighlyProfitableAward(1001));
  int successes = 0;
  for (auto& call : calls) successes += rpc::SyncWait(std::move(call)).Success ? 1 : 0;
  drain();
  // The first claim moves the user to stage 2, which is not active, so the other nineteen are
  // refused rather than given the award again.
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(Peers().AddItemsCalls().size(), 1u);
  EXPECT_EQ(get(1001).Schedule, 2);
}

// ---- Record writes ----

TEST_F(Activity, FailedWritesAreRetriedWithBackoff) {
  createManager();
  store.Put(1001, 1, ClaimStatus_Active);
  load(1001);
  // Twelve refusals make twelve waits before the thirteenth write is stored. Unlike an activation
  // or a claim, a completion is not refused when its record cannot be written: it is retried in
  // the background.
  store.FailWrites(12);
  finished(1001);
  drain();
  EXPECT_EQ(store.Get(1001), (proto::UserStageInfo{1, ClaimStatus_Complete}));
  using std::chrono::milliseconds;
  // The wait doubles from 100 ms: the ninth is 100 * 2^8 = 25600, and the tenth would be 51200 but
  // is held to 30000.
  EXPECT_EQ(retrySleeps(), (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400),
                                                      milliseconds(800), milliseconds(1600), milliseconds(3200),
                                                      milliseconds(6400), milliseconds(12800), milliseconds(25600),
                                                      milliseconds(30000), milliseconds(30000), milliseconds(30000)}));
}

TEST_F(Activity, WritesFollowTheChangesAndOnlyTheNewestWaits) {
  // A write that fails waits in a retry the test lets go of.
  std::atomic<int> waiting{0};
  // Guards `release`, which the waiting retry sets on one thread and the test calls from another.
  std::mutex gateMu;
  std::function<void(bool)> release;
  managerOptions options;
  options.retrySleep = [&](std::chrono::milliseconds) -> rpc::Task<void> {
    // The inner coroutine captures nothing and takes references to the test's variables, which
    // outlive the wait. Captures would belong to the lambda object, and that is gone once the call
    // returns.
    return [](std::atomic<int>& waiting, std::mutex& gateMu, std::function<void(bool)>& release) -> rpc::Task<void> {
      auto gate = rpc::Suspend<bool>([&](std::function<void(bool)> done) {
        std::lock_guard lock(gateMu);
        release = std::move(done);
        // Raised after `release` is stored, so a test that sees waiting == 1 has something to
        // call.
        ++waiting;
      });
      co_await gate;
    }(waiting, gateMu, release);
  };
  mgr = manager::Create(std::move(options));
  Peers().SetTask(11, true, {{5, 2, 0}});

  store.FailWrites(1);
  get(1001);  // the first-time record (1, 0) fails and waits for a retry
  ASSERT_TRUE(testing::Eventually([&] { return waiting.load() == 1; }));
  ASSERT_TRUE(activate(1001));  // stores (1, 0), then (1, 1), at once
  finished(1001);               // (1, 2) queued for the waiting writer
  // The first writer still sits in its wait although the activation has already stored newer
  // records.
  EXPECT_EQ(mgr->pendingWork() > 0, true);
  {
    std::lock_guard lock(gateMu);
    // The one refusal is used up, so the resumed write cannot come back to this gate, which would
    // need gateMu while it is held here.
    release(true);
  }
  drain();
  // The activation writes the queued state before its own and the retry then
  // writes the newest state: the stale one is never written after a newer one.
  EXPECT_EQ(store.Writes(), (std::vector<StoredWrite>{{1001, 1, 0}, {1001, 1, 1}, {1001, 1, 2}}));

  ASSERT_TRUE(claim(1001).Success);
  drain();
  EXPECT_EQ(store.Writes(), (std::vector<StoredWrite>{{1001, 1, 0}, {1001, 1, 1}, {1001, 1, 2}, {1001, 2, 3}}));
}

TEST_F(Activity, DrainWaitsForPendingWork) {
  createManager();
  store.Put(1001, 1, ClaimStatus_Active);
  load(1001);
  // Far more refusals than the test has time for: with 1 ms between tries the record stays
  // unwritten until the count is set to 0.
  store.FailWrites(1000000);
  finished(1001);
  // Running out of time gives false and abandons nothing: the retry goes on, and a later drain can
  // still succeed.
  EXPECT_FALSE(mgr->Drain(std::chrono::milliseconds(200)));
  EXPECT_GE(mgr->pendingWork(), 1);
  EXPECT_NE(metrics::Render().find("hp_highly_profitable_background_pending 1"), std::string::npos)
      << metrics::Render();
  store.FailWrites(0);
  EXPECT_TRUE(mgr->Drain(std::chrono::seconds(5)));
  EXPECT_EQ(mgr->pendingWork(), 0);
  EXPECT_EQ(store.Get(1001), (proto::UserStageInfo{1, ClaimStatus_Complete}));
  // The retries concern the record alone, so the completion was announced once.
  ASSERT_EQ(Peers().Notifications().size(), 1u);
}

// ---- Idle users ----

TEST_F(Activity, IdleUsersLeaveTheCacheAndLoadAgain) {
  // The clock has to be set before the manager exists, so that the users' last use is recorded in
  // fake time.
  testing::FakeClock& clock = fakeClock(2024, 5, 6, 7, 0, 0);
  createManager();
  store.Put(1, 2, ClaimStatus_End);  // between stages
  get(1);
  get(2);
  store.Put(3, 4, ClaimStatus_End);  // every stage claimed
  get(3);
  drain();
  EXPECT_EQ(mgr->cachedUsers(), 3u);
  EXPECT_NE(metrics::Render().find("hp_highly_profitable_cached_users 3"), std::string::npos);

  clock.Advance(std::chrono::seconds(300));
  get(2);  // user 2 was used since
  // Users 1 and 3 were last used at 7:00:00 and user 2 at 7:05:00. At 7:10:01 they have been idle
  // for 601 s and 301 s, so the first two leave and user 2 stays.
  clock.Advance(std::chrono::seconds(301));
  EXPECT_EQ(mgr->checkExpiredUsers(common::GetTimeStamp()), 2u);
  EXPECT_EQ(mgr->cachedUsers(), 1u);

  // User 1 comes back as stored: stage 2 waiting.
  EXPECT_TRUE(activate(1));
  // The second read shows that the user was loaded afresh and not kept somewhere.
  EXPECT_EQ(store.Reads(1), 2);
  EXPECT_EQ(get(1).Tasks[1]->Status, ClaimStatus_Active);
}

// A user with an unwritten record, or in the middle of a stage, stays: a
// configuration applied meanwhile must not change the stage's tasks under it.
TEST_F(Activity, UsersWithUnwrittenRecordsOrAStageUnderWayStay) {
  testing::FakeClock& clock = fakeClock(2024, 5, 6, 7, 0, 0);
  createManager();
  // User 2 is in the middle of a stage and user 3 has completed one it has not claimed; both count
  // as under way.
  store.Put(2, 1, ClaimStatus_Active);
  get(2);
  store.Put(3, 1, ClaimStatus_Complete);
  get(3);
  drain();
  store.FailWrites(1000000);
  get(1);  // its first-time record is not written
  // All three users are idle for 601 s, long enough to leave, so it is their state that keeps
  // them.
  clock.Advance(std::chrono::seconds(601));
  EXPECT_EQ(mgr->checkExpiredUsers(common::GetTimeStamp()), 0u);
  store.FailWrites(0);
  drain();
  // Once its record is written, user 1 stands between stages with nothing unsaved and may go; the
  // other two remain.
  EXPECT_EQ(mgr->checkExpiredUsers(common::GetTimeStamp()), 1u);
  EXPECT_EQ(store.Get(1), (proto::UserStageInfo{1, ClaimStatus_NotActive}));
  EXPECT_EQ(mgr->cachedUsers(), 2u);
}

// ---- Configuration ----

TEST_F(Activity, ConfigurationFromTheStore) {
  // Capturing starts before the manager is created, since the line looked for is logged during
  // creation.
  LogCapture logs;
  createManager();
  EXPECT_EQ(logs.Occurrences("[D]highly_profitable running"), 1u);
  // The text, then the task lists applied before (none): this one's are kept there.
  EXPECT_EQ(Peers().ConfigReads(), (std::vector<std::string>{kConfigName, kTasksName}));
  // The task lists are written by a one-way call, which may reach the store after creation has
  // returned.
  ASSERT_TRUE(testing::Eventually([] { return Peers().SetConfigCalls().size() == 1; }));
  EXPECT_EQ(Peers().SetConfigCalls()[0].Name, kTasksName);
  EXPECT_EQ(Peers().SetConfigCalls()[0].Value,
            R"([{"ProductId":"p1","Tasks":[11,12]},{"ProductId":"p2","Tasks":[21]},{"ProductId":"p3","Tasks":[]}])");
  // The text is kept exactly as read, including the lower-case keys of stage 3; a refresh is
  // compared against it.
  EXPECT_EQ(mgr->configString(), kConfig);
  // Holding the list in a variable keeps the stages referred to below alive, even if a refresh
  // were to replace it.
  const auto config = mgr->sysConfig();
  const auto& stages = config->stages();
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[0].Price, 6.99);  // the shop's price
  EXPECT_EQ(stages[1].Price, 0);     // unknown product: as configured
  EXPECT_EQ(stages[2].ProductId, "p3");
  std::vector<std::string> asked;
  for (const auto& r : Peers().CoreRequests()) {
    EXPECT_EQ(r.Msg, "GetProduct");
    asked.push_back(r.Data);
  }
  // One request per stage, in stage order, each naming a single product. Fields that are not used
  // go out with their zero values rather than being left out.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       R"({"UserId":0,"IpAddress":"","Currency":"","ShopType":0,"ProductID":"p1","ProductIDs":null,"Num":0,"PartnerId":0,"Price":0})",
                       R"({"UserId":0,"IpAddress":"","Currency":"","ShopType":0,"ProductID":"p2","ProductIDs":null,"Num":0,"PartnerId":0,"Price":0})",
                       R"({"UserId":0,"IpAddress":"","Currency":"","ShopType":0,"ProductID":"p3","ProductIDs":null,"Num":0,"PartnerId":0,"Price":0})"}));
}

TEST_F(Activity, ConfigurationFromTheFileIsWrittenBack) {
  // An empty entry stands for a store that holds no configuration, which is what allows the file's
  // text to be written there.
  Peers().SetConfigEntry(kConfigName, "");
  dir.Write("activity.json", kConfig);
  createManager();
  EXPECT_EQ(mgr->configString(), kConfig);
  EXPECT_EQ(mgr->sysConfig()->stages().size(), 3u);
  // A one-way call: done for the sender once written. The task lists go first.
  ASSERT_TRUE(testing::Eventually([] { return Peers().SetConfigCalls().size() == 2; }));
  EXPECT_EQ(Peers().SetConfigCalls()[1].Name, kConfigName);
  EXPECT_EQ(Peers().SetConfigCalls()[1].Value, kConfig);
  // Stages from the file are priced by the shop like those from the store.
  EXPECT_EQ(Peers().CoreRequests().size(), 3u);
}

// A store that cannot be read is not a store without the entry: the file
// stands in, but does not replace the operator's configuration in the store.
TEST_F(Activity, UnreadableStoreUsesTheFileWithoutWritingItBack) {
  Peers().SetError("platformconfig", "store down");
  dir.Write("activity.json", kConfig);
  LogCapture logs;
  createManager();
  // The store fails only while the manager starts, which is when it decides between the store and
  // the file.
  Peers().SetError("platformconfig", "");
  EXPECT_EQ(mgr->configString(), kConfig);
  EXPECT_EQ(mgr->sysConfig()->stages().size(), 3u);
  EXPECT_EQ(logs.Occurrences("[E]highly_profitable.manager.readConf configuration store unreadable, using " +
                       (dir / "activity.json").string() + ": store down"),
            1u)
      << logs.Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a one-way write would have gone out by now
  // Other entries, such as the task lists, may be written; the configuration itself may not.
  for (const auto& set : Peers().SetConfigCalls()) EXPECT_NE(set.Name, kConfigName);
}

// Prices the shop could not be asked for are asked again at each refresh,
// the configuration text unchanged, until the shop answers.
TEST_F(Activity, UnreadPricesAreAskedAgainAtEachRefresh) {
  // "Server" is the peer that answers GetProduct, so this leaves the manager without shop prices.
  Peers().SetError("Server", "shop down");
  createManager();
  EXPECT_EQ(mgr->sysConfig()->stages()[0].Price, 1.5);  // as configured
  EXPECT_EQ(Peers().CoreRequests().size(), 3u);

  Peers().ClearReceived();
  rpc::SyncWait(mgr->readConf());
  EXPECT_EQ(Peers().CoreRequests().size(), 3u) << "still down: asked again";
  EXPECT_EQ(mgr->sysConfig()->stages()[0].Price, 1.5);

  Peers().SetError("Server", "");
  Peers().ClearReceived();
  rpc::SyncWait(mgr->readConf());
  // The text has not changed, so these requests come from the prices still open, not from a new
  // configuration.
  EXPECT_EQ(Peers().CoreRequests().size(), 3u);
  EXPECT_EQ(mgr->sysConfig()->stages()[0].Price, 6.99);
  EXPECT_EQ(get(1).Tasks[0]->Price, 6.99);

  Peers().ClearReceived();
  rpc::SyncWait(mgr->readConf());
  // The shop knows p1 alone. That p2 and p3 were not found counts as an answer, so they are not
  // asked again either.
  EXPECT_TRUE(Peers().CoreRequests().empty()) << "every stage priced (or not found): nothing asked";
}

TEST_F(Activity, NoStoreEntryAndNoFile) {
  // The logger holds back a repeated line within the same second, so the test needs to move time
  // between the two reads.
  testing::FakeClock& clock = fakeClock(2024, 5, 6, 7, 0, 0);
  Peers().SetConfigEntry(kConfigName, "");
  LogCapture logs;
  createManager();
  EXPECT_EQ(logs.Occurrences("[R]highly_profitable.manager.loadData read config failed"), 1u) << logs.Text();
  EXPECT_TRUE(mgr->sysConfig()->stages().empty());
  clock.Advance(std::chrono::seconds(1));  // the same line within the second would be held back
  rpc::SyncWait(mgr->readConf());
  EXPECT_EQ(logs.Occurrences("[R]highly_profitable.manager.loadData read config failed"), 2u);
  // With neither source giving a text there is nothing to keep: neither the configuration nor task
  // lists are written.
  EXPECT_TRUE(Peers().SetConfigCalls().empty());
}

TEST_F(Activity, RefreshPaths) {
  createManager();
  const auto applied = mgr->sysConfig();

  // The same text: nothing decoded, nothing priced.
  Peers().ClearReceived();
  rpc::SyncWait(mgr->readConf());
  EXPECT_TRUE(Peers().CoreRequests().empty());
  // The same list object is still in use, not merely an equal one.
  EXPECT_EQ(mgr->sysConfig(), applied);

  // One stage changed: every stage priced again.
  std::string changed = kConfig;
  // The 4 covers the quotes as well, so the product id is replaced and the text stays valid JSON.
  changed.replace(changed.find("\"p2\""), 4, "\"p9\"");
  Peers().SetConfigEntry(kConfigName, changed);
  rpc::SyncWait(mgr->readConf());
  EXPECT_EQ(Peers().CoreRequests().size(), 3u);
  ASSERT_EQ(mgr->sysConfig()->stages().size(), 3u);
  EXPECT_EQ(mgr->sysConfig()->stages()[1].ProductId, "p9");
  EXPECT_EQ(mgr->configString(), changed);

  // Text that does not decode, or does not make stages: refused at error
  // level with the reason, at every run; the list in use stays, unpriced again.
  const struct {
    const char* name;
    std::string text;
    // A fragment of the logged reason, enough to show that the right rule refused the text.
    const char* reason;
  } refused[] = {
      {"not JSON", "{not json", "not a list of stages"},
      {"an object", R"({"ProductId":"x"})", "not a list of stages"},
      {"no stages", "[]", "no stages"},
      {"no product id", R"([{"Tasks":[1],"PaidRewards":[{"ItemId":1,"Count":1}]}])", "stage 1 (): no ProductId"},
      {"a product id twice",
       R"([{"ProductId":"a","PaidRewards":[{"ItemId":1,"Count":1}]},{"ProductId":"a","PaidRewards":[{"ItemId":1,"Count":1}]}])",
       "stage 2: ProductId a is used twice"},
      {"grants nothing", R"([{"ProductId":"a","Tasks":[1]}])", "stage 1 (a): grants nothing"},
      {"a count not positive", R"([{"ProductId":"a","PaidRewards":[{"ItemId":1,"Count":0}]}])",
       "PaidRewards item 1 count 0"},
      {"a task id twice", R"([{"ProductId":"a","Tasks":[4,4],"PaidRewards":[{"ItemId":1,"Count":1}]}])", "task 4"},
      {"a status set", R"([{"ProductId":"a","Status":1,"PaidRewards":[{"ItemId":1,"Count":1}]}])", "a Status is set"},
      {"a field of the wrong type", R"([{"ProductId":"a","Tasks":"1","PaidRewards":[{"ItemId":1,"Count":1}]}])",
       "not a list of stages"},
  };
  testing::FakeClock& clock = fakeClock(2024, 5, 6, 7, 0, 0);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Peers().ClearReceived();
    Peers().SetConfigEntry(kConfigName, c.text);
    // Two runs show that a refused text is not remembered as seen: it is examined and reported
    // again for as long as it is in the store.
    for (int run = 1; run <= 2; ++run) {
      clock.Set(2024, 5, 6, 7, 0, run);  // a second apart: the same line is not held back
      rpc::SyncWait(mgr->readConf());
    }
    EXPECT_EQ(logs.Occurrences("[E]highly_profitable.manager.readConf the configuration store refused: "), 2u) << logs.Text();
    EXPECT_EQ(logs.Occurrences(c.reason), 2u) << logs.Text();
    EXPECT_EQ(logs.Occurrences("the configuration in use stays"), 2u);
    // Stage 2 is still p9, from the last text accepted, so a refusal returns neither to the first
    // configuration nor to an empty list.
    EXPECT_EQ(mgr->sysConfig()->stages()[1].ProductId, "p9");
    EXPECT_EQ(mgr->configString(), changed);
    EXPECT_TRUE(Peers().CoreRequests().empty());
  }
}

TEST_F(Activity, ProductThatDoesNotDecodeKeepsItsPrice) {
  // A price JSON cannot carry: the shop answers found, with no product text.
  Peers().SetProduct(product("p1", std::nan("")));
  LogCapture logs;
  createManager();
  // The shop's answer is unusable, so the configured 1.5 stays rather than 0 or part of what was
  // read.
  EXPECT_EQ(mgr->sysConfig()->stages()[0].Price, 1.5);
  EXPECT_EQ(logs.Occurrences("[E]highly_profitable.manager.loadProductItem GetProduct json unmarshal err "), 1u)
      << logs.Text();
}

// A user between stages takes a new configuration at its next call; one in
// the middle of a stage keeps the stages it loaded with until it is between
// stages again.
TEST_F(Activity, UsersTakeANewConfigurationBetweenStages) {
  createManager();
  get(1);
  get(2);
  // User 2 is now in the middle of stage 1 and user 1 is not; that is the one difference between
  // them when the configuration changes.
  ASSERT_TRUE(activate(2));
  std::string changed = kConfig;
  changed.replace(changed.find("\"p2\""), 4, "\"p9\"");
  Peers().SetConfigEntry(kConfigName, changed);
  rpc::SyncWait(mgr->readConf());
  // User 1 was cached with the old stages, so the new ones must have been taken at this call. User
  // 3 below is loaded for the first time after the change.
  EXPECT_EQ(get(1).Tasks[1]->ProductId, "p9");
  EXPECT_EQ(get(2).Tasks[1]->ProductId, "p2") << "mid-stage";
  EXPECT_EQ(get(3).Tasks[1]->ProductId, "p9");
}

}  // namespace
}  // namespace hp::highly_profitable
